#include "grammar/symbol_order.h"

#include <iostream>

namespace {

enum Mark : int32_t { kUnvisited = 0, kOnPath = 1, kListed = 2 };

struct Walk {
    const Model* model;
    int32_t* marks;
    SymbolOrder* order;
};

// Indices outside the symbol table are ignored rather than followed.
bool isSymbol(const Model* model, int32_t s) {
    return model->symbols && s >= 0 && s < model->numsymbols && s < model->symbolsCount;
}

bool isNonTerminal(const Model* model, int32_t s) {
    return isSymbol(model, s) && model->symbols[s].type == 'N';
}

void visit(Walk* walk, int32_t s);

void visitIfNonTerminal(Walk* walk, int32_t s) {
    if (isNonTerminal(walk->model, s)) {
        visit(walk, s);
    }
}

const RuleSet* rulesOf(const Model* model, int32_t s) {
    if (!model->rules || s >= model->rulesCount) {
        return nullptr;
    }
    return &model->rules[s];
}

void visitChildren(Walk* walk, int32_t s) {
    const RuleSet* set = rulesOf(walk->model, s);
    if (!set || set->count < 1 || !set->list) {
        return;
    }
    if (set->count == 1) {
        // A lone rule is a deformation rule: its first symbol is the only child.
        const Rule& rule = set->list[0];
        if (rule.rhs && rule.rhsCount >= 1) {
            visitIfNonTerminal(walk, rule.rhs[0]);
        }
        return;
    }
    for (int32_t r = 0; r < set->count; ++r) {
        const Rule& rule = set->list[r];
        for (int32_t k = 0; rule.rhs && k < rule.rhsCount; ++k) {
            visitIfNonTerminal(walk, rule.rhs[k]);
        }
    }
}

void visit(Walk* walk, int32_t s) {
    if (walk->marks[s] == kListed) {
        return;
    }
    if (walk->marks[s] == kOnPath) {
        // Entering the symbol again would never end; it is listed once its
        // first visit completes.
        std::cout << "ERROR >> Cycle detected in grammar!" << std::endl;
        return;
    }
    walk->marks[s] = kOnPath;
    visitChildren(walk, s);
    walk->marks[s] = kListed;
    walk->order->list[walk->order->count++] = s;
}

}  // namespace

SymbolOrder* orderSymbols(const Model* model) {
    const int32_t capacity = model->numsymbols > 0 ? model->numsymbols : 0;
    SymbolOrder* order = new SymbolOrder;
    order->list = new int32_t[capacity];
    order->count = 0;
    if (!isSymbol(model, model->start)) {
        return order;
    }
    Walk walk{model, new int32_t[capacity](), order};
    visit(&walk, model->start);
    delete[] walk.marks;
    return order;
}
