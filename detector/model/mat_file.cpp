// A MATLAB 5 file is a 128-byte header followed by data elements: a tag of
// data type and byte count, then the data, padded to 8 bytes. A compressed
// variable is one element of type miCOMPRESSED whose data is a zlib stream
// holding the variable's own elements.
//
// A variable is an miMATRIX element whose data are elements again: its array
// flags (class and whether it is complex), its dimensions, its name, and
// then by class its values (real, then imaginary), its cells (one miMATRIX
// each, column-major), or its field name length, field names and one
// miMATRIX per element and field (an object has its class name before them).
#include "model/mat_file.h"

#include "model/printable.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

namespace drovan {

namespace {

constexpr size_t kHeaderSize = 128;
constexpr size_t kTagSize = 8;
constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Data types of elements.
constexpr uint32_t kMiInt8 = 1;
constexpr uint32_t kMiUint8 = 2;
constexpr uint32_t kMiInt16 = 3;
constexpr uint32_t kMiUint16 = 4;
constexpr uint32_t kMiInt32 = 5;
constexpr uint32_t kMiUint32 = 6;
constexpr uint32_t kMiSingle = 7;
constexpr uint32_t kMiDouble = 9;
constexpr uint32_t kMiInt64 = 12;
constexpr uint32_t kMiUint64 = 13;
constexpr uint32_t kMiMatrix = 14;
constexpr uint32_t kMiCompressed = 15;
constexpr uint32_t kMiUtf8 = 16;
constexpr uint32_t kMiUtf16 = 17;
constexpr uint32_t kMiUtf32 = 18;

// Classes of arrays, from the array flags.
constexpr uint32_t kCellClass = 1;
constexpr uint32_t kStructClass = 2;
constexpr uint32_t kObjectClass = 3;
constexpr uint32_t kCharClass = 4;
constexpr uint32_t kSparseClass = 5;
constexpr uint32_t kFirstNumericClass = 6;  // double
constexpr uint32_t kLastNumericClass = 15;  // uint64
constexpr uint32_t kComplexFlag = 0x0800;

constexpr size_t kChunkBytes = 64 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

uint32_t word(const unsigned char* b, bool littleEndian) {
    return littleEndian ? (b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24)
                        : (uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
}

// Bytes of one value of a data type; 0 for types that hold no values.
size_t valueBytes(uint32_t type) {
    switch (type) {
    case kMiInt8:
    case kMiUint8:
    case kMiUtf8:
        return 1;
    case kMiInt16:
    case kMiUint16:
    case kMiUtf16:
        return 2;
    case kMiInt32:
    case kMiUint32:
    case kMiSingle:
    case kMiUtf32:
        return 4;
    case kMiDouble:
    case kMiInt64:
    case kMiUint64:
        return 8;
    default:
        return 0;
    }
}

// One data element of a buffer.
struct Element {
    uint32_t type = 0;
    size_t dataOffset = 0;
    size_t dataBytes = 0;
    size_t next = 0;  // offset of the element after it
};

enum class Fit { Whole, NoTag, TooLong };

// ensures: the element at offset, in the normal form or the small form that
//          packs up to 4 bytes into the tag, among elements that end at end:
//          Whole, NoTag when no tag fits before end, TooLong when its data
//          would reach past end (e->dataBytes still says what it declares).
//          Padding that the end cuts short is forgiven.
Fit elementAt(const unsigned char* data, size_t offset, size_t end, bool littleEndian, Element* e) {
    if (offset > end || end - offset < kTagSize) {
        return Fit::NoTag;
    }
    const uint32_t first = word(data + offset, littleEndian);
    if (first >> 16 != 0) {
        e->type = first & 0xFFFF;
        e->dataBytes = first >> 16;
        e->dataOffset = offset + 4;
        e->next = offset + kTagSize;
        return e->dataBytes <= 4 ? Fit::Whole : Fit::TooLong;
    }
    e->type = first;
    e->dataBytes = word(data + offset + 4, littleEndian);
    e->dataOffset = offset + kTagSize;
    const size_t room = end - e->dataOffset;
    if (e->dataBytes > room) {
        return Fit::TooLong;
    }
    e->next = e->dataOffset + std::min(room, (e->dataBytes + 7) / 8 * 8);
    return Fit::Whole;
}

// The name of a matrix element: its fourth element after the array flags
// and the dimensions.
std::string variableName(const std::vector<unsigned char>& bytes, bool littleEndian) {
    Element matrix, flags, dims, name;
    const unsigned char* data = bytes.data();
    const size_t n = bytes.size();
    if (elementAt(data, 0, n, littleEndian, &matrix) == Fit::NoTag || matrix.type != kMiMatrix) {
        return "";
    }
    if (elementAt(data, kTagSize, n, littleEndian, &flags) != Fit::Whole) {
        return "";
    }
    if (elementAt(data, flags.next, n, littleEndian, &dims) != Fit::Whole ||
        elementAt(data, dims.next, n, littleEndian, &name) != Fit::Whole || name.type != kMiInt8) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(data + name.dataOffset), name.dataBytes);
}

std::string decimal(uint64_t n) { return std::to_string(n); }

// How messages name an array, and what the addresses of its cells and
// fields begin with ("" for the variable itself, whose fields the reader
// names alone, as "filters").
struct Address {
    std::string self;
    std::string base;
};

Address cellAddress(const std::string& base, uint64_t k) {
    const std::string at = base + "{" + decimal(k + 1) + "}";
    return Address{at, at};
}

// A structure of one element is addressed without its index.
Address fieldAddress(const std::string& base, uint64_t element, uint64_t elements, const std::string& name) {
    const std::string owner = elements == 1 ? base : base + "(" + decimal(element + 1) + ")";
    const std::string at = owner.empty() ? name : owner + "." + name;
    return Address{at, at};
}

// Checks one array and, through them, its cells and fields.
class ArrayCheck {
public:
    ArrayCheck(const std::vector<unsigned char>& data, bool littleEndian)
        : data_(data.data()), littleEndian_(littleEndian) {}

