// A MATLAB 5 file is a 128-byte header followed by data elements: a tag of
// data type and byte count, then the data, padded to 8 bytes. A compressed
// variable is one element of type miCOMPRESSED whose data is a zlib stream
// holding the variable's own elements.
#include "model/mat_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace drovan {

namespace {

constexpr size_t kHeaderSize = 128;
constexpr size_t kTagSize = 8;
constexpr uint32_t kMiInt8 = 1;
constexpr uint32_t kMiMatrix = 14;
constexpr uint32_t kMiCompressed = 15;

// A variable's name comes within its first elements; this much inflated
// data holds the tags before it and any name MATLAB can write.
constexpr size_t kNamePrefixBytes = 4096;
constexpr size_t kChunkBytes = 64 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint32_t word(const unsigned char* b, bool littleEndian) {
    return littleEndian ? (b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24)
                        : (uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
}

// One data element inside the inflated variable.
struct Element {
    uint32_t type = 0;
    size_t dataOffset = 0;
    size_t dataBytes = 0;
    size_t next = 0;  // offset of the element after it
};

// ensures: the element at offset of data (n bytes), in the normal form or
//          the small form that packs up to 4 bytes into the tag; false when
//          it does not fit.
bool elementAt(const unsigned char* data, size_t n, size_t offset, bool littleEndian, Element* e) {
    if (offset > n || n - offset < kTagSize) {
        return false;
    }
    const uint32_t first = word(data + offset, littleEndian);
    if (first >> 16 != 0) {
        e->type = first & 0xFFFF;
        e->dataBytes = first >> 16;
        e->dataOffset = offset + 4;
        e->next = offset + kTagSize;
        return e->dataBytes <= 4;
    }
    e->type = first;
    e->dataBytes = word(data + offset + 4, littleEndian);
    e->dataOffset = offset + kTagSize;
    if (e->dataBytes > n - e->dataOffset) {
        return false;
    }
    e->next = e->dataOffset + (e->dataBytes + 7) / 8 * 8;
    return true;
}

// The name of a matrix element: its fourth element after the array flags
// and the dimensions.
std::string variableName(const std::vector<unsigned char>& prefix, bool littleEndian) {
    Element flags, dims, name;
    const unsigned char* data = prefix.data();
    const size_t n = prefix.size();
    if (n < kTagSize || word(data, littleEndian) != kMiMatrix) {
        return "";
    }
    if (!elementAt(data, n, kTagSize, littleEndian, &flags) || !elementAt(data, n, flags.next, littleEndian, &dims) ||
        !elementAt(data, n, dims.next, littleEndian, &name) || name.type != kMiInt8) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(data + name.dataOffset), name.dataBytes);
}

struct Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit(&stream) == Z_OK; }
    ~Inflater() {
        if (ready) {
            inflateEnd(&stream);
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

std::string inflateError(int status, const z_stream& stream) {
    const std::string detail = stream.msg ? stream.msg : "zlib error " + std::to_string(status);
    if (detail == "incorrect data check") {
        return "its compressed data does not match its checksum";
    }
    return "its compressed data cannot be inflated (" + detail + ")";
}

}  // namespace

MatHeader readMatHeader(const std::string& path) {
    MatHeader header;
    File file(std::fopen(path.c_str(), "rb"));
    unsigned char bytes[kHeaderSize];
    if (!file || std::fread(bytes, 1, sizeof(bytes), file.get()) != sizeof(bytes)) {
        return header;
    }
    header.read = true;
    // matio reads the version in its own byte order and swaps it when the
    // endian indicator reads "MI".
    header.littleEndian = bytes[126] == 'I' && bytes[127] == 'M';
    const bool bigEndian = bytes[126] == 'M' && bytes[127] == 'I';
    if (header.littleEndian) {
        header.version = static_cast<uint16_t>(bytes[124] | bytes[125] << 8);
    } else if (bigEndian) {
        header.version = static_cast<uint16_t>(bytes[124] << 8 | bytes[125]);
    }
    return header;
}

bool isHdf5Based(const MatHeader& header) { return header.read && header.version == 0x0200; }

Mat5Variable firstMat5Variable(const std::string& path, const MatHeader& header) {
    Mat5Variable var;
    File file(std::fopen(path.c_str(), "rb"));
    unsigned char tag[kTagSize];
    if (!file || std::fseek(file.get(), kHeaderSize, SEEK_SET) != 0 ||
        std::fread(tag, 1, sizeof(tag), file.get()) != sizeof(tag)) {
        return var;
    }
    var.tagRead = true;
    var.compressed = word(tag, header.littleEndian) == kMiCompressed;
    var.end = kHeaderSize + kTagSize + word(tag + 4, header.littleEndian);
    return var;
}

std::string checkCompressedVariable(const std::string& path, const MatHeader& header, const Mat5Variable& var,
                                    std::string* name) {
    name->clear();
    File file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), kHeaderSize + kTagSize, SEEK_SET) != 0) {
        return "it cannot be read again";
    }
    Inflater inflater;
    if (!inflater.ready) {
        return "its compressed data cannot be inflated (out of memory)";
    }
    std::vector<unsigned char> input(kChunkBytes), output(kChunkBytes), prefix;
    uint64_t remaining = var.end - (kHeaderSize + kTagSize);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (inflater.stream.avail_in == 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, input.size()));
            const size_t got = want ? std::fread(input.data(), 1, want, file.get()) : 0;
            if (got == 0) {
                break;
            }
            remaining -= got;
            inflater.stream.next_in = input.data();
            inflater.stream.avail_in = static_cast<uInt>(got);
        }
        inflater.stream.next_out = output.data();
        inflater.stream.avail_out = static_cast<uInt>(output.size());
        status = inflate(&inflater.stream, Z_NO_FLUSH);
        const size_t produced = output.size() - inflater.stream.avail_out;
        if (prefix.size() < kNamePrefixBytes) {
            prefix.insert(prefix.end(), output.begin(),
                          output.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(produced, kNamePrefixBytes - prefix.size())));
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            *name = variableName(prefix, header.littleEndian);
            return inflateError(status, inflater.stream);
        }
    }
    *name = variableName(prefix, header.littleEndian);
    return status == Z_STREAM_END ? "" : "its compressed data ends before its checksum";
}

}  // namespace drovan
