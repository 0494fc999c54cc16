// Files written under a temporary name beside their destination and renamed
// onto it once complete, so that a destination never holds a partial file:
// not after a failed write, a crash or an interruption.
#ifndef DROVAN_SPOTBATCH_PENDING_FILE_H
#define DROVAN_SPOTBATCH_PENDING_FILE_H

#include <string>

namespace spotbatch {

class PendingFile {
public:
    // ensures: an empty file at temporaryPath(), a hidden name in the folder
    //          of destination that ends with suffix (writers that choose
    //          the format by the name's extension need it).
    // throws: std::system_error when the folder does not take a new file.
    explicit PendingFile(const std::string& destination, const std::string& suffix = "");
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // ensures: the temporary file is gone unless it was committed.
    ~PendingFile();

    const std::string& temporaryPath() const { return temporary_; }
    const std::string& destination() const { return destination_; }
    // The open descriptor of the temporary file; the caller may close it
    // (after releaseFd()) or write through it.
    int fd() const { return fd_; }
    // ensures: the caller owns the descriptor; fd() is -1.
    int releaseFd();

    // ensures: the temporary file, with the permissions of a newly created
    //          file, is renamed onto the destination.
    // throws: std::system_error when that fails; the temporary file is
    //         removed by the destructor then.
    void commit();

private:
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    int slot_ = -1;  // where the interruption handlers find the name
    bool committed_ = false;
};

// ensures: SIGINT, SIGTERM and SIGHUP remove every pending temporary file and
//          then end the process as the signal would have (a first SIGINT or
//          SIGTERM once the run has stopped: see interruption.h); a signal
//          that the process ignores from its start stays ignored.
void removePendingFilesOnInterruption();

}  // namespace spotbatch

#endif
