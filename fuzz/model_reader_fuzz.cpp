// Feeds arbitrary bytes to the detector as a model file: whatever a file
// holds, loading it must give a detector or a drovan::Error that says why,
// never crash, read outside an array, hang or leak.
#include "model_input.h"
#include "model_mutator.h"

#include <drovan/detector.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzing::silenceMatio();
    fuzzing::reportFirstUncaughtException();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
    return fuzzing::mutateModel(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::ScratchFile input;
    if (!input.assign(data, size)) {
        return 0;
    }
    try {
        drovan::Detector detector(input.path());
    } catch (const drovan::Error& refused) {
        if (*refused.what() == '\0') {
            // A refusal must always say why.
            std::abort();
        }
    }
    return 0;
}
