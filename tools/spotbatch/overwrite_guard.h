// A run never writes over what it reads: the records' file and the annotated
// copies are compared with the inputs, the lists and the models before
// anything is written.
#ifndef DROVAN_SPOTBATCH_OVERWRITE_GUARD_H
#define DROVAN_SPOTBATCH_OVERWRITE_GUARD_H

#include "command_line.h"
#include "inputs.h"

#include <string>
#include <vector>

namespace spotbatch {

// ensures: "" when no output of the run is the same file (device and inode,
//          after following links) as a regular file that the run reads: an
//          input, a list or a model. The outputs are the records' file and,
//          under --draw, both copies an input could get (a picture's and a
//          video's, as an input is known to be one or the other only once it
//          is read). Otherwise why the run is refused, naming both files.
std::string overwrittenFile(const Settings& settings, const std::vector<Input>& inputs);

}  // namespace spotbatch

#endif
