// Reading a MAT model file into a model record.
//
// The reader copies the fields of the file's first variable into the record
// and checks, while it goes, everything that the detection stages later take
// for granted: types and element counts of the values it takes, index ranges,
// table sizes that must agree, the shape of the grammar, and the ranges of
// the values that size a detection (model/model_limits.h). Every check names
// the offending value the way MATLAB would address it, e.g.
// "rules{3}(2).anchor{1}", so a model author can find it.
#include "model/reader.h"

#include "model/mat_file.h"
#include "model/model_limits.h"
#include "model/printable.h"

#include <matio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace drovan {

namespace {

// Feature maps always carry this many planes per cell; a filter with another
// plane count could never be applied.
constexpr size_t kFeaturePlanes = 32;

// Placeholder of a symbol's filter number for symbols without one.
constexpr int32_t kNoFilter = -9999;

// A deflate stream inflates to at most about 1032 times its size.
constexpr uint64_t kDeflateMaxRatio = 1032;

struct Reader {
    std::string path;
    std::string* error;
    // The most bytes any one value of the file can genuinely hold: matio
    // sizes arrays by the dimensions a file claims, so a damaged file can
    // describe arrays far larger than its contents.
    uint64_t maxBytes;

    // Keeps the first problem found: later ones may only be its echoes.
    bool fail(const std::string& where, const std::string& what) {
        if (error->empty()) {
            *error = "Model file <" + printable(path) + ">: " + where + " " + what;
        }
        return false;
    }
};

std::string element(const std::string& where, size_t index) {
    return where + "(" + std::to_string(index + 1) + ")";
}

std::string cell(const std::string& where, size_t index) {
    return where + "{" + std::to_string(index + 1) + "}";
}

std::string member(const std::string& where, const char* key) {
    return where.empty() ? std::string(key) : where + "." + key;
}

std::string range(int32_t lo, int32_t hi) { return std::to_string(lo) + ".." + std::to_string(hi); }

// A value that must lie in lo..hi; k is its position in an array, or -1
// for a scalar.
bool checkRange(Reader& r, const std::string& where, int k, int32_t value, int32_t lo, int32_t hi) {
    if (value >= lo && value <= hi) {
        return true;
    }
    const std::string which = k < 0 ? "is " : "value " + std::to_string(k + 1) + " is ";
    return r.fail(where, which + std::to_string(value) + ", outside " + range(lo, hi));
}

// ---------------------------------------------------------------------------
// Shapes of matio variables
// ---------------------------------------------------------------------------

// ensures: true and *n = product of all dimensions, unless it overflows.
bool elementCount(const matvar_t* v, size_t* n) {
    *n = 0;
    if (v->rank <= 0 || v->dims == nullptr) {
        return true;
    }
    size_t product = 1;
    for (int d = 0; d < v->rank; ++d) {
        if (v->dims[d] != 0 && product > std::numeric_limits<size_t>::max() / v->dims[d]) {
            return false;
        }
        product *= v->dims[d];
    }
    *n = product;
    return true;
}

// The larger of the first two dimensions: lists may be rows or columns.
size_t matLength(const matvar_t* v) {
    if (v->rank <= 0 || v->dims == nullptr) {
        return 0;
    }
    if (v->rank == 1) {
        return v->dims[0];
    }
    return v->dims[0] > v->dims[1] ? v->dims[0] : v->dims[1];
}

bool fitsCount(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int32_t>::max()); }

// An array with no elements, whatever matio calls its type: MATLAB writes
// empty cells and empty fields as zero-length matrices.
bool isEmptyArray(const matvar_t* v) {
    size_t n = 0;
    return v->nbytes == 0 && elementCount(v, &n) && n == 0;
}

// A structure array whose element pointers matio holds in full.
// ensures: *n = element count.
bool checkStructArray(Reader& r, const std::string& where, const matvar_t* v, size_t* n) {
    if (v->class_type != MAT_C_STRUCT || v->data_type != MAT_T_STRUCT) {
        return r.fail(where, "is not a structure");
    }
    size_t fields = Mat_VarGetNumberOfFields(const_cast<matvar_t*>(v));
    // No genuine list has more elements than its file has 8-byte words.
    if (!elementCount(v, n) || (fields != 0 && *n > v->nbytes / sizeof(matvar_t*) / fields) ||
        (*n * fields > 0 && v->data == nullptr) || *n > r.maxBytes / 8) {
        return r.fail(where, "is a damaged structure array");
    }
    return true;
}

// A structure array used as a list: a row or a column of n elements.
bool checkStructList(Reader& r, const std::string& where, const matvar_t* v, size_t* n) {
    if (!checkStructArray(r, where, v, n)) {
        return false;
    }
    if (matLength(v) != *n || !fitsCount(*n)) {
        return r.fail(where, "must be a row or a column of structures");
    }
    return true;
}

// A cell array used as a list: a row or a column of n cells.
bool checkCellList(Reader& r, const std::string& where, const matvar_t* v, size_t* n) {
    if (v->class_type != MAT_C_CELL || v->data_type != MAT_T_CELL) {
        return r.fail(where, "is not a cell array");
    }
    if (!elementCount(v, n) || *n > v->nbytes / sizeof(matvar_t*) || (*n > 0 && v->data == nullptr) ||
        *n > r.maxBytes / 8) {
        return r.fail(where, "is a damaged cell array");
    }
    if (matLength(v) != *n || !fitsCount(*n)) {
        return r.fail(where, "must be a row or a column of cells");
    }
    return true;
}

