// The records' file of a run while it is being written: OUTPUT.partial beside
// OUTPUT, holding the records of every input done so far, and renamed onto
// OUTPUT when the run ends. Unlike the copies' hidden temporary names it has
// a fixed name and outlives an interrupted, killed or failed run, so that a
// later run can read it back and go on (--resume).
#ifndef DROVAN_SPOTBATCH_PARTIAL_OUTPUT_H
#define DROVAN_SPOTBATCH_PARTIAL_OUTPUT_H

#include <sys/types.h>

#include <string>

namespace spotbatch {

// The partial file of the records' file destination (the file at the end of
// its links): destination + ".partial", the name cut short where the whole
// would pass the folder's longest name.
std::string partialPathOf(const std::string& destination);

class PartialOutput {
public:
    // requires: destination names no file or a regular file.
    // ensures: partialPathOf(destination) is open for appending and holds
    //          its first keptBytes bytes (none for a run that starts
    //          afresh); no other run can open it until this one is gone.
    // throws: std::system_error when it cannot be opened or cut, is no
    //         regular file; RefusedDestination when another run holds it.
    PartialOutput(const std::string& destination, off_t keptBytes);
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;
    ~PartialOutput();

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // ensures: everything written reached the disk, and the file is renamed
    //          onto the destination; the descriptor stays open (and the
    //          file locked) until this object is gone.
    // throws: std::system_error; the partial file is kept then.
    void commit();

private:
    [[noreturn]] void closeAndFail(int error, const std::string& what);

    std::string destination_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace spotbatch

#endif
