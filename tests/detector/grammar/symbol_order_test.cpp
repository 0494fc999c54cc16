#include "grammar/symbol_order.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using RightHandSides = std::vector<std::vector<int32_t>>;  // one entry per rule

// A grammar in memory: types[s] is 'N' or 'T' for symbol s, rules[s] the
// right-hand sides of its rules in order (symbols past the end of rules have
// none). The model owns everything, as after reading a file.
std::unique_ptr<Model> makeGrammar(const std::string& types, const std::vector<RightHandSides>& rules,
                                   int32_t start) {
    auto model = std::make_unique<Model>();
    const int32_t n = static_cast<int32_t>(types.size());
    model->numsymbols = n;
    model->symbolsCount = n;
    model->rulesCount = n;
    model->start = start;
    model->symbols = new Symbol[n];
    model->rules = new RuleSet[n];
    for (int32_t s = 0; s < n; ++s) {
        model->symbols[s].type = types[s];
        model->symbols[s].i = s;
        const int32_t count = s < static_cast<int32_t>(rules.size()) ? static_cast<int32_t>(rules[s].size()) : 0;
        model->rules[s].count = count;
        if (count == 0) {
            continue;
        }
        model->rules[s].list = new Rule[count];
        for (int32_t r = 0; r < count; ++r) {
            Rule& rule = model->rules[s].list[r];
            rule.kind = count == 1 ? 1 : 2;
            rule.type = count == 1 ? 'D' : 'S';
            rule.lhs = s;
            rule.i = r;
            rule.rhsCount = static_cast<int32_t>(rules[s][r].size());
            rule.rhs = new int32_t[rule.rhsCount];
            for (int32_t k = 0; k < rule.rhsCount; ++k) {
                rule.rhs[k] = rules[s][r][k];
            }
        }
    }
    return model;
}

struct OrderCase {
    const char* name;
    std::string types;
    std::vector<RightHandSides> rules;
    int32_t start;
    std::vector<int32_t> order;
    std::string output;
};

const char kCycle[] = "ERROR >> Cycle detected in grammar!\n";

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
         ""},
        {"start without rules", "TNT", {}, 1, {1}, ""},
        // S = 0: (A B) and (C); A = 1 -> D, B = 2 -> T, C = 3 -> D, D = 4 -> T.
        {"symbol reached through two rules is listed once, before both parents",
         "NNNNNT",
         {{{1, 2}, {3}}, {{4}}, {{5}}, {{4}}, {{5}}},
         0,
         {4, 1, 2, 3, 0},
         ""},
        {"terminals between non-terminals are skipped", "NTNTN", {{{1, 2, 3, 4}, {1}}, {}, {{1}}, {}, {{3}}}, 0,
         {2, 4, 0}, ""},
        {"a lone rule follows only its first symbol", "NNN", {{{1, 2}}}, 0, {1, 0}, ""},
        {"rules are walked in order, right-hand symbols in order", "NNNN",
         {{{3}, {2, 1}}, {}, {}, {}}, 0, {3, 2, 1, 0}, ""},
        {"nested structural rules", "NNNNNT",
         {{{1}, {2}}, {{3, 4}, {5}}, {{4}}, {{5}}, {{5}}}, 0, {3, 4, 1, 2, 0}, ""},
        // The walk does not enter a symbol on its own path again; the symbol
        // is listed when its first visit ends.
        {"cycle through a child", "NNT", {{{1}, {2}}, {{0}}}, 0, {1, 0}, kCycle},
        {"symbol rewriting to itself", "NT", {{{0}}}, 0, {0}, kCycle},
        {"each cycle reported once per meeting", "NNN", {{{1}, {2}}, {{0}}, {{0}}}, 0, {1, 2, 0},
         std::string(kCycle) + kCycle},
        {"right-hand indices outside the grammar are ignored", "NN", {{{1, 7}, {-1}}}, 0, {1, 0}, ""},
        {"start outside the grammar gives an empty order", "NN", {}, 2, {}, ""},
        {"negative start gives an empty order", "NN", {}, -1, {}, ""},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Model> model = makeGrammar(c.types, c.rules, c.start);
        testing::internal::CaptureStdout();
        SymbolOrder* order = orderSymbols(model.get());
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_NE(order, nullptr);
        EXPECT_EQ(std::vector<int32_t>(order->list, order->list + order->count), c.order);
        EXPECT_EQ(output, c.output);
        delete[] order->list;
        delete order;
    }
}

TEST(OrderSymbols, LeavesTheModelAsItWas) {
    std::unique_ptr<Model> model = makeGrammar("NNNT", {{{1, 2}, {2}}, {{3}}, {{3}}}, 0);
    for (int run = 0; run < 2; ++run) {
        SymbolOrder* order = orderSymbols(model.get());
        EXPECT_EQ(std::vector<int32_t>(order->list, order->list + order->count), (std::vector<int32_t>{1, 2, 0}))
            << "run " << run;
        delete[] order->list;
        delete order;
    }
    EXPECT_EQ(model->start, 0);
    EXPECT_EQ(model->rules[0].count, 2);
    EXPECT_EQ(model->rules[0].list[0].rhs[1], 2);
    EXPECT_EQ(model->symbols[3].type, 'T');
}

}  // namespace