    // requires: [begin, end) lies within the buffer.
    // ensures: true when the array whose elements lie in [begin, end) is
    //          sound; otherwise false and damage() says why.
    bool array(size_t begin, size_t end, const Address& at, int depth) {
        if (begin == end) {
            return true;  // an empty array: what some writers store for []
        }
        if (depth > kMaxArrayNesting) {
            return fail(at.self, "its cells and structures nest more than " + decimal(kMaxArrayNesting) +
                                     " deep");
        }
        Element flags, dims, name;
        if (!part(begin, end, at, "array flags", &flags) || !part(flags.next, end, at, "dimensions", &dims) ||
            !part(dims.next, end, at, "name", &name)) {
            return false;
        }
        if (flags.type != kMiUint32 || flags.dataBytes != 8) {
            return fail(at.self, "its array flags element is not two 32-bit words");
        }
        const uint32_t flagWord = word(data_ + flags.dataOffset, littleEndian_);
        const uint32_t cls = flagWord & 0xFF;
        const bool complex = (flagWord & kComplexFlag) != 0;
        uint64_t count = 0;
        if (!dimensions(dims, at, &count)) {
            return false;
        }
        const size_t p = name.next;
        if (cls == kCellClass) {
            return cells(p, end, at, count, depth);
        }
        if (cls == kStructClass) {
            return fields(p, end, at, count, depth);
        }
        if (cls == kObjectClass) {
            Element className;
            return part(p, end, at, "class name", &className) && fields(className.next, end, at, count, depth);
        }
        if (cls == kSparseClass) {
            return sparse(p, end, at, complex);
        }
        if (cls == kCharClass || (cls >= kFirstNumericClass && cls <= kLastNumericClass)) {
            return values(p, end, at, count, complex, cls == kCharClass);
        }
        // Function handles and opaque classes: matio reads them without
        // knowing their layout and loses memory when it frees them.
        damage_ = at.self + " is of MATLAB array class " + decimal(cls) + ", which no model holds";
        return false;
    }

    const std::string& damage() const { return damage_; }

private:
    bool fail(const std::string& where, const std::string& what) {
        damage_ = where + " is damaged: " + what;
        return false;
    }

    // One element of an array, named what in messages; it must lie within
    // the array.
    bool part(size_t offset, size_t end, const Address& at, const std::string& what, Element* e) {
        switch (elementAt(data_, offset, end, littleEndian_, e)) {
        case Fit::NoTag:
            return fail(at.self, "its " + what + " element is missing");
        case Fit::TooLong:
            return fail(at.self, "its " + what + " element declares " + decimal(e->dataBytes) + " bytes where " +
                                     decimal(offset > end ? 0 : end - offset) + " remain");
        case Fit::Whole:
            break;
        }
        return true;
    }

