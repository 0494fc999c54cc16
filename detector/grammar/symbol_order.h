// Evaluation order of the non-terminal symbols of a grammar.
#ifndef DROVAN_GRAMMAR_SYMBOL_ORDER_H
#define DROVAN_GRAMMAR_SYMBOL_ORDER_H

#include "model/model_record.h"
#include "numeric/problems.h"

#include <cstdint>
#include <vector>

namespace drovan {

struct SymbolOrder {
    std::vector<int32_t> list;
    int32_t count() const { return static_cast<int32_t>(list.size()); }
};

// ensures: every non-terminal reached from start, once, children before
//          parents in rule order and right-hand order, start last. A symbol
//          with a lone rule follows only that rule's first right-hand
//          symbol; terminals are never listed. Meeting a symbol that is on
//          the current path reports kGrammarCycle to problems
//          and the walk does not enter it again (it is listed when
//          its first visit ends). Right-hand indices outside the symbol
//          table (or beyond numsymbols) are not followed; a start outside it
//          gives an empty order.
SymbolOrder orderSymbols(const ModelRecord& model, const ProblemReport& problems);

}  // namespace drovan

#endif
