// Where an output of spotbatch goes, told by what its path names: a file is
// replaced atomically (through a temporary name beside the file a chain of
// links finally names, so that the links stay links), a FIFO or a character
// device (a terminal, /dev/null) is written as a stream, and nothing else is
// written at all.
#ifndef DROVAN_SPOTBATCH_DESTINATION_H
#define DROVAN_SPOTBATCH_DESTINATION_H

#include <stdexcept>
#include <string>

namespace spotbatch {

struct Destination {
    enum class Kind { Replace, Stream };
    Kind kind;
    std::string path;  // Replace: the file that gets the new content, at the
                       // end of any links; Stream: the path as given
};

// A destination that spotbatch does not write to.
class RefusedDestination : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ensures: Replace for a path that names no file yet (a dangling link
//          included) or a regular file; Stream for a FIFO or a character
//          device.
// throws: RefusedDestination for a folder, a socket, a block device, a loop
//         of links or a path that cannot be looked at; its message names the
//         destination as "the output " + path.
Destination destinationOf(const std::string& path);

// requires: destination.kind is Stream.
// ensures: a descriptor open for writing on it, which the caller closes.
//          Opening a FIFO waits for its reader, as a shell redirection does.
// throws: std::system_error.
int openStream(const Destination& destination);

// requires: fd open for writing.
// ensures: all size bytes at data written to fd (retrying short writes).
// returns: 0, or the error number of the write that failed.
int writeAll(int fd, const void* data, size_t size);

}  // namespace spotbatch

#endif