// requires: s (at address where) passed checkStructArray and index lies
//           below its element count.
// ensures: the field, or null when the structure has no such field. A field
//          that is named but holds no value is what matio leaves of a file
//          that was cut short: that is reported, and null returned. The
//          names are searched here because matio's own lookup trusts a name
//          table that a damaged file can leave incomplete.
matvar_t* structField(Reader& r, const std::string& where, matvar_t* s, const char* key, size_t index) {
    const unsigned fields = Mat_VarGetNumberOfFields(s);
    char* const* names = Mat_VarGetStructFieldnames(s);
    if (names == nullptr) {
        return nullptr;
    }
    for (unsigned f = 0; f < fields; ++f) {
        if (names[f] != nullptr && std::strcmp(names[f], key) == 0) {
            matvar_t* v = Mat_VarGetStructFieldByIndex(s, f, index);
            if (!v) {
                r.fail(member(where, key), "is damaged or cut short");
            }
            return v;
        }
    }
    return nullptr;
}

// requires: c (at address where) passed checkCellList and index lies below
//           its element count.
// ensures: the cell; a missing one is reported as damage.
matvar_t* cellAt(Reader& r, const std::string& where, matvar_t* c, size_t index) {
    matvar_t* v = Mat_VarGetCell(c, static_cast<int>(index));
    if (!v) {
        r.fail(cell(where, index), "is damaged or cut short");
    }
    return v;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// ensures: the values of a real, full double array and their count.
bool doubleValues(Reader& r, const std::string& where, const matvar_t* v, const double** values,
                  size_t* count) {
    if (v->data_type != MAT_T_DOUBLE || v->class_type != MAT_C_DOUBLE || v->isComplex) {
        return r.fail(where, "is not a real double array");
    }
    *count = v->nbytes / sizeof(double);
    if ((*count > 0 && v->data == nullptr) || !fitsCount(*count) || v->nbytes > r.maxBytes) {
        return r.fail(where, "is a damaged double array");
    }
    *values = static_cast<const double*>(v->data);
    return true;
}

bool doubleValuesAtLeast(Reader& r, const std::string& where, const matvar_t* v, size_t needed,
                         const double** values, size_t* count) {
    if (!doubleValues(r, where, v, values, count)) {
        return false;
    }
    if (*count < needed) {
        return r.fail(where, "holds " + std::to_string(*count) + " values, expected at least " +
                                 std::to_string(needed));
    }
    return true;
}

// Values that detection turns into floats: NaN or an infinity would spread
// through every score they touch, and so would a finite double beyond the
// float range, which becomes an infinity when rounded.
bool checkFiniteFloats(Reader& r, const std::string& where, const double* values, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        if (!std::isfinite(values[k])) {
            return r.fail(where, "holds a value that is not finite");
        }
        if (!std::isfinite(static_cast<float>(values[k]))) {
            return r.fail(where, "holds a value beyond the range of single precision");
        }
    }
    return true;
}

// Truncation toward zero, refused where it would leave the int32 range.
bool toInt32(Reader& r, const std::string& where, size_t k, double value, int32_t* out) {
    const double t = std::trunc(value);
    if (!(t >= std::numeric_limits<int32_t>::min() && t <= std::numeric_limits<int32_t>::max())) {
        return r.fail(where, "value " + std::to_string(k + 1) + " is not a 32-bit integer");
    }
    *out = static_cast<int32_t>(t);
    return true;
}

// ensures: *out the truncated values, at least needed of them.
bool readIntArray(Reader& r, const std::string& where, const matvar_t* v, size_t needed,
                  std::vector<int32_t>* out) {
    const double* values = nullptr;
    size_t n = 0;
    if (!doubleValuesAtLeast(r, where, v, needed, &values, &n)) {
        return false;
    }
    out->resize(n);
    for (size_t k = 0; k < n; ++k) {
        if (!toInt32(r, where, k, values[k], &(*out)[k])) {
            return false;
        }
    }
    return true;
}

bool readIntArrayOfAnyLength(Reader& r, const std::string& where, const matvar_t* v, std::vector<int32_t>* out) {
    return readIntArray(r, where, v, 0, out);
}

// ensures: *out the values rounded to float.
bool readFloatArray(Reader& r, const std::string& where, const matvar_t* v, std::vector<float>* out) {
    const double* values = nullptr;
    size_t n = 0;
    if (!doubleValues(r, where, v, &values, &n) || !checkFiniteFloats(r, where, values, n)) {
        return false;
    }
    out->assign(values, values + n);
    return true;
}

bool readDoubleScalar(Reader& r, const std::string& where, const matvar_t* v, double* out) {
    const double* values = nullptr;
    size_t n = 0;
    if (!doubleValuesAtLeast(r, where, v, 1, &values, &n)) {
        return false;
    }
    *out = values[0];
    return true;
}

bool readIntScalar(Reader& r, const std::string& where, const matvar_t* v, int32_t* out) {
    double value = 0.0;
    return readDoubleScalar(r, where, v, &value) && toInt32(r, where, 0, value, out);
}

// The file's double rounded to float.
bool readFloatScalar(Reader& r, const std::string& where, const matvar_t* v, float* out) {
    double value = 0.0;
    if (!readDoubleScalar(r, where, v, &value) || !checkFiniteFloats(r, where, &value, 1)) {
        return false;
    }
    *out = static_cast<float>(value);
    return true;
}

