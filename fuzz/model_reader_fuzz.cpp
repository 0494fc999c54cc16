// Feeds arbitrary bytes to the model file reader: whatever a file holds, the
// reader must answer with a model or an error, never crash, read outside an
// array, hang or leak.
#include "model/reader.h"

#include <matio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string scratchPath;

void removeScratchFile() { unlink(scratchPath.c_str()); }

// matio reports what it cannot parse on standard error; the reader's own
// verdict is what is under test.
void quiet(int, char*) {}

bool writeInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(scratchPath.c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/drovan_model_fuzz_XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    close(fd);
    scratchPath = pattern;
    std::atexit(removeScratchFile);
    Mat_LogInitFunc("model_reader_fuzz", quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!writeInput(data, size)) {
        return 0;
    }
    Model model;
    std::string error;
    if (!readModelFile(scratchPath, &model, &error) && error.empty()) {
        // A refusal must always say why.
        std::abort();
    }
    return 0;
}
