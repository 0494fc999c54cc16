// What the reader checks in a MAT file itself, before and beside matio:
// its format, whether its first variable is whole, and whether compressed
// data still matches its checksum (matio inflates without checking it).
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

// The first variable of a MATLAB 5 file, as its tag states it.
struct Mat5Variable {
    bool tagRead = false;     // the file holds the tag
    bool compressed = false;  // the variable is zlib data (miCOMPRESSED)
    uint64_t end = 0;         // file offset just past the variable
};

// requires: header read from the same file.
// ensures: the first variable's tag; tagRead is false when the file ends
//          before it.
Mat5Variable firstMat5Variable(const std::string& path, const MatHeader& header);

// requires: var from the same file, compressed, and end within the file.
// ensures: "" when the zlib stream inflates to its end and its checksum
//          matches; otherwise what is wrong with it, as words that follow
//          "is damaged: ". *name is the variable's name when the inflated
//          data held it, "" otherwise. Reads the file in pieces and keeps
//          none of the inflated data beyond the name.
std::string checkCompressedVariable(const std::string& path, const MatHeader& header, const Mat5Variable& var,
                                    std::string* name);

}  // namespace drovan

#endif