// A 1-based number of the file, kept 0-based. The smallest 32-bit integer
// has no 0-based counterpart, so it is refused here; every other value is
// checked against its range by whoever uses it.
bool toZeroBased(Reader& r, const std::string& where, int32_t* value) {
    if (*value == std::numeric_limits<int32_t>::min()) {
        return r.fail(where, "is not a 1-based index");
    }
    *value -= 1;
    return true;
}

bool readIndex(Reader& r, const std::string& where, const matvar_t* v, int32_t* out) {
    return readIntScalar(r, where, v, out) && toZeroBased(r, where, out);
}

// A scalar that must lie in lo..hi; a value below lo is refused with the
// message "must be at least lo", as a count of at least one is.
bool readBoundedScalar(Reader& r, const std::string& where, const matvar_t* v, int32_t lo, int32_t hi,
                       int32_t* out) {
    if (!readIntScalar(r, where, v, out)) {
        return false;
    }
    if (*out < lo) {
        return r.fail(where, "must be at least " + std::to_string(lo));
    }
    return checkRange(r, where, -1, *out, lo, hi);
}

// A {height, width} pair of positive sizes of at most kMaxModelCells cells.
// The file may list further values; they are kept but not checked.
bool readSizes(Reader& r, const std::string& where, const matvar_t* v, std::vector<int32_t>* out) {
    if (!readIntArray(r, where, v, 2, out)) {
        return false;
    }
    if ((*out)[0] < 1 || (*out)[1] < 1) {
        return r.fail(where, "must hold two positive sizes");
    }
    return checkRange(r, where, 0, (*out)[0], 1, kMaxModelCells) &&
           checkRange(r, where, 1, (*out)[1], 1, kMaxModelCells);
}

// maxsize and minsize: only the pair is kept.
bool readSizePair(Reader& r, const std::string& where, const matvar_t* v, std::vector<int32_t>* out) {
    if (!readSizes(r, where, v, out)) {
        return false;
    }
    out->resize(2);
    return true;
}

// A rule's detection window: {height, width}, each 0 to kMaxModelCells
// cells (only the start symbol's rules need a positive one).
bool readWindow(Reader& r, const std::string& where, const matvar_t* v, std::vector<int32_t>* out) {
    if (!readIntArray(r, where, v, 2, out) || !checkRange(r, where, 0, (*out)[0], 0, kMaxModelCells) ||
        !checkRange(r, where, 1, (*out)[1], 0, kMaxModelCells)) {
        return false;
    }
    out->resize(2);
    return true;
}

