// Field-by-field comparison of two model records: a failure names the field
// by its MATLAB address, e.g. "rules{3}(1).defW".
#ifndef DROVAN_TESTS_RECORD_COMPARE_H
#define DROVAN_TESTS_RECORD_COMPARE_H

#include "model/model_record.h"

#include <gtest/gtest.h>

#include <string>

namespace recordcheck {

// MATLAB counts from one, so the zero-based k is raised by one: element("filters", 0) gives
// "filters(1)". Parentheses address an entry of a struct array.
inline std::string element(const std::string& at, size_t k) { return at + "(" + std::to_string(k + 1) + ")"; }
// Braces address an entry of a cell array. The two helpers nest: element(cell("rules", 2), 0)
// gives "rules{3}(1)".
inline std::string cell(const std::string& at, size_t k) { return at + "{" + std::to_string(k + 1) + "}"; }

// Weights are compared value by value, so a failure shows the first one
// that differs instead of two long lists.
inline void expectSameWeights(const std::optional<drovan::Array3>& a, const std::optional<drovan::Array3>& b,
                              const std::string& at) {
    // Checking that both sides agree on presence lets the test of a alone below cover b too. A
    // failed ASSERT returns from this function only, so the caller goes on with its other fields.
    ASSERT_EQ(a.has_value(), b.has_value()) << at;
    if (!a) {
        return;
    }
    // Arrays with the same values in another shape must still differ, so the dimensions are
    // compared on their own.
    ASSERT_EQ(a->dims, b->dims) << at;
    // Equal lengths keep b->values[k] in range in the loop.
    ASSERT_EQ(a->values.size(), b->values.size()) << at;
    for (size_t k = 0; k < a->values.size(); ++k) {
        // The comparison is exact, with no tolerance. The reported position is the one-based place
        // in the flat value list, not a subscript per dimension.
        ASSERT_EQ(a->values[k], b->values[k]) << at << " value " << k + 1;
    }
}

// Only the weights get a field name in their address. For the other fields gtest prints the
// compared expression, such as a.flip, next to the address of the filter.
inline void expectSameFilter(const drovan::FilterRecord& a, const drovan::FilterRecord& b, const std::string& at) {
    expectSameWeights(a.w, b.w, at + ".w");
    EXPECT_EQ(a.blocklabel, b.blocklabel) << at;
    EXPECT_EQ(a.symmetric, b.symmetric) << at;
    EXPECT_EQ(a.size, b.size) << at;
    EXPECT_EQ(a.flip, b.flip) << at;
    EXPECT_EQ(a.symbol, b.symbol) << at;
}

// The labels spell nested MATLAB fields where the record is flat: offsetW is reported as
// ".offset.w". EXPECT lets one run report several differing fields of a rule.
inline void expectSameRule(const drovan::RuleRecord& a, const drovan::RuleRecord& b, const std::string& at) {
    EXPECT_EQ(a.kind, b.kind) << at << ".kind";
    EXPECT_EQ(a.type, b.type) << at << ".type";
    EXPECT_EQ(a.lhs, b.lhs) << at << ".lhs";
    EXPECT_EQ(a.rhs, b.rhs) << at << ".rhs";
    EXPECT_EQ(a.detwindow, b.detwindow) << at << ".detwindow";
    EXPECT_EQ(a.i, b.i) << at << ".i";
    EXPECT_EQ(a.offsetW, b.offsetW) << at << ".offset.w";
    EXPECT_EQ(a.offsetBlocklabel, b.offsetBlocklabel) << at << ".offset.blocklabel";
    // A mismatch in presence or length leaves the function here, since the loop could not index
    // both sides. The def fields below then go unchecked for this rule.
    ASSERT_EQ(a.anchor.has_value(), b.anchor.has_value()) << at << ".anchor";
    if (a.anchor) {
        ASSERT_EQ(a.anchor->size(), b.anchor->size()) << at << ".anchor";
        for (size_t k = 0; k < a.anchor->size(); ++k) {
            // For the second anchor entry of the first rule in the third cell the address reads
            // "rules{3}(1).anchor{2}".
            EXPECT_EQ((*a.anchor)[k].values, (*b.anchor)[k].values) << cell(at + ".anchor", k);
        }
    }
    EXPECT_EQ(a.defW, b.defW) << at << ".def.w";
    EXPECT_EQ(a.defBlocklabel, b.defBlocklabel) << at << ".def.blocklabel";
    EXPECT_EQ(a.defFlip, b.defFlip) << at << ".def.flip";
    EXPECT_EQ(a.defSymmetric, b.defSymmetric) << at << ".def.symmetric";
}

// Compares two optional tables entry by entry with compare.
template <typename T, typename Compare>
void expectSameTable(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b,
                     const std::string& at, Compare compare) {
    // The at label serves only for a difference in presence or length. For entries, compare builds
    // its own address from the index, as tables differ in using parentheses or braces.
    ASSERT_EQ(a.has_value(), b.has_value()) << at;
    if (!a) {
        return;
    }
    ASSERT_EQ(a->size(), b->size()) << at;
    for (size_t k = 0; k < a->size(); ++k) {
        // The index is passed zero-based, because element and cell add the one. An ASSERT that
        // fails inside compare ends that call only, so later entries are still compared.
        compare((*a)[k], (*b)[k], k);
    }
}

// A difference in one field or table does not end the comparison, so one run can report
// differences all over the record. Plain fields carry no address because gtest already prints
// their names.
inline void expectSameRecord(const drovan::ModelRecord& a, const drovan::ModelRecord& b) {
    EXPECT_EQ(a.className, b.className);
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.note, b.note);
    expectSameTable(a.filters, b.filters, "filters",
                    [](const drovan::FilterRecord& x, const drovan::FilterRecord& y, size_t k) {
                        expectSameFilter(x, y, element("filters", k));
                    });
    // Here an entry of the table is itself a list of rules, so the address takes two steps: s
    // picks the cell and j the rule in it.
    expectSameTable(a.rules, b.rules, "rules",
                    [](const std::vector<drovan::RuleRecord>& x, const std::vector<drovan::RuleRecord>& y, size_t s) {
                        // The lists must be equally long before y[j] is read. On a mismatch only
                        // this cell is given up.
                        ASSERT_EQ(x.size(), y.size()) << cell("rules", s);
                        for (size_t j = 0; j < x.size(); ++j) {
                            expectSameRule(x[j], y[j], element(cell("rules", s), j));
                        }
                    });
    expectSameTable(a.symbols, b.symbols, "symbols",
                    [](const drovan::SymbolRecord& x, const drovan::SymbolRecord& y, size_t k) {
                        EXPECT_EQ(x.type, y.type) << element("symbols", k);
                        EXPECT_EQ(x.i, y.i) << element("symbols", k);
                        EXPECT_EQ(x.filter, y.filter) << element("symbols", k);
                    });
    EXPECT_EQ(a.numfilters, b.numfilters);
    EXPECT_EQ(a.numblocks, b.numblocks);
    EXPECT_EQ(a.numsymbols, b.numsymbols);
    EXPECT_EQ(a.blocksizes, b.blocksizes);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.maxsize, b.maxsize);
    EXPECT_EQ(a.minsize, b.minsize);
    EXPECT_EQ(a.interval, b.interval);
    EXPECT_EQ(a.sbin, b.sbin);
    EXPECT_EQ(a.thresh, b.thresh);
    EXPECT_EQ(a.regmult, b.regmult);
    EXPECT_EQ(a.learnmult, b.learnmult);
    expectSameTable(a.lowerbounds, b.lowerbounds, "lowerbounds",
                    [](const drovan::LowerBoundRecord& x, const drovan::LowerBoundRecord& y, size_t k) {
                        EXPECT_EQ(x.values, y.values) << cell("lowerbounds", k);
                    });
    EXPECT_EQ(a.fusage, b.fusage);
    expectSameTable(a.bboxpred, b.bboxpred, "bboxpred",
                    [](const drovan::BoxPredictorRecord& x, const drovan::BoxPredictorRecord& y, size_t k) {
                        EXPECT_EQ(x.x1, y.x1) << cell("bboxpred", k) << ".x1";
                        EXPECT_EQ(x.y1, y.y1) << cell("bboxpred", k) << ".y1";
                        EXPECT_EQ(x.x2, y.x2) << cell("bboxpred", k) << ".x2";
                        EXPECT_EQ(x.y2, y.y2) << cell("bboxpred", k) << ".y2";
                    });
}

}  // namespace recordcheck

#endif
