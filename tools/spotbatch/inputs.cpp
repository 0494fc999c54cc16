#include "inputs.h"

#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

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

std::vector<std::string> readList(std::istream& in, const std::string& name) {
    std::vector<std::string> paths;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            paths.push_back(line);
        }
    }
    if (in.bad()) {
        throw UnreadableList("cannot read the list " + name);
    }
    return paths;
}

std::vector<std::string> listedPaths(const std::string& list) {
    if (list == "-") {
        return readList(std::cin, "on standard input");
    }
    if (isFolder(list)) {
        throw UnreadableList("the list " + list + " is a folder");
    }
    std::ifstream in(list);
    if (!in) {
        throw UnreadableList("cannot open the list " + list + ": " + std::strerror(errno));
    }
    return readList(in, list);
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
