/*
 * Records the device and inode of each model, list file and input that is a regular file, then
 * looks up the paths to be written among them. Comparing identities rather than path text catches
 * another spelling, a symbolic link or a hard link to the same file. The set has to be filled
 * before the first lookup, and the first clash found ends the search, with the records' file tried
 * before the copies.
 */
#include "overwrite_guard.h"

#include "annotations.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <utility>

namespace spotbatch {

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> regularFileAt(const std::string& path) {
    struct stat info;
    // An output that does not exist yet has no identity, so it cannot clash; a FIFO or a device is
    // left out in the same way.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity(info.st_dev, info.st_ino);
}

// The regular files a run reads, each with how a message names it.
class ReadFiles {
public:
    void add(const std::string& role, const std::string& path) {
        if (const std::optional<FileIdentity> identity = regularFileAt(path)) {
            // emplace() keeps the first name of a file added twice: one given both as a model and
            // as an input is reported as the model.
            names_.emplace(*identity, role + " " + path);
        }
    }

    // "" or why output (named as output) may not be written.
    std::string overwrittenBy(const std::string& output, const std::string& path) const {
        const std::optional<FileIdentity> identity = regularFileAt(path);
        const auto read = identity ? names_.find(*identity) : names_.end();
        if (read == names_.end()) {
            return "";
        }
        return output + " is the same file as " + read->second + ", which it would overwrite";
    }

private:
    std::map<FileIdentity, std::string> names_;
};

}  // namespace

std::string overwrittenFile(const Settings& settings, const std::vector<Input>& inputs) {
    ReadFiles read;
    for (const std::string& model : settings.models) {
        read.add("the model", model);
    }
    for (const InputSource& source : settings.sources) {
        if (source.kind == InputSource::Kind::List && source.value != "-") {
            read.add("the list", source.value);
        }
    }
    for (const Input& input : inputs) {
        read.add("the input", input.path);
    }
    if (!settings.output.empty() && settings.output != "-") {
        if (std::string reason = read.overwrittenBy("the output " + settings.output, settings.output);
            !reason.empty()) {
            return reason;
        }
    }
    if (settings.drawDir.empty()) {
        return "";
    }
    const AnnotationFolder copies(settings.drawDir, settings.force);
    for (const Input& input : inputs) {
        for (const std::string& copy : {copies.picturePath(input.name), copies.videoPath(input.name)}) {
            if (std::string reason = read.overwrittenBy("the copy " + copy, copy); !reason.empty()) {
                return reason;
            }
        }
    }
    return "";
}

}  // namespace spotbatch
