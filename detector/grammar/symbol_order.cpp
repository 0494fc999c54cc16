#include "grammar/symbol_order.h"
// Placeholder until symbol ordering lands.
SymbolOrder* orderSymbols(const Model*) { return nullptr; }
