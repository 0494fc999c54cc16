/*
 * Creates or reopens the partial file, takes an exclusive lock on it and cuts it to the bytes
 * being kept, all in the constructor; the records are then written through fd(), and commit()
 * gives the file its final name. The steps keep that order because the cut may only touch a file
 * known to be regular and held by this run. The lock belongs to the open descriptor, so closing it
 * in the destructor releases it.
 */
#include "partial_output.h"

#include "destination.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace spotbatch {

namespace {

const char kSuffix[] = ".partial";

std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::string partialPathOf(const std::string& destination) {
    const std::string::size_type slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    long longest = pathconf(folderOf(destination).c_str(), _PC_NAME_MAX);
    if (longest <= 0) {
        longest = NAME_MAX;
    }
    const size_t suffix = sizeof(kSuffix) - 1;
    // With a limit of 255 and the 8 bytes of the suffix, 247 are left for the name: one of 250
    // bytes loses its last 3.
    const size_t room = static_cast<size_t>(longest) > suffix ? static_cast<size_t>(longest) - suffix : 0;
    return folder + name.substr(0, room) + kSuffix;
}

PartialOutput::PartialOutput(const std::string& destination, off_t keptBytes)
    : destination_(destination), path_(partialPathOf(destination)) {
    // Not truncated on opening: the file is another run's until the lock
    // says otherwise. A link in its place is not followed.
    do {
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        fail(errno, "cannot create a file beside " + destination);
    }
    struct stat info;
    if (fstat(fd_, &info) != 0) {
        closeAndFail(errno, "cannot write " + path_);
    }
    if (!S_ISREG(info.st_mode)) {
        closeAndFail(EINVAL, "cannot write " + path_ + ", which is no regular file");
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
        throw RefusedDestination("the output " + destination + " is being written by another run (" + path_ +
                                 " is locked)");
    }
    // The descriptor is not in append mode and stands at offset 0, so without the seek the first
    // write would go over the kept records.
    if (ftruncate(fd_, keptBytes) != 0 || lseek(fd_, 0, SEEK_END) < 0) {
        closeAndFail(errno, "cannot write " + path_);
    }
}

// The destructor does not run for a constructor that throws, so the descriptor is closed here;
// error arrives by value, before close() can change errno.
void PartialOutput::closeAndFail(int error, const std::string& what) {
    close(fd_);
    fd_ = -1;
    fail(error, what);
}

PartialOutput::~PartialOutput() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void PartialOutput::commit() {
    // The records reach the disk before the name does, so a crash right
    // after the rename cannot leave a complete-looking empty file.
    if (fsync(fd_) != 0 || rename(path_.c_str(), destination_.c_str()) != 0) {
        fail(errno, "cannot write " + destination_);
    }
}

}  // namespace spotbatch