    // ensures: *count the product of the dimensions; dimsText_ them as
    //          MATLAB shows them. A product beyond 64 bits saturates: no
    //          file holds that many values.
    bool dimensions(const Element& dims, const Address& at, uint64_t* count) {
        if (dims.type != kMiInt32 || dims.dataBytes < 8 || dims.dataBytes % 4 != 0) {
            return fail(at.self, "its dimensions element is not a list of 32-bit integers");
        }
        dimsText_.clear();
        uint64_t product = 1;
        for (size_t d = 0; d < dims.dataBytes / 4; ++d) {
            const int32_t size = static_cast<int32_t>(word(data_ + dims.dataOffset + 4 * d, littleEndian_));
            if (size < 0) {
                return fail(at.self, "its dimension " + decimal(d + 1) + " is " + std::to_string(size));
            }
            const uint64_t n = static_cast<uint64_t>(size);
            product = n != 0 && product > std::numeric_limits<uint64_t>::max() / n
                          ? std::numeric_limits<uint64_t>::max()
                          : product * n;
            dimsText_ += (d == 0 ? "" : "x") + decimal(n);
        }
        *count = product;
        return true;
    }

    // The real values and, for a complex array, the imaginary ones.
    bool values(size_t p, size_t end, const Address& at, uint64_t count, bool complex, bool isChar) {
        if (count == 0) {
            return true;
        }
        Element real;
        if (!part(p, end, at, "values", &real) || !holds(real, at, "values", count, isChar)) {
            return false;
        }
        Element imaginary;
        return !complex || (part(real.next, end, at, "imaginary values", &imaginary) &&
                            holds(imaginary, at, "imaginary values", count, isChar));
    }

    // Whether the element holds exactly count values. UTF-8 text takes one
    // to three bytes for each of MATLAB's 16-bit characters.
    bool holds(const Element& e, const Address& at, const std::string& what, uint64_t count, bool isChar) {
        const size_t size = valueBytes(e.type);
        if (size == 0) {
            return fail(at.self, "its " + what + " element has data type " + decimal(e.type) +
                                     ", which holds no values");
        }
        const uint64_t bytes = e.dataBytes;
        const bool utf8 = isChar && e.type == kMiUtf8;
        const bool agrees = utf8 ? count <= bytes && (bytes + 2) / 3 <= count
                                 : bytes % size == 0 && bytes / size == count;
        if (!agrees) {
            return fail(at.self, "its dimensions " + dimsText_ + " call for " + decimal(count) + " values, its " +
                                     what + " element holds " + decimal(bytes) + " bytes of " +
                                     (utf8 ? std::string("UTF-8") : decimal(size) + "-byte values"));
        }
        return true;
    }

    // Row indices, column starts and values: matio sizes each by its own
    // element.
    bool sparse(size_t p, size_t end, const Address& at, bool complex) {
        Element rows, columns, real, imaginary;
        return part(p, end, at, "row indices", &rows) && part(rows.next, end, at, "column indices", &columns) &&
               part(columns.next, end, at, "values", &real) &&
               (!complex || part(real.next, end, at, "imaginary values", &imaginary));
    }

    // One array element of a cell array or a structure, named at.
    bool child(size_t* p, size_t end, const Address& at, int depth) {
        Element e;
        const Fit fit = elementAt(data_, *p, end, littleEndian_, &e);
        if (fit == Fit::TooLong) {
            return fail(at.self, "it declares " + decimal(e.dataBytes) + " bytes where " + decimal(end - *p) +
                                     " remain");
        }
        if (e.type != kMiMatrix) {
            return fail(at.self, "it is not an array (data type " + decimal(e.type) + ")");
        }
        *p = e.next;
        return array(e.dataOffset, e.dataOffset + e.dataBytes, at, depth + 1);
    }

    bool cells(size_t p, size_t end, const Address& at, uint64_t count, int depth) {
        const std::string dims = dimsText_;
        for (uint64_t k = 0; k < count; ++k) {
            if (end - p < kTagSize) {
                return fail(at.self, "its dimensions " + dims + " call for " + decimal(count) + " cells, it holds " +
                                         decimal(k));
            }
            if (!child(&p, end, cellAddress(at.base, k), depth)) {
                return false;
            }
        }
        return true;
    }

