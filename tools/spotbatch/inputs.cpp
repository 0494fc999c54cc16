#include "inputs.h"

#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace spotbatch {

namespace {

const char* const kMediaExtensions[] = {
    // images
    "bmp", "dib", "jpeg", "jpg", "jpe", "jp2", "png", "webp", "pbm", "pgm", "ppm", "pxm", "pnm", "pfm", "sr",
    "ras", "tiff", "tif", "exr", "hdr", "pic",
    // videos
    "avi", "mp4", "m4v", "mov", "mkv", "webm", "mpg", "mpeg", "wmv", "flv", "ts", "m2ts", "3gp", "ogv", "gif",
};

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder itself, not a link to one: walks do not follow links to folders,
// which could lead out of the tree or round in a loop.
bool isRealFolder(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Adds the inputs of one folder given on the command line.
class FolderWalker {
public:
    FolderWalker(bool recursive, std::vector<Input>* inputs) : recursive_(recursive), inputs_(inputs) {}

    // requires: path names a folder.
    void walk(const std::string& path, const std::string& below = "") {
        std::vector<std::string> names;
        if (const int error = listFolder(path, &names)) {
            inputs_->push_back({path, below, std::string("cannot list the folder: ") + std::strerror(error)});
            return;
        }
        for (const std::string& name : names) {
            const std::string entry = joined(path, name);
            const std::string entryBelow = below.empty() ? name : below + "/" + name;
            if (isFolder(entry)) {
                if (recursive_ && isRealFolder(entry)) {
                    walk(entry, entryBelow);
                }
            } else if (isMediaName(name)) {
                inputs_->push_back({entry, entryBelow, ""});
            }
        }
    }

private:
    static std::string joined(const std::string& folder, const std::string& name) {
        return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
    }

    // ensures: 0 and the visible entries sorted by name, or the error
    //          number that stopped the listing.
    static int listFolder(const std::string& path, std::vector<std::string>* names) {
        std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), closedir);
        if (!folder) {
            return errno;
        }
        errno = 0;
        while (const dirent* entry = readdir(folder.get())) {
            if (entry->d_name[0] != '.') {
                names->emplace_back(entry->d_name);
            }
        }
        const int error = errno;
        if (error == 0) {
            std::sort(names->begin(), names->end());
        }
        return error;
    }

    bool recursive_;
    std::vector<Input>* inputs_;
};

std::string fileName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::string::size_type slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The lines of a list, read as a stream: a list may be a pipe, and one that
// never ends or holds no line ends at all (/dev/zero, /dev/urandom) is
// stopped at its first line that cannot be a path.
class ListReader {
public:
    // name: how messages call the list, after "the list".
    explicit ListReader(std::string name) : name_(std::move(name)) {}

    // ensures: every line of what fd gives up to its end, without empty
    //          lines and each without a trailing carriage return.
    // throws: UnreadableList naming the list and the line: a line longer
    //         than the longest path (PATH_MAX), a NUL byte, a failed read.
    std::vector<std::string> read(int fd) {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw UnreadableList("cannot read line " + std::to_string(number_) + " of the list " + name_ + ": " +
                                     std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            for (const char c : std::string_view(buffer, static_cast<size_t>(n))) {
                take(c);
            }
        }
        endLine();
        return std::move(paths_);
    }

private:
    // A path holds at most PATH_MAX - 1 bytes; a line may add its carriage
    // return.
    static constexpr size_t kLongestLine = PATH_MAX;

    void take(char c) {
        if (c == '\n') {
            endLine();
            ++number_;
        } else if (c == '\0') {
            throw lineFault("holds a NUL byte");
        } else if (line_.size() == kLongestLine) {
            throw tooLong();
        } else {
            line_.push_back(c);
        }
    }

    void endLine() {
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        if (line_.size() >= kLongestLine) {
            throw tooLong();
        }
        if (!line_.empty()) {
            paths_.push_back(std::move(line_));
        }
        line_.clear();
    }

    UnreadableList tooLong() const {
        return lineFault("is longer than the longest path (" + std::to_string(kLongestLine - 1) + " bytes)");
    }

    UnreadableList lineFault(const std::string& fault) const {
        return UnreadableList("line " + std::to_string(number_) + " of the list " + name_ + " " + fault);
    }

    std::string name_;
    std::vector<std::string> paths_;
    std::string line_;
    long number_ = 1;
};

// A list file open for reading.
struct ListFile {
    explicit ListFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0) {
            throw UnreadableList("cannot open the list " + path + ": " + std::strerror(errno));
        }
    }
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;
    ~ListFile() { close(fd); }

    const int fd;
};

std::vector<std::string> listedPaths(const std::string& list) {
    if (list == "-") {
        return ListReader("on standard input").read(STDIN_FILENO);
    }
    if (isFolder(list)) {
        throw UnreadableList("the list " + list + " is a folder");
    }
    const ListFile file(list);
    return ListReader(list).read(file.fd);
}

}  // namespace

bool isMediaName(const std::string& name) {
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(kMediaExtensions), std::end(kMediaExtensions),
                       [&](const char* known) { return extension == known; });
}

std::vector<Input> expandInputs(const std::vector<InputSource>& sources, bool recursive) {
    std::vector<Input> inputs;
    FolderWalker walker(recursive, &inputs);
    auto take = [&](const std::string& path) {
        if (isFolder(path)) {
            walker.walk(path);
        } else {
            inputs.push_back({path, fileName(path), ""});
        }
    };
    for (const InputSource& source : sources) {
        if (source.kind == InputSource::Kind::List) {
            for (const std::string& path : listedPaths(source.value)) {
                take(path);
            }
        } else {
            take(source.value);
        }
    }
    return inputs;
}

}  // namespace spotbatch
