// A mutator for model files. The MATLAB 5 format stores every number as a
// double in an 8-byte word aligned to the file's start, and what detection
// trusts most (sizes, counts, indices, scale steps, the threshold) are such
// words. libFuzzer's byte-level mutations almost never turn one into a
// different whole number, so half of the mutations rewrite one word
// instead: a size or index grows, shrinks or flips sign, or any word takes
// a value that arithmetic on sizes must survive. The rest are libFuzzer's
// own, which damage the file's structure.
#ifndef DROVAN_FUZZ_MODEL_MUTATOR_H
#define DROVAN_FUZZ_MODEL_MUTATOR_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace fuzzing {

constexpr size_t kWordBytes = 8;

inline double wordAt(const uint8_t* data, size_t k) {
    double value;
    std::memcpy(&value, data + k * kWordBytes, kWordBytes);
    return value;
}

inline void setWord(uint8_t* data, size_t k, double value) {
    std::memcpy(data + k * kWordBytes, &value, kWordBytes);
}

// A positive whole number as sizes, counts, indices and steps are.
inline bool looksLikeCount(double value) { return value >= 1 && value <= 1e6 && value == std::floor(value); }

inline double edgeValue(std::minstd_rand& random) {
    const double values[] = {0,
                             -1,
                             0.5,
                             1000,
                             1e5,
                             1e9,
                             2147483647.0,
                             2147483648.0,
                             -2147483648.0,
                             4294967296.0,
                             1e40,
                             -1e40,
                             1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    return values[random() % (sizeof(values) / sizeof(values[0]))];
}

// ensures: true and one word that held a count changed.
inline bool changeCount(uint8_t* data, size_t words, std::minstd_rand& random) {
    std::vector<size_t> counts;
    for (size_t k = 0; k < words; ++k) {
        if (looksLikeCount(wordAt(data, k))) {
            counts.push_back(k);
        }
    }
    if (counts.empty()) {
        return false;
    }
    const size_t k = counts[random() % counts.size()];
    const double value = wordAt(data, k);
    const double changed[] = {value + 1, value - 1, value * 2, value * 10, value * 1000, -value};
    setWord(data, k, random() % 2 ? changed[random() % 6] : edgeValue(random));
    return true;
}

inline size_t mutateModel(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
    std::minstd_rand random(seed);
    const size_t words = size / kWordBytes;
    const unsigned choice = words == 0 ? 0 : random() % 4;
    if (choice == 1 && changeCount(data, words, random)) {
        return size;
    }
    if (choice == 2) {
        setWord(data, random() % words, edgeValue(random));
        return size;
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

}  // namespace fuzzing

#endif
