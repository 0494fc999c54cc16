// Evaluation order of the non-terminal symbols of a grammar.
#ifndef DROVAN_GRAMMAR_SYMBOL_ORDER_H
#define DROVAN_GRAMMAR_SYMBOL_ORDER_H

#include "drovan.h"

struct SymbolOrder {
    int32_t* list;
    int32_t count;
};

// ensures: a new order (the caller deletes list and the order) listing every
//          non-terminal reached from start once, children before parents,
//          start last. A cycle is reported on standard output and the walk
//          does not enter the symbol again.
SymbolOrder* orderSymbols(const Model* model);

#endif
