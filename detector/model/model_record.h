// The in-memory form of a model file, free of OpenCV types: what the reader
// fills and what a detection is prepared from.
//
// Fields keep the names of the MAT keys that fill them and the index
// conventions of the model record: start, lhs, rhs and i are 0-based,
// filter, symbol and every blocklabel 1-based as stored, interval is the
// file's value minus 1. An array the file lacks is an empty optional, so
// that "absent" and "present with no values" stay apart. The pairs maxsize,
// minsize and detwindow hold their two values {height, width} only: the file
// may list more, which nothing reads.
#ifndef DROVAN_MODEL_MODEL_RECORD_H
#define DROVAN_MODEL_MODEL_RECORD_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drovan {

template <typename T>
using FileArray = std::optional<std::vector<T>>;

// The number of entries an array holds: none when it is absent.
template <typename T>
int32_t entryCount(const std::optional<std::vector<T>>& array) {
    return array ? static_cast<int32_t>(array->size()) : 0;
}

// A dense three-dimensional array of doubles, element (i, j, k) of sizes
// (d0, d1, d2) at k*d0*d1 + j*d0 + i (first index fastest).
struct Array3 {
    std::array<int32_t, 3> dims{0, 0, 0};
    std::vector<double> values;

    double& at(int i, int j, int k) {
        return values[(static_cast<size_t>(k) * dims[1] + j) * dims[0] + i];
    }
    double at(int i, int j, int k) const {
        return values[(static_cast<size_t>(k) * dims[1] + j) * dims[0] + i];
    }
};

struct FilterRecord {
    std::optional<Array3> w;        // rows x columns x feature planes
    int32_t blocklabel = -1;
    char symmetric = '\0';
    FileArray<int32_t> size;        // {height, width} in cells
    bool flip = false;
    int32_t symbol = -1;            // terminal symbol using the filter, 1-based
};

struct AnchorRecord {
    FileArray<int32_t> values;      // {x offset, y offset, scale step}
};

struct RuleRecord {
    int32_t kind = 0;               // 1: only rule of its symbol, 2: one of several, 0: not read
    char type = '\0';               // 'S' structural, anything else deformation
    int32_t lhs = -1;
    FileArray<int32_t> rhs;
    FileArray<int32_t> detwindow;   // {height, width} in cells
    int32_t i = -1;
    float offsetW = -1.0f;
    int32_t offsetBlocklabel = -1;
    std::optional<std::vector<AnchorRecord>> anchor;
    std::array<double, 4> defW{-1.0, -1.0, -1.0, -1.0};  // ax, bx, ay, by
    int32_t defBlocklabel = -1;
    bool defFlip = false;
    char defSymmetric = '\0';
};

struct SymbolRecord {
    char type = '\0';               // 'T' terminal, 'N' non-terminal
    int32_t i = -1;
    int32_t filter = -9999;         // terminals: filter number, 1-based
};

struct LowerBoundRecord {
    FileArray<float> values;
};

struct BoxPredictorRecord {
    FileArray<float> x1, y1, x2, y2;
};

struct ModelRecord {
    std::string className = "-";
    std::string year = "-";
    std::string note;
    std::optional<std::vector<FilterRecord>> filters;
    // One entry per symbol: the rules whose left-hand side it is.
    std::optional<std::vector<std::vector<RuleRecord>>> rules;
    std::optional<std::vector<SymbolRecord>> symbols;
    int32_t numfilters = -1;
    int32_t numblocks = -1;
    int32_t numsymbols = -1;
    FileArray<int32_t> blocksizes;
    int32_t start = -1;
    FileArray<int32_t> maxsize;     // {height, width} in cells
    FileArray<int32_t> minsize;
    int32_t interval = -1;          // levels per octave minus 1
    int32_t sbin = -1;
    float thresh = -1.0f;
    FileArray<int32_t> regmult;
    FileArray<float> learnmult;
    std::optional<std::vector<LowerBoundRecord>> lowerbounds;
    FileArray<int32_t> fusage;
    std::optional<std::vector<BoxPredictorRecord>> bboxpred;
};

}  // namespace drovan

#endif