    bool fields(size_t p, size_t end, const Address& at, uint64_t count, int depth) {
        Element length, names;
        if (!part(p, end, at, "field name length", &length)) {
            return false;
        }
        if (length.type != kMiInt32 || length.dataBytes != 4) {
            return fail(at.self, "its field name length element is not one 32-bit integer");
        }
        const uint32_t nameLength = word(data_ + length.dataOffset, littleEndian_);
        if (!part(length.next, end, at, "field names", &names)) {
            return false;
        }
        if (nameLength == 0 ? names.dataBytes != 0 : names.dataBytes % nameLength != 0) {
            return fail(at.self, "its field names element holds " + decimal(names.dataBytes) +
                                     " bytes, which are no whole names of " + decimal(nameLength) + " bytes");
        }
        std::vector<std::string> keys;
        for (size_t offset = 0; nameLength != 0 && offset < names.dataBytes; offset += nameLength) {
            const char* key = reinterpret_cast<const char*>(data_ + names.dataOffset + offset);
            keys.push_back(printable(std::string(key, std::find(key, key + nameLength, '\0'))));
        }
        if (keys.empty()) {
            return true;  // matio keeps nothing per element
        }
        const std::string dims = dimsText_;
        p = names.next;
        for (uint64_t e = 0; e < count; ++e) {
            for (size_t f = 0; f < keys.size(); ++f) {
                if (end - p < kTagSize) {
                    return fail(at.self, "its dimensions " + dims + " and " + decimal(keys.size()) +
                                             " fields call for " + decimal(count * keys.size()) +
                                             " values, it holds " + decimal(e * keys.size() + f));
                }
                if (!child(&p, end, fieldAddress(at.base, e, count, keys[f]), depth)) {
                    return false;
                }
            }
        }
        return true;
    }

    const unsigned char* data_;
    bool littleEndian_;
    std::string dimsText_;  // the dimensions of the array last read
    std::string damage_;
};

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

// The bytes a compressed variable inflates to, of which only the element
// its tag declares is kept: matio reads no further.
struct Inflated {
    std::vector<unsigned char> kept;
    uint64_t total = 0;
};

// ensures: "" and *out filled when the stream inflates to its end and its
//          checksum matches; otherwise what is wrong with it, as words that
//          follow "is damaged: ", and *out holding what inflated before.
std::string inflateVariable(const std::string& path, const MatHeader& header, const Mat5Variable& var,
                            Inflated* out) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), kHeaderSize + kTagSize, SEEK_SET) != 0) {
        return "it cannot be read again";
    }
    Inflater inflater;
    if (!inflater.ready) {
        return "its compressed data cannot be inflated (out of memory)";
    }
    std::vector<unsigned char> input(kChunkBytes), output(kChunkBytes);
    uint64_t remaining = var.end - (kHeaderSize + kTagSize);
    uint64_t keep = kTagSize;  // until the tag is known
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
        out->total += produced;
        for (size_t taken = 0; taken < produced && out->kept.size() < keep;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(produced - taken, keep - out->kept.size()));
            out->kept.insert(out->kept.end(), output.begin() + static_cast<std::ptrdiff_t>(taken),
                             output.begin() + static_cast<std::ptrdiff_t>(taken + n));
            taken += n;
            if (keep == kTagSize && out->kept.size() == kTagSize) {
                keep += word(out->kept.data() + 4, header.littleEndian);
            }
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return inflateError(status, inflater.stream);
        }
    }
    return status == Z_STREAM_END ? "" : "its compressed data ends before its checksum";
}

// ensures: the bytes of an uncompressed variable, its tag included; empty
//          when they cannot be read.
std::vector<unsigned char> variableBytes(const std::string& path, const Mat5Variable& var) {
    std::vector<unsigned char> bytes(static_cast<size_t>(var.end - kHeaderSize));
    File file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), kHeaderSize, SEEK_SET) != 0 ||
        std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        bytes.clear();
    }
    return bytes;
}

