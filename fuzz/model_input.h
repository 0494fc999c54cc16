// What the fuzz targets share: each input becomes a model file that the
// detector opens by its path.
#ifndef DROVAN_FUZZ_MODEL_INPUT_H
#define DROVAN_FUZZ_MODEL_INPUT_H

#include <matio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace fuzzing {

// The input is written over one scratch file that stays open for the whole
// run: creating, truncating and flushing a file per input would cost most of
// an execution. scripts/fuzz.sh points TMPDIR at a folder in memory. (An
// anonymous memory file will not do: the HDF5 library resolves the path it
// is given to a real one, which such a file does not have.)
class ScratchFile {
public:
    // ensures: an empty file in $TMPDIR (or /tmp); ends the process when it
    //          cannot be made, since no input could be tried.
    ScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/drovan_fuzz_input_XXXXXX";
        fd_ = mkstemp(&path_[0]);
        if (fd_ < 0) {
            std::perror("mkstemp");
            std::abort();
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() {
        close(fd_);
        unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }

    // ensures: true and the file holds exactly the size bytes at data.
    bool assign(const uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return ftruncate(fd_, static_cast<off_t>(size)) == 0;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// matio reports on standard error what it cannot parse; the detector's own
// verdict is what is under test, and the messages would slow every run.
inline void silenceMatio() {
    Mat_LogInitFunc("drovan_fuzz", [](int, char*) {});
}

// An exception that escapes in one of the detector's worker threads ends
// the process. When several threads fail at once, the default handler aborts
// again while the fuzzer is still saving the input, and the input is lost:
// so the first failing thread reports and ends the process, the others wait.
inline void reportFirstUncaughtException() {
    std::set_terminate([] {
        static std::atomic<bool> reported{false};
        if (reported.exchange(true)) {
            for (;;) {
                pause();
            }
        }
        try {
            if (const std::exception_ptr escaped = std::current_exception()) {
                std::rethrow_exception(escaped);
            }
            std::fputs("terminate called without an exception\n", stderr);
        } catch (const std::exception& escaped) {
            std::fprintf(stderr, "uncaught exception: %s\n", escaped.what());
        } catch (...) {
            std::fputs("uncaught exception of an unknown type\n", stderr);
        }
        std::abort();
    });
}

}  // namespace fuzzing

#endif
