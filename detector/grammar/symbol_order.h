// Evaluation order of the non-terminal symbols of a grammar.
#ifndef DROVAN_GRAMMAR_SYMBOL_ORDER_H
#define DROVAN_GRAMMAR_SYMBOL_ORDER_H

#include "drovan.h"

struct SymbolOrder {
    int32_t* list;
    int32_t count;
};

// ensures: a new order (the caller deletes list and the order) listing every
//          non-terminal reached from start once, children before parents in
//          rule order and right-hand order, start last. A symbol with a lone
//          rule follows only that rule's first right-hand symbol; terminals
//          are never listed. Meeting a symbol that is on the current path
//          prints "ERROR >> Cycle detected in grammar!" and the walk does not
//          enter it again (it is listed when its first visit ends).
//          Right-hand indices outside the symbol table are not followed; a
//          start outside it gives an empty order. list has room for
//          numsymbols entries.
SymbolOrder* orderSymbols(const Model* model);

#endif
