// What the reader checks in a MAT file itself, before and beside matio:
// its format, whether its first variable is whole, whether compressed data
// still matches its checksum (matio inflates without checking it), and
// whether the variable's data elements agree with the bytes that hold them
// (matio sizes its arrays by the dimensions and byte counts a file states,
// so a damaged one can make it allocate far more than the file holds).
#ifndef DROVAN_MODEL_MAT_FILE_H
#define DROVAN_MODEL_MAT_FILE_H

#include <cstdint>
#include <string>

namespace drovan {

// The 128-byte header that MATLAB 5 and 7.3 files begin with.
struct MatHeader {
    bool read = false;          // the file holds 128 bytes
    bool littleEndian = false;  // byte order of the file's numbers
    uint16_t version = 0;       // 0x0100: MATLAB 5, 0x0200: 7.3 (HDF5-based)
};

// ensures: the header of the file at path; read is false when the file is
//          shorter or cannot be opened.
MatHeader readMatHeader(const std::string& path);

// ensures: whether the header announces the HDF5-based 7.3 format.
bool isHdf5Based(const MatHeader& header);

// ensures: whether the header announces the MATLAB 5 format; matio reads
//          files that announce neither format as MATLAB 4 files.
bool isMat5(const MatHeader& header);

// The first variable of a MATLAB 5 file, as its tag states it.
struct Mat5Variable {
    bool tagRead = false;     // the file holds the tag
    bool compressed = false;  // the variable is zlib data (miCOMPRESSED)
    bool matrix = false;      // the variable is an uncompressed array (miMATRIX)
    uint64_t end = 0;         // file offset just past the variable
};

// requires: header read from the same file.
// ensures: the first variable's tag; tagRead is false when the file ends
//          before it.
Mat5Variable firstMat5Variable(const std::string& path, const MatHeader& header);

// The first matrix of a MATLAB 4 file, which has no header (matio reads any
// file without a MATLAB 5 header as one), as its 20-byte header states it.
struct Mat4Matrix {
    bool headerRead = false;  // the file holds the header, whose first word is
                              // a matrix type that matio reads in either byte order
    uint64_t nameEnd = 0;     // file offset just past the name
    uint64_t end = 0;         // file offset just past the values; the largest
                              // value for negative sizes
};

// ensures: the first matrix of the file at path read as a MATLAB 4 file.
Mat4Matrix firstMat4Matrix(const std::string& path);

// The deepest nesting of cells and structures the reader lets matio read,
// which reads them recursively (a model nests four deep).
constexpr int kMaxArrayNesting = 64;

// requires: var from the same file, and end within the file.
// ensures: "" when the variable can be handed to matio: a compressed one
//          inflates to the end of its zlib stream and matches its checksum,
//          and every array in it (the variable itself, its cells and its
//          fields) nests at most kMaxArrayNesting deep, fits the element
//          that holds it and holds exactly the values, cells or fields that
//          its dimensions call for. Otherwise the refusal as words that
//          follow "Model file <path>: ": the variable or the value in it,
//          addressed as MATLAB would (e.g. "filters(2).w"), "is damaged: "
//          and what is wrong, with text from the file passed through
//          printable(). Holds the variable's bytes in memory while it checks
//          them (inflated: no more than the stream really inflates to).
std::string checkMat5Variable(const std::string& path, const MatHeader& header, const Mat5Variable& var);

}  // namespace drovan

#endif
