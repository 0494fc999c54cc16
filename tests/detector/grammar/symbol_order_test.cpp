#include "grammar/symbol_order.h"

#include "support/captured_problems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using RightHandSides = std::vector<std::vector<int32_t>>;  // one entry per rule

// A grammar in memory: types[s] is 'N' or 'T' for symbol s, rules[s] the
// right-hand sides of its rules in order (symbols past the end of rules have
// none).
drovan::ModelRecord makeGrammar(const std::string& types, const std::vector<RightHandSides>& rules,
                                int32_t start) {
    drovan::ModelRecord model;
    const int32_t n = static_cast<int32_t>(types.size());
    model.numsymbols = n;
    model.start = start;
    model.symbols.emplace();
    model.rules.emplace();
    for (int32_t s = 0; s < n; ++s) {
        model.symbols->push_back(drovan::SymbolRecord{types[s], s, -9999});
        std::vector<drovan::RuleRecord> set;
        const size_t count = s < static_cast<int32_t>(rules.size()) ? rules[s].size() : 0;
        for (size_t r = 0; r < count; ++r) {
            drovan::RuleRecord rule;
            rule.kind = count == 1 ? 1 : 2;
            rule.type = count == 1 ? 'D' : 'S';
            rule.lhs = s;
            rule.i = static_cast<int32_t>(r);
            rule.rhs = rules[s][r];
            set.push_back(rule);
        }
        model.rules->push_back(std::move(set));
    }
    return model;
}

drovan::SymbolOrder orderOf(const drovan::ModelRecord& model, const CapturedProblems& problems = {}) {
    return drovan::orderSymbols(model, problems.report());
}

struct OrderCase {
    const char* name;
    std::string types;
    std::vector<RightHandSides> rules;
    int32_t start;
    std::vector<int32_t> order;
    std::vector<drovan::Problem> problems;
};

const drovan::Problem kCycle = drovan::Problem::kGrammarCycle;

TEST(OrderSymbols, ListsNonTerminalsChildrenFirstAndStartLast) {
    const std::vector<OrderCase> cases = {
        // S = 5 has the rules (P Q) and (R); P = 2, Q = 0, R = 1 each rewrite
        // to one terminal. The indices are shuffled so that the order cannot
        // come from index order.
        {"two rules over three deformable parts",
         "NNNTTNT",
         {{{3}}, {{6}}, {{4}}, {}, {}, {{2, 0}, {1}}},
         5,
         {2, 0, 1, 5},
         {}},
        {"start without rules", "TNT", {}, 1, {1}, {}},
        // S = 0: (A B) and (C); A = 1 -> D, B = 2 -> T, C = 3 -> D, D = 4 -> T.
        {"symbol reached through two rules is listed once, before both parents",
         "NNNNNT",
         {{{1, 2}, {3}}, {{4}}, {{5}}, {{4}}, {{5}}},
         0,
         {4, 1, 2, 3, 0},
         {}},
        {"terminals between non-terminals are skipped", "NTNTN", {{{1, 2, 3, 4}, {1}}, {}, {{1}}, {}, {{3}}}, 0,
         {2, 4, 0}, {}},
        {"a lone rule follows only its first symbol", "NNN", {{{1, 2}}}, 0, {1, 0}, {}},
        {"rules are walked in order, right-hand symbols in order", "NNNN",
         {{{3}, {2, 1}}, {}, {}, {}}, 0, {3, 2, 1, 0}, {}},
        {"nested structural rules", "NNNNNT",
         {{{1}, {2}}, {{3, 4}, {5}}, {{4}}, {{5}}, {{5}}}, 0, {3, 4, 1, 2, 0}, {}},
        // The walk does not enter a symbol on its own path again; the symbol
        // is listed when its first visit ends.
        {"cycle through a child", "NNT", {{{1}, {2}}, {{0}}}, 0, {1, 0}, {kCycle}},
        {"symbol rewriting to itself", "NT", {{{0}}}, 0, {0}, {kCycle}},
        {"each cycle reported once per meeting", "NNN", {{{1}, {2}}, {{0}}, {{0}}}, 0, {1, 2, 0},
         {kCycle, kCycle}},
        {"right-hand indices outside the grammar are ignored", "NN", {{{1, 7}, {-1}}}, 0, {1, 0}, {}},
        {"start outside the grammar gives an empty order", "NN", {}, 2, {}, {}},
        {"negative start gives an empty order", "NN", {}, -1, {}, {}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const drovan::ModelRecord model = makeGrammar(c.types, c.rules, c.start);
        const CapturedProblems problems;
        const drovan::SymbolOrder order = orderOf(model, problems);
        EXPECT_EQ(order.list, c.order);
        EXPECT_EQ(order.count(), static_cast<int32_t>(c.order.size()));
        EXPECT_EQ(problems.problems(), c.problems);
    }
}

TEST(OrderSymbols, IsTheSameOnEveryRun) {
    const drovan::ModelRecord model = makeGrammar("NNNT", {{{1, 2}, {2}}, {{3}}, {{3}}}, 0);
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(orderOf(model).list, (std::vector<int32_t>{1, 2, 0})) << "run " << run;
    }
}

TEST(OrderSymbols, VeryLongChainsDoNotExhaustTheStack) {
    // Each symbol rewrites to the next: a walk that recursed per symbol
    // would need far more stack than a thread has.
    const int32_t n = 400000;
    std::string types(static_cast<size_t>(n), 'N');
    types.back() = 'T';
    std::vector<RightHandSides> rules(static_cast<size_t>(n - 1));
    for (int32_t s = 0; s + 1 < n; ++s) {
        rules[static_cast<size_t>(s)] = {{s + 1}};
    }
    const drovan::SymbolOrder order = orderOf(makeGrammar(types, rules, 0));
    ASSERT_EQ(order.count(), n - 1);
    EXPECT_EQ(order.list.front(), n - 2);
    EXPECT_EQ(order.list.back(), 0);
}

}  // namespace
