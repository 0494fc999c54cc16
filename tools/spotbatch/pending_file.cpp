#include "pending_file.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

namespace spotbatch {

namespace {

// A signal handler may only touch storage that needs no allocation or lock,
// so pending names live in fixed slots, each published after its name is
// complete.
const int kSlots = 8;
const size_t kSlotSize = 4096;
char gPendingNames[kSlots][kSlotSize];
volatile sig_atomic_t gPendingUsed[kSlots];

int claimSlot(const std::string& path) {
    if (path.size() >= kSlotSize) {
        return -1;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (!gPendingUsed[i]) {
            std::memcpy(gPendingNames[i], path.c_str(), path.size() + 1);
            gPendingUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void freeSlot(int slot) {
    if (slot >= 0) {
        gPendingUsed[slot] = 0;
    }
}

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// Holds the interruptions back while a temporary file is made and named in
// its slot, so that none can end the process with a file that the handlers
// do not know of.
class InterruptionsHeld {
public:
    InterruptionsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : kInterruptions) {
            sigaddset(&held, signal);
        }
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    InterruptionsHeld(const InterruptionsHeld&) = delete;
    InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;
    ~InterruptionsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

extern "C" void removePendingAndResignal(int signal) {
    for (int i = 0; i < kSlots; ++i) {
        if (gPendingUsed[i]) {
            unlink(gPendingNames[i]);
        }
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string nameOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The hidden temporary name for a destination called name: "." + name +
// ".partial-XXXXXX" + suffix, with name cut short where the whole would pass
// the folder's longest name (cut bytes need not end on a character: the name
// is never shown as text).
std::string hiddenName(const std::string& folder, const std::string& name, const std::string& suffix) {
    static const std::string kMarker = ".partial-XXXXXX";
    long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest <= 0) {
        longest = NAME_MAX;
    }
    const size_t fixed = 1 + kMarker.size() + suffix.size();
    const size_t room = static_cast<size_t>(longest) > fixed ? static_cast<size_t>(longest) - fixed : 0;
    return "." + name.substr(0, room) + kMarker + suffix;
}

mode_t creationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

PendingFile::PendingFile(const std::string& destination, const std::string& suffix) : destination_(destination) {
    std::string folder = folderOf(destination);
    if (folder.back() != '/') {
        folder += '/';
    }
    std::vector<char> name(folder.begin(), folder.end());
    const std::string hidden = hiddenName(folder, nameOf(destination), suffix);
    name.insert(name.end(), hidden.begin(), hidden.end());
    name.push_back('\0');
    const InterruptionsHeld held;
    fd_ = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + destination);
    }
    temporary_ = name.data();
    slot_ = claimSlot(temporary_);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!committed_) {
        unlink(temporary_.c_str());
    }
    freeSlot(slot_);
}

int PendingFile::releaseFd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void PendingFile::commit() {
    if (chmod(temporary_.c_str(), creationMode()) != 0 || rename(temporary_.c_str(), destination_.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + destination_);
    }
    committed_ = true;
    freeSlot(slot_);
    slot_ = -1;
}

void removePendingFilesOnInterruption() {
    for (const int signal : kInterruptions) {
        // A signal the process was started to ignore (nohup) stays ignored.
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            std::signal(signal, removePendingAndResignal);
        }
    }
}

}  // namespace spotbatch
