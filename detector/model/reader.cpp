#include "model/reader.h"
// Placeholder until the reader lands.
bool readModelFile(const std::string&, Model*, std::string*) { return false; }
