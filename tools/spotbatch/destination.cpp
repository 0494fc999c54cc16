/*
 * Decides from the file type behind a path whether output replaces a file or goes to a stream, and
 * gives the system calls for the stream case. destinationOf comes first: its Stream result is what
 * openStream takes, and the descriptor from there can go to writeAll. Refusals are thrown before
 * anything is opened.
 */
#include "destination.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace spotbatch {

namespace {

// As many links as the kernel follows before it reports a loop.
const int kMostLinks = 40;

// The slash stays on, so a name can be appended directly: out/a.csv gives out/, and a bare name
// gives an empty string.
std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

RefusedDestination refused(const std::string& path, const std::string& why) {
    return RefusedDestination("the output " + path + " " + why);
}

// The file that the chain of links starting at path finally names, existing
// or not; path itself when it is no link.
std::string endOfLinks(const std::string& path) {
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0) {
            // Nothing has this name yet, so it is the file to create; this is how a dangling link
            // resolves to its target.
            if (errno == ENOENT) {
                return current;
            }
            throw refused(path, std::string("cannot be looked at: ") + std::strerror(errno));
        }
        if (!S_ISLNK(info.st_mode)) {
            return current;
        }
        // Checked only once current is known to be a link: 40 links are followed, and a 41st is
        // refused.
        if (links == kMostLinks) {
            throw refused(path, std::string("cannot be looked at: ") + std::strerror(ELOOP));
        }
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t length = readlink(current.c_str(), target.data(), PATH_MAX);
        if (length < 0) {
            throw refused(path, std::string("cannot be looked at: ") + std::strerror(errno));
        }
        // readlink does not end the text with a null byte, so the length it returns has to delimit
        // it.
        const std::string next(target.data(), static_cast<size_t>(length));
        // A relative target counts from the folder of the link, not from the working directory:
        // out/latest pointing to run1.csv gives out/run1.csv.
        current = !next.empty() && next[0] == '/' ? next : folderOf(current) + next;
    }
}

const char* kindName(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "neither a file nor a FIFO nor a character device";
}

}  // namespace

Destination destinationOf(const std::string& path) {
    struct stat info;
    // stat follows links, so a link to a FIFO or a device is judged by what it points to and
    // becomes a Stream.
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
            return {Destination::Kind::Stream, path};
        }
        if (!S_ISREG(info.st_mode)) {
            const std::string kind = kindName(info.st_mode);
            throw refused(path, "is " + kind + (S_ISDIR(info.st_mode) ? std::string() : ", which is not written to"));
        }
    } else if (errno != ENOENT) {
        throw refused(path, std::string("cannot be looked at: ") + std::strerror(errno));
    }
    return {Destination::Kind::Replace, endOfLinks(path)};
}

int openStream(const Destination& destination) {
    int fd = -1;
    do {
        // O_NOCTTY keeps a terminal opened here from becoming the controlling one, and O_CLOEXEC
        // keeps the descriptor out of programs the process executes.
        fd = open(destination.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + destination.path);
    }
    return fd;
}

int writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of 0 bytes sets no error number; reporting EIO ends a loop that would
            // otherwise make no progress.
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace spotbatch
