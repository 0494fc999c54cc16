// The bytes of MAT files, for tests that damage a model file at a known
// place: reading and writing them, the words of their elements, the
// compressed form of a variable, and a small model whose elements can be
// found in its bytes.
#ifndef DROVAN_TESTS_MAT_BYTES_H
#define DROVAN_TESTS_MAT_BYTES_H

#include "support/mat_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace matbytes {

inline std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t wordAt(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));  // little-endian files on this machine
    return value;
}

inline void setWord(std::string& bytes, size_t offset, uint32_t value) {
    std::memcpy(&bytes[offset], &value, sizeof(value));
}

// The same variable as one compressed element: the header, then the zlib
// stream of the variable's element, tag included.
inline std::string compressedForm(const std::string& bytes) {
    const std::string element = bytes.substr(128);
    uLongf length = compressBound(element.size());
    std::string stream(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&stream[0]), &length,
                        reinterpret_cast<const Bytef*>(element.data()), element.size(), Z_BEST_COMPRESSION),
              Z_OK);
    stream.resize(length);
    std::string tag(8, '\0');
    setWord(tag, 0, 15);  // miCOMPRESSED
    setWord(tag, 4, static_cast<uint32_t>(stream.size()));
    return bytes.substr(0, 128) + tag + stream;
}

// tinyGrammar() in an uncompressed file whose threshold is a double found
// nowhere else, so that the test can find its elements.
constexpr double kMarkedThreshold = -0.123456789;

struct MarkedModel {
    std::string bytes;
    size_t thresh = 0;  // offset of the threshold's value
};

inline MarkedModel markedModel(const std::string& path) {
    matfixture::ModelContents contents = matfixture::tinyGrammar();
    contents.thresh = kMarkedThreshold;
    EXPECT_TRUE(matfixture::writeModelFile(path, contents));
    MarkedModel m{fileBytes(path), 0};
    char value[sizeof(double)];
    std::memcpy(value, &kMarkedThreshold, sizeof(value));
    m.thresh = m.bytes.find(std::string(value, sizeof(value)));
    EXPECT_NE(m.thresh, std::string::npos);
    EXPECT_EQ(m.bytes.find(std::string(value, sizeof(value)), m.thresh + 1), std::string::npos);
    return m;
}

// The offset of the dimensions of the only array of a class with those two
// dimensions: its array flags element, then its dimensions element.
inline size_t dimensionsOf(const std::string& bytes, uint32_t cls, uint32_t rows, uint32_t columns) {
    std::string pattern(32, '\0');
    const uint32_t words[8] = {6, 8, cls, 0, 5, 8, rows, columns};
    for (int k = 0; k < 8; ++k) {
        setWord(pattern, 4 * k, words[k]);
    }
    const size_t at = bytes.find(pattern);
    EXPECT_NE(at, std::string::npos) << "no array of class " << cls << " sized " << rows << "x" << columns;
    EXPECT_EQ(bytes.find(pattern, at + 1), std::string::npos);
    return at + 24;
}

}  // namespace matbytes

#endif