// 16-bit code units (UTF-16) to UTF-8, so that a file saved with 16-bit
// characters reads exactly like one saved with UTF-8.
bool utf16ToUtf8(const uint16_t* units, size_t n, std::string* out) {
    out->clear();
    for (size_t k = 0; k < n; ++k) {
        uint32_t c = units[k];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (k + 1 >= n || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) {
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (units[k + 1] - 0xDC00);
            ++k;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// Character data comes as 8-bit units (MAT_T_UINT8 or MAT_T_UTF8, taken
// byte for byte) or as 16-bit MATLAB characters (converted to UTF-8). An
// empty array of any type is the empty text.
bool readText(Reader& r, const std::string& where, const matvar_t* v, std::string* out) {
    if (isEmptyArray(v)) {
        out->clear();
        return true;
    }
    if (v->data == nullptr || v->isComplex || v->nbytes > r.maxBytes) {
        return r.fail(where, "is not character data");
    }
    if (v->data_type == MAT_T_UINT8 || v->data_type == MAT_T_UTF8) {
        out->assign(static_cast<const char*>(v->data), v->nbytes);
        return true;
    }
    if (v->class_type == MAT_C_CHAR && (v->data_type == MAT_T_UINT16 || v->data_type == MAT_T_UTF16)) {
        if (!utf16ToUtf8(static_cast<const uint16_t*>(v->data), v->nbytes / 2, out)) {
            return r.fail(where, "holds an invalid 16-bit character sequence");
        }
        return true;
    }
    return r.fail(where, "is not character data (matio type " + std::to_string(v->data_type) + ")");
}

bool readChar(Reader& r, const std::string& where, const matvar_t* v, char* out) {
    std::string text;
    if (!readText(r, where, v, &text)) {
        return false;
    }
    *out = text.empty() ? '\0' : text[0];
    return true;
}

// A logical value: 8-bit data whose first element is 1.
bool readFlag(Reader& r, const std::string& where, const matvar_t* v, bool* out) {
    if (v->data_type != MAT_T_UINT8 || v->isComplex || v->nbytes < 1 || v->data == nullptr) {
        return r.fail(where, "is not a logical value");
    }
    *out = static_cast<const uint8_t*>(v->data)[0] == 1;
    return true;
}

// ---------------------------------------------------------------------------
// Fields of structures
// ---------------------------------------------------------------------------

// requires: s (at address where) passed checkStructArray and index lies
//           below its element count.
// ensures: true when the field is absent (*out keeps its default) or read
//          into *out by read; false when read refused it.
template <typename T>
bool readOptional(Reader& r, const std::string& where, matvar_t* s, const char* key, size_t index,
                  bool (*read)(Reader&, const std::string&, const matvar_t*, T*), T* out) {
    const matvar_t* v = structField(r, where, s, key, index);
    return !v || read(r, member(where, key), v, out);
}

// The same for an array field: present in the record only when present in
// the file.
template <typename T>
bool readOptionalArray(Reader& r, const std::string& where, matvar_t* s, const char* key, size_t index,
                       bool (*read)(Reader&, const std::string&, const matvar_t*, std::vector<T>*),
                       FileArray<T>* out) {
    const matvar_t* v = structField(r, where, s, key, index);
    return !v || read(r, member(where, key), v, &out->emplace());
}

// requires: as for readOptional.
// ensures: the field, or null once missing is reported at where.
matvar_t* requiredField(Reader& r, const std::string& where, matvar_t* s, const char* key, size_t index,
                        const std::string& missing) {
    matvar_t* v = structField(r, where, s, key, index);
    if (!v) {
        r.fail(where, missing);
    }
    return v;
}

// A structure of which the reader takes the first element.
bool checkNonEmptyStruct(Reader& r, const std::string& where, const matvar_t* v) {
    size_t n = 0;
    if (!checkStructArray(r, where, v, &n)) {
        return false;
    }
    if (n < 1) {
        return r.fail(where, "is empty");
    }
    return true;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

// ensures: *w holds the file's three sizes and its weights, each the file's
//          double rounded to float; both keep the file's column-major order.
bool readWeights(Reader& r, const std::string& where, const matvar_t* v, std::optional<Array3>* w) {
    const double* values = nullptr;
    size_t n = 0;
    if (!doubleValues(r, where, v, &values, &n)) {
        return false;
    }
    if (v->rank != 3 || v->dims == nullptr) {
        return r.fail(where, "has " + std::to_string(v->rank) + " dimensions, expected 3");
    }
    std::array<int32_t, 3> sizes;
    for (int d = 0; d < 3; ++d) {
        if (v->dims[d] < 1 || v->dims[d] > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            return r.fail(where, "has an empty or oversized dimension " + std::to_string(d + 1));
        }
        sizes[d] = static_cast<int32_t>(v->dims[d]);
    }
    size_t total = 0;
    if (!elementCount(v, &total) || total != n) {
        return r.fail(where, "holds " + std::to_string(n) + " values, which disagrees with its dimensions");
    }
    // OpenCV addresses a matrix with 32-bit byte steps.
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / sizeof(double)) {
        return r.fail(where, "is too large for a filter");
    }
    if (!checkFiniteFloats(r, where, values, n)) {
        return false;
    }
    if (v->dims[2] != kFeaturePlanes) {
        return r.fail(where, "has " + std::to_string(v->dims[2]) + " feature planes, expected " +
                                 std::to_string(kFeaturePlanes));
    }
    for (int d = 0; d < 2; ++d) {
        if (sizes[d] > kMaxModelCells) {
            return r.fail(where, "dimension " + std::to_string(d + 1) + " is " + std::to_string(sizes[d]) +
                                     ", outside " + range(1, kMaxModelCells));
        }
    }
    Array3& weights = w->emplace();
    weights.dims = sizes;
    weights.values.resize(n);
    for (size_t k = 0; k < n; ++k) {
        weights.values[k] = static_cast<double>(static_cast<float>(values[k]));
    }
    return true;
}

bool readFilter(Reader& r, const std::string& where, matvar_t* filters, size_t k, FilterRecord* f) {
    const matvar_t* v = requiredField(r, where, filters, "w", k, "has no weights w");
    if (!v || !readWeights(r, member(where, "w"), v, &f->w) ||
        !readOptional(r, where, filters, "blocklabel", k, readIntScalar, &f->blocklabel) ||
        !readOptional(r, where, filters, "symmetric", k, readChar, &f->symmetric)) {
        return false;
    }
    v = requiredField(r, where, filters, "size", k, "has no size");
    return v && readSizes(r, member(where, "size"), v, &f->size.emplace()) &&
           readOptional(r, where, filters, "flip", k, readFlag, &f->flip) &&
           readOptional(r, where, filters, "symbol", k, readIntScalar, &f->symbol);
}

bool readFilters(Reader& r, matvar_t* v, ModelRecord* m) {
    size_t n = 0;
    if (!checkStructList(r, "filters", v, &n)) {
        return false;
    }
    std::vector<FilterRecord>& filters = m->filters.emplace(n);
    for (size_t k = 0; k < n; ++k) {
        if (!readFilter(r, element("filters", k), v, k, &filters[k])) {
            return false;
        }
    }
    return true;
}

// One anchor: {x offset, y offset, scale step}, further values kept.
bool readAnchor(Reader& r, const std::string& at, const matvar_t* v, AnchorRecord* anchor) {
    std::vector<int32_t>& values = anchor->values.emplace();
    if (!readIntArray(r, at, v, 3, &values)) {
        return false;
    }
    if (values[2] < 0 || values[2] > kMaxScaleStep) {
        return r.fail(at, "has scale step " + std::to_string(values[2]) + ", expected 0 to " +
                              std::to_string(kMaxScaleStep));
    }
    return checkRange(r, at, 0, values[0], -kMaxAnchorOffset, kMaxAnchorOffset) &&
           checkRange(r, at, 1, values[1], -kMaxAnchorOffset, kMaxAnchorOffset);
}

bool readAnchors(Reader& r, const std::string& where, matvar_t* v, RuleRecord* rule) {
    size_t n = 0;
    if (!checkCellList(r, where, v, &n)) {
        return false;
    }
    std::vector<AnchorRecord>& anchors = rule->anchor.emplace(n);
    for (size_t a = 0; a < n; ++a) {
        const matvar_t* values = cellAt(r, where, v, a);
        if (!values || !readAnchor(r, cell(where, a), values, &anchors[a])) {
            return false;
        }
    }
    return true;
}

bool readDeformation(Reader& r, const std::string& where, matvar_t* v, RuleRecord* rule) {
    if (!checkNonEmptyStruct(r, where, v)) {
        return false;
    }
    const matvar_t* field = requiredField(r, where, v, "w", 0, "has no coefficients w");
    const double* values = nullptr;
    size_t count = 0;
    if (!field || !doubleValuesAtLeast(r, member(where, "w"), field, 4, &values, &count) ||
        !checkFiniteFloats(r, member(where, "w"), values, rule->defW.size())) {
        return false;
    }
    std::copy(values, values + rule->defW.size(), rule->defW.begin());
    return readOptional(r, where, v, "blocklabel", 0, readIntScalar, &rule->defBlocklabel) &&
           readOptional(r, where, v, "flip", 0, readFlag, &rule->defFlip) &&
           readOptional(r, where, v, "symmetric", 0, readChar, &rule->defSymmetric);
}

bool readOffset(Reader& r, const std::string& where, matvar_t* v, RuleRecord* rule) {
    return checkNonEmptyStruct(r, where, v) &&
           readOptional(r, where, v, "w", 0, readFloatScalar, &rule->offsetW) &&
           readOptional(r, where, v, "blocklabel", 0, readIntScalar, &rule->offsetBlocklabel);
}

// A rule list of one element is read as the deformation rule of its symbol,
// a longer list as that symbol's structural rules.
bool readRule(Reader& r, const std::string& where, matvar_t* list, size_t j, size_t n, RuleRecord* rule) {
    if (!readOptional(r, where, list, "type", j, readChar, &rule->type) ||
        !readOptional(r, where, list, "lhs", j, readIndex, &rule->lhs) ||
        !readOptionalArray(r, where, list, "detwindow", j, readWindow, &rule->detwindow) ||
        !readOptional(r, where, list, "i", j, readIndex, &rule->i)) {
        return false;
    }
    matvar_t* v = nullptr;
    if ((v = structField(r, where, list, "offset", j)) && !readOffset(r, member(where, "offset"), v, rule)) {
        return false;
    }
    rule->kind = n == 1 ? 1 : 2;
    v = requiredField(r, where, list, "rhs", j, "has no right-hand side rhs");
    if (!v || !readIntArray(r, member(where, "rhs"), v, 1, &rule->rhs.emplace())) {
        return false;
    }
    for (int32_t& symbol : *rule->rhs) {
        if (!toZeroBased(r, member(where, "rhs"), &symbol)) {
            return false;
        }
    }
    if (rule->kind == 1) {
        if (rule->type == 'S') {
            return r.fail(where, "is the only rule of its symbol, so it must be a deformation rule, not 'S'");
        }
        if (rule->rhs->size() != 1) {
            return r.fail(member(where, "rhs"), "of a deformation rule must hold one symbol");
        }
        v = requiredField(r, where, list, "def", j, "is a deformation rule without def");
        return v && readDeformation(r, member(where, "def"), v, rule);
    }
    if (rule->type != 'S') {
        return r.fail(where, "is one of several rules of its symbol, so it must be structural ('S')");
    }
    v = requiredField(r, where, list, "anchor", j, "is a structural rule without anchor");
    if (!v || !readAnchors(r, member(where, "anchor"), v, rule)) {
        return false;
    }
    if (rule->anchor->size() != rule->rhs->size()) {
        return r.fail(member(where, "anchor"), "holds " + std::to_string(rule->anchor->size()) +
                                                   " anchors for " + std::to_string(rule->rhs->size()) +
                                                   " right-hand symbols");
    }
    return true;
}

bool readRuleSet(Reader& r, const std::string& where, matvar_t* v, std::vector<RuleRecord>* set) {
    if (v == nullptr || v->data_type == MAT_T_UNKNOWN || isEmptyArray(v)) {
        return true;
    }
    size_t n = 0;
    if (!checkStructList(r, where, v, &n)) {
        return false;
    }
    set->resize(n);
    for (size_t j = 0; j < n; ++j) {
        if (!readRule(r, element(where, j), v, j, n, &(*set)[j])) {
            return false;
        }
    }
    return true;
}

bool readRules(Reader& r, matvar_t* v, ModelRecord* m) {
    size_t n = 0;
    if (!checkCellList(r, "rules", v, &n)) {
        return false;
    }
    std::vector<std::vector<RuleRecord>>& rules = m->rules.emplace(n);
    for (size_t s = 0; s < n; ++s) {
        if (!readRuleSet(r, cell("rules", s), cellAt(r, "rules", v, s), &rules[s])) {
            return false;
        }
    }
    return true;
}

// A symbol's filter number: absent, empty or not a double array means the
// symbol has none.
bool readFilterNumber(Reader& r, const std::string& where, const matvar_t* v, int32_t* out) {
    *out = kNoFilter;
    if (!v || v->data_type != MAT_T_DOUBLE || v->class_type != MAT_C_DOUBLE || v->isComplex ||
        v->nbytes < sizeof(double) || v->data == nullptr) {
        return true;
    }
    return toInt32(r, where, 0, static_cast<const double*>(v->data)[0], out);
}

bool readSymbols(Reader& r, matvar_t* v, ModelRecord* m) {
    size_t n = 0;
    if (!checkStructList(r, "symbols", v, &n)) {
        return false;
    }
    std::vector<SymbolRecord>& symbols = m->symbols.emplace(n);
    for (size_t k = 0; k < n; ++k) {
        const std::string where = element("symbols", k);
        SymbolRecord& symbol = symbols[k];
        if (!readOptional(r, where, v, "type", k, readChar, &symbol.type) ||
            !readOptional(r, where, v, "i", k, readIndex, &symbol.i) ||
            !readFilterNumber(r, member(where, "filter"), structField(r, where, v, "filter", k),
                              &symbol.filter)) {
            return false;
        }
    }
    return true;
}

bool readLowerBounds(Reader& r, matvar_t* v, ModelRecord* m) {
    size_t n = 0;
    if (!checkCellList(r, "lowerbounds", v, &n)) {
        return false;
    }
    std::vector<LowerBoundRecord>& bounds = m->lowerbounds.emplace(n);
    for (size_t k = 0; k < n; ++k) {
        const matvar_t* values = cellAt(r, "lowerbounds", v, k);
        if (!values || !readFloatArray(r, cell("lowerbounds", k), values, &bounds[k].values.emplace())) {
            return false;
        }
    }
    return true;
}

// The four coefficient vectors of one box predictor, all as long as y2.
bool readBoxPredictor(Reader& r, const std::string& where, matvar_t* v, BoxPredictorRecord* p) {
    if (!checkNonEmptyStruct(r, where, v)) {
        return false;
    }
    const char* keys[4] = {"x1", "y1", "x2", "y2"};
    FileArray<float>* arrays[4] = {&p->x1, &p->y1, &p->x2, &p->y2};
    for (int c = 0; c < 4; ++c) {
        const matvar_t* field = requiredField(r, where, v, keys[c], 0, std::string("has no ") + keys[c]);
        if (!field || !readFloatArray(r, member(where, keys[c]), field, &arrays[c]->emplace())) {
            return false;
        }
    }
    const size_t count = p->y2->size();
    if (p->x1->size() != count || p->y1->size() != count || p->x2->size() != count) {
        return r.fail(where, "has coefficient vectors of different lengths");
    }
    return true;
}

bool readBoxPredictors(Reader& r, matvar_t* v, ModelRecord* m) {
    size_t n = 0;
    if (!checkCellList(r, "bboxpred", v, &n)) {
        return false;
    }
    std::vector<BoxPredictorRecord>& predictors = m->bboxpred.emplace(n);
    for (size_t k = 0; k < n; ++k) {
        matvar_t* predictor = cellAt(r, "bboxpred", v, k);
        if (!predictor || !readBoxPredictor(r, cell("bboxpred", k), predictor, &predictors[k])) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The model structure
// ---------------------------------------------------------------------------

bool readInterval(Reader& r, const std::string& where, const matvar_t* v, int32_t* out) {
    if (!readBoundedScalar(r, where, v, 1, kMaxLevelsPerOctave, out)) {
        return false;
    }
    *out -= 1;
    return true;
}

bool readCellSize(Reader& r, const std::string& where, const matvar_t* v, int32_t* out) {
    return readBoundedScalar(r, where, v, 1, kMaxCellSize, out);
}

// The 21 fields in file order. Absent fields keep their defaults.
bool readFields(Reader& r, matvar_t* s, ModelRecord* m) {
    matvar_t* v = nullptr;
    if (!readOptional(r, "", s, "class", 0, readText, &m->className) ||
        !readOptional(r, "", s, "year", 0, readText, &m->year) ||
        !readOptional(r, "", s, "note", 0, readText, &m->note)) {
        return false;
    }
    if ((v = structField(r, "", s, "filters", 0)) && !readFilters(r, v, m)) return false;
    if ((v = structField(r, "", s, "rules", 0)) && !readRules(r, v, m)) return false;
    if ((v = structField(r, "", s, "symbols", 0)) && !readSymbols(r, v, m)) return false;
    if (!readOptional(r, "", s, "numfilters", 0, readIntScalar, &m->numfilters) ||
        !readOptional(r, "", s, "numblocks", 0, readIntScalar, &m->numblocks) ||
        !readOptional(r, "", s, "numsymbols", 0, readIntScalar, &m->numsymbols) ||
        !readOptionalArray(r, "", s, "blocksizes", 0, readIntArrayOfAnyLength, &m->blocksizes) ||
        !readOptional(r, "", s, "start", 0, readIndex, &m->start) ||
        !readOptionalArray(r, "", s, "maxsize", 0, readSizePair, &m->maxsize) ||
        !readOptionalArray(r, "", s, "minsize", 0, readSizePair, &m->minsize) ||
        !readOptional(r, "", s, "interval", 0, readInterval, &m->interval) ||
        !readOptional(r, "", s, "sbin", 0, readCellSize, &m->sbin) ||
        !readOptional(r, "", s, "thresh", 0, readFloatScalar, &m->thresh) ||
        !readOptionalArray(r, "", s, "regmult", 0, readIntArrayOfAnyLength, &m->regmult) ||
        !readOptionalArray(r, "", s, "learnmult", 0, readFloatArray, &m->learnmult)) {
        return false;
    }
    if ((v = structField(r, "", s, "lowerbounds", 0)) && !readLowerBounds(r, v, m)) return false;
    if (!readOptionalArray(r, "", s, "fusage", 0, readIntArrayOfAnyLength, &m->fusage)) return false;
    if ((v = structField(r, "", s, "bboxpred", 0)) && !readBoxPredictors(r, v, m)) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Consistency of the grammar
// ---------------------------------------------------------------------------

// Fields without which detection cannot run; the others have defaults.
bool checkRequiredFields(Reader& r, matvar_t* s) {
    for (const char* key : {"filters", "rules", "symbols", "numfilters", "numsymbols", "start", "maxsize",
                            "interval", "sbin"}) {
        if (!structField(r, "", s, key, 0)) {
            return r.fail(key, "is missing; detection needs it");
        }
    }
    return true;
}

// Detection sizes its tables by the stated counts and indexes them by filter
// and symbol numbers, so the counts must be those of the tables.
bool checkCounts(Reader& r, const ModelRecord* m) {
    const int32_t filters = entryCount(m->filters);
    const int32_t symbols = entryCount(m->symbols);
    const int32_t rules = entryCount(m->rules);
    if (m->numfilters != filters) {
        return r.fail("numfilters", "is " + std::to_string(m->numfilters) + " but filters holds " +
                                        std::to_string(filters));
    }
    if (m->numsymbols != symbols) {
        return r.fail("numsymbols", "is " + std::to_string(m->numsymbols) + " but symbols holds " +
                                        std::to_string(symbols));
    }
    if (rules != symbols) {
        return r.fail("rules", "holds " + std::to_string(rules) + " cells for " + std::to_string(symbols) +
                                   " symbols");
    }
    return true;
}

// requires (for the checks below): checkCounts passed, so filters, rules
// and symbols are present and rules holds one list per symbol.
bool checkFilters(Reader& r, const ModelRecord* m) {
    const int32_t symbols = entryCount(m->symbols);
    for (size_t k = 0; k < m->filters->size(); ++k) {
        const FilterRecord& f = (*m->filters)[k];
        // -1 is the record's "no symbol" default.
        if (f.symbol != -1 && (f.symbol < 1 || f.symbol > symbols)) {
            return r.fail(member(element("filters", k), "symbol"),
                          "is " + std::to_string(f.symbol) + ", outside " + range(1, symbols));
        }
    }
    return true;
}

bool checkSymbols(Reader& r, const ModelRecord* m) {
    const int32_t filters = entryCount(m->filters);
    for (size_t k = 0; k < m->symbols->size(); ++k) {
        const SymbolRecord& s = (*m->symbols)[k];
        const std::string where = element("symbols", k);
        if (s.type != 'T' && s.type != 'N') {
            return r.fail(member(where, "type"), "must be 'T' or 'N'");
        }
        if (s.i != static_cast<int32_t>(k)) {
            return r.fail(member(where, "i"), "is " + std::to_string(s.i + 1) + ", expected its own index " +
                                                  std::to_string(k + 1));
        }
        if (s.type == 'T' && (s.filter < 1 || s.filter > filters)) {
            return r.fail(member(where, "filter"), s.filter == kNoFilter
                                                       ? "is missing for a terminal symbol"
                                                       : "is " + std::to_string(s.filter) + ", outside " +
                                                             range(1, filters));
        }
    }
    return true;
}

bool checkRules(Reader& r, const ModelRecord* m) {
    const int32_t symbols = entryCount(m->symbols);
    for (size_t s = 0; s < m->rules->size(); ++s) {
        const std::vector<RuleRecord>& set = (*m->rules)[s];
        for (size_t j = 0; j < set.size(); ++j) {
            const RuleRecord& rule = set[j];
            const std::string where = element(cell("rules", s), j);
            if (rule.lhs != static_cast<int32_t>(s)) {
                return r.fail(member(where, "lhs"),
                              "is " + std::to_string(rule.lhs + 1) + ", expected " + std::to_string(s + 1));
            }
            if (rule.i != static_cast<int32_t>(j)) {
                return r.fail(member(where, "i"),
                              "is " + std::to_string(rule.i + 1) + ", expected " + std::to_string(j + 1));
            }
            const std::vector<int32_t>& rhs = *rule.rhs;
            for (size_t k = 0; k < rhs.size(); ++k) {
                if (rhs[k] < 0 || rhs[k] >= symbols) {
                    return r.fail(member(where, "rhs"), "value " + std::to_string(k + 1) + " is " +
                                                            std::to_string(rhs[k] + 1) + ", outside " +
                                                            range(1, symbols));
                }
            }
        }
    }
    return true;
}

// Scoring evaluates every non-terminal that start reaches through its rules,
// taking the maximum over them, so each needs at least one rule; extraction
// sizes the start symbol's boxes by its rules' detection windows.
bool checkReachable(Reader& r, const ModelRecord* m) {
    const int32_t symbols = entryCount(m->symbols);
    if (m->start < 0 || m->start >= symbols) {
        return r.fail("start", "is " + std::to_string(m->start + 1) + ", outside " + range(1, symbols));
    }
    const size_t start = static_cast<size_t>(m->start);
    if ((*m->symbols)[start].type != 'N') {
        return r.fail("start", "must be a non-terminal symbol");
    }
    const std::vector<RuleRecord>& startRules = (*m->rules)[start];
    for (size_t j = 0; j < startRules.size(); ++j) {
        const FileArray<int32_t>& window = startRules[j].detwindow;
        if (!window || (*window)[0] < 1 || (*window)[1] < 1) {
            return r.fail(member(element(cell("rules", start), j), "detwindow"),
                          "must hold two positive sizes for a rule of the start symbol");
        }
    }
    std::vector<char> seen(static_cast<size_t>(symbols), 0);
    std::vector<size_t> pending{start};
    seen[start] = 1;
    while (!pending.empty()) {
        const size_t s = pending.back();
        pending.pop_back();
        if ((*m->symbols)[s].type != 'N') {
            continue;
        }
        if ((*m->rules)[s].empty()) {
            return r.fail(cell("rules", s), "is empty, but non-terminal symbol " + std::to_string(s + 1) +
                                                " is reachable from start");
        }
        for (const RuleRecord& rule : (*m->rules)[s]) {
            for (int32_t child : *rule.rhs) {
                if (!seen[static_cast<size_t>(child)]) {
                    seen[static_cast<size_t>(child)] = 1;
                    pending.push_back(static_cast<size_t>(child));
                }
            }
        }
    }
    return true;
}

bool checkModel(Reader& r, const ModelRecord* m) {
    return checkCounts(r, m) && checkFilters(r, m) && checkSymbols(r, m) && checkRules(r, m) &&
           checkReachable(r, m);
}

bool readModelStructure(Reader& r, matvar_t* var, ModelRecord* m) {
    const std::string where = "variable '" + printable(var->name ? var->name : "") + "'";
    size_t n = 0;
    if (var->class_type != MAT_C_STRUCT || var->data_type != MAT_T_STRUCT) {
        return r.fail(where, "is not a structure");
    }
    if (!checkStructArray(r, where, var, &n)) {
        return false;
    }
    if (n < 1) {
        return r.fail(where, "is an empty structure array");
    }
    return checkRequiredFields(r, var) && readFields(r, var, m) && checkModel(r, m);
}

// MATLAB 7.3 files are HDF5 files behind a MATLAB header. The HDF5 library
// trusts their internal structure: a damaged one can make it read outside
// its buffers, crash or loop forever instead of reporting an error, and
// nothing outside the library can tell beforehand. So they are refused
// before matio hands them to HDF5.
std::string hdf5Refusal(const std::string& path) {
    return "Model file <" + printable(path) +
           "> is a MATLAB 7.3 (HDF5-based) file, which is refused because the HDF5 library can crash or "
           "hang on a damaged one instead of reporting it; save the model in the MATLAB 5 format, "
           "e.g. with MATLAB's save -v7 or scipy's savemat";
}

std::string cutShort(const std::string& path, uint64_t needed, uint64_t fileBytes) {
    return "Model file <" + printable(path) + "> is cut short: its first variable needs " + std::to_string(needed) +
           " bytes, the file holds " + std::to_string(fileBytes);
}

// ensures: "" when the first variable of a MATLAB 5 file is whole and sound
//          (model/mat_file.h), otherwise the refusal. *compressed tells
//          whether it is compressed.
std::string checkFirstMat5Variable(const std::string& path, const MatHeader& header, uint64_t fileBytes,
                                   bool* compressed) {
    const Mat5Variable first = firstMat5Variable(path, header);
    *compressed = first.compressed;
    if (!first.tagRead) {
        return "";
    }
    // matio reads a variable that the end of the file cuts short without
    // saying so, filling in what is missing.
    if (first.end > fileBytes) {
        return cutShort(path, first.end, fileBytes);
    }
    const std::string damage = checkMat5Variable(path, header, first);
    return damage.empty() ? "" : "Model file <" + printable(path) + ">: " + damage;
}

}  // namespace

bool readModelRecord(const std::string& path, ModelRecord* record, std::string* error) {
    *record = ModelRecord{};
    error->clear();
    // matio opens directories and other special files as if they were empty
    // MAT files; they cannot be model files.
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "Model file <" + printable(path) + "> can not be opened";
        return false;
    }
    const MatHeader header = readMatHeader(path);
    if (isHdf5Based(header)) {
        *error = hdf5Refusal(path);
        return false;
    }
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    // Opening a file as a MATLAB 4 one, matio allocates and reads the first
    // matrix's name, and fails when the file does not hold it.
    const Mat4Matrix mat4 = firstMat4Matrix(path);
    const bool mat4NameBeyondFile = !isMat5(header) && mat4.headerRead && mat4.nameEnd > fileBytes;
    mat_t* mat = mat4NameBeyondFile ? nullptr : Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    if (!mat) {
        *error = "Model file <" + printable(path) + "> can not be opened";
        return false;
    }
    bool compressed = true;
    if (Mat_GetVersion(mat) == MAT_FT_MAT5) {
        *error = checkFirstMat5Variable(path, header, fileBytes, &compressed);
    } else if (Mat_GetVersion(mat) == MAT_FT_MAT4 && mat4.end > fileBytes) {
        // matio allocates the values that the matrix header states before
        // it reads them.
        *error = cutShort(path, mat4.end, fileBytes);
    }
    if (!error->empty()) {
        Mat_Close(mat);
        return false;
    }
    Reader r{path, error, compressed ? fileBytes * kDeflateMaxRatio : fileBytes};
    matvar_t* var = Mat_VarReadNext(mat);
    Mat_Close(mat);
    if (!var) {
        *error = "File's variables cannot be read";
        return false;
    }
    const bool ok = readModelStructure(r, var, record) && error->empty();
    Mat_VarFree(var);
    if (!ok) {
        *record = ModelRecord{};
    }
    return ok;
}

}  // namespace drovan
