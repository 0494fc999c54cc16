// Turning the inputs of the command line into the files to process: lists
// read, folders listed in name order, the rest taken as given.
#ifndef DROVAN_SPOTBATCH_INPUTS_H
#define DROVAN_SPOTBATCH_INPUTS_H

#include "command_line.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace spotbatch {

struct Input {
    std::string path;     // as records name it
    std::string name;     // the annotated copy's name under --draw: the file
                          // name, or the path below the folder it came from
    std::string error;    // a folder that could not be listed; empty: none
};

// A list file that cannot be read.
class UnreadableList : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ensures: the inputs in command-line order. Every line of a list is an
//          input of its own (empty lines are skipped, a line's trailing
//          carriage return is dropped); lists are read as streams, a line at
//          a time. A folder gives its images and videos
//          (told by name, see isMediaName), without hidden entries, sorted by
//          name, and with recursive the same of its sub-folders (not of
//          links to folders) at their place in that order. Anything else,
//          missing paths included, is one input.
// throws: UnreadableList when a list cannot be opened or read, or holds a
//         line that cannot be a path (longer than PATH_MAX - 1 bytes, or
//         with a NUL byte); the message names the list and the line.
std::vector<Input> expandInputs(const std::vector<InputSource>& sources, bool recursive);

// Whether a folder entry named name is taken in: its extension, in any case,
// is one of an image or a video format that OpenCV reads.
bool isMediaName(const std::string& name);

}  // namespace spotbatch

#endif