// ensures: "" when the variable in bytes (its tag first) is sound, otherwise
//          the refusal. Only the tag of an inflated variable can declare
//          more than bytes holds: the file's own was checked against its
//          size. total is what the variable's stream inflated to.
std::string checkElements(const std::vector<unsigned char>& bytes, uint64_t total, bool littleEndian) {
    const std::string name = variableName(bytes, littleEndian);
    const Address variable{name.empty() ? "the first variable" : "variable '" + printable(name) + "'", ""};
    Element matrix;
    const Fit fit = elementAt(bytes.data(), 0, bytes.size(), littleEndian, &matrix);
    if (fit == Fit::NoTag || matrix.type != kMiMatrix) {
        return "";  // no array: matio reads nothing from it
    }
    if (fit == Fit::TooLong) {
        return variable.self + " is damaged: it declares " + decimal(matrix.dataBytes) +
               " bytes, its compressed data inflates to " + decimal(total - kTagSize);
    }
    ArrayCheck check(bytes, littleEndian);
    if (!check.array(matrix.dataOffset, matrix.dataOffset + matrix.dataBytes, variable, 0)) {
        return check.damage();
    }
    return "";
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

bool isMat5(const MatHeader& header) { return header.read && header.version == 0x0100; }

Mat4Matrix firstMat4Matrix(const std::string& path) {
    Mat4Matrix matrix;
    File file(std::fopen(path.c_str(), "rb"));
    unsigned char bytes[20];
    if (!file || std::fread(bytes, 1, sizeof(bytes), file.get()) != sizeof(bytes)) {
        return matrix;
    }
    // matio takes the first word, the type MOPT, in the machine's order, and
    // in the other one when it is beyond the largest type.
    constexpr int32_t kLargestType = 4052;
    int32_t w[5];
    for (bool swapped : {false, true}) {
        for (int k = 0; k < 5; ++k) {
            w[k] = static_cast<int32_t>(word(bytes + 4 * k, swapped ? !kLittleEndianHost : kLittleEndianHost));
        }
        if (w[0] >= 0 && w[0] <= kLargestType) {
            break;
        }
    }
    if (w[0] < 0 || w[0] > kLargestType) {
        return matrix;
    }
    matrix.headerRead = true;
    constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
    // Bytes per value by precision P: double, single, int32, int16, uint16,
    // uint8.
    constexpr uint64_t kValueBytes[6] = {8, 4, 4, 2, 2, 1};
    const int precision = w[0] / 10 % 10;
    const int32_t rows = w[1], cols = w[2], imaginary = w[3], nameBytes = w[4];
    matrix.nameEnd = nameBytes < 0 ? kLargest : 20 + static_cast<uint64_t>(nameBytes);
    if (precision > 5 || rows < 0 || cols < 0 || nameBytes < 0) {
        matrix.end = kLargest;
        return matrix;
    }
    // At most 2^31 * 2^31 * 8 * 2 bytes: no overflow in 128 bits.
    const uint64_t values = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const unsigned __int128 end =
        static_cast<unsigned __int128>(values) * kValueBytes[precision] * (imaginary ? 2 : 1) + matrix.nameEnd;
    matrix.end = end > kLargest ? kLargest : static_cast<uint64_t>(end);
    return matrix;
}

Mat5Variable firstMat5Variable(const std::string& path, const MatHeader& header) {
    Mat5Variable var;
    File file(std::fopen(path.c_str(), "rb"));
    unsigned char tag[kTagSize];
    if (!file || std::fseek(file.get(), kHeaderSize, SEEK_SET) != 0 ||
        std::fread(tag, 1, sizeof(tag), file.get()) != sizeof(tag)) {
        return var;
    }
    var.tagRead = true;
    const uint32_t type = word(tag, header.littleEndian);
    var.compressed = type == kMiCompressed;
    var.matrix = type == kMiMatrix;
    var.end = kHeaderSize + kTagSize + word(tag + 4, header.littleEndian);
    return var;
}

std::string checkMat5Variable(const std::string& path, const MatHeader& header, const Mat5Variable& var) {
    if (var.compressed) {
        Inflated inflated;
        const std::string damage = inflateVariable(path, header, var, &inflated);
        if (!damage.empty()) {
            const std::string name = variableName(inflated.kept, header.littleEndian);
            return (name.empty() ? "the first variable" : "variable '" + printable(name) + "'") + " is damaged: " +
                   damage;
        }
        return checkElements(inflated.kept, inflated.total, header.littleEndian);
    }
    if (!var.matrix) {
        return "";
    }
    const std::vector<unsigned char> bytes = variableBytes(path, var);
    return bytes.empty() ? "" : checkElements(bytes, bytes.size(), header.littleEndian);
}

}  // namespace drovan
