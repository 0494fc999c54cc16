/*
 * Builds small MATLAB files for tests and runs test code in a child process. A ModelContents
 * becomes a tree of Value nodes in ModelWriter, toMatvar turns that tree recursively into matio
 * variables, and writeVariableFile writes the result under one name and frees it. While the tree
 * is built, each value has a text address such as rules{3}(1).def.w, through which single values
 * can be left out or swapped. tinyGrammar supplies a small consistent model, and faultFixtures
 * derives from it a list of variants, each paired with the message expected for it. runInChild is
 * independent of the rest: it forks, captures standard output and reports the exit status.
 */
#include "support/mat_fixture.h"

#include <gtest/gtest.h>
#include <matio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace matfixture {

namespace {

using Fields = std::vector<std::pair<std::string, Value>>;

// Number of array elements for the given extents: {3, 2, 32} gives 192, any zero extent gives 0,
// and an empty list gives 1.
size_t product(const std::vector<size_t>& dims) {
    size_t n = 1;
    for (size_t d : dims) {
        n *= d;
    }
    return n;
}

std::vector<size_t> row(size_t n) { return {1, n}; }

// MATLAB writes the empty text as 0 x 0, other text as one row.
std::vector<size_t> textDims(size_t n) { return n == 0 ? std::vector<size_t>{0, 0} : row(n); }

matvar_t* toMatvar(const Value& v);

// The element count comes from v.dims alone, so data must point to product(dims) elements of the
// given type. Without MAT_F_DONT_COPY_DATA in opt, matio copies the data, and the result does not
// depend on v staying alive.
matvar_t* createArray(const Value& v, matio_classes cls, matio_types type, const void* data, int opt) {
    // Mat_VarCreate takes a non-const size_t pointer, so it gets a copy instead of the const
    // Value's own extents.
    std::vector<size_t> dims = v.dims;
    // An empty array is passed with a null pointer, because data() of an empty container need not
    // point to anything readable.
    const bool none = product(dims) == 0;
    return Mat_VarCreate(nullptr, cls, type, static_cast<int>(dims.size()), dims.data(),
                         none ? nullptr : const_cast<void*>(data), opt);
}

// The cell array is created with empty slots that are filled afterwards. v.cells must hold
// product(dims) entries, in MATLAB's column-major order.
matvar_t* createCell(const Value& v) {
    std::vector<size_t> dims = v.dims;
    matvar_t* c = Mat_VarCreate(nullptr, MAT_C_CELL, MAT_T_CELL, static_cast<int>(dims.size()), dims.data(),
                                nullptr, 0);
    for (size_t k = 0; k < v.cells.size(); ++k) {
        // The slot index is linear and counts from zero. The cell array takes over the child, so
        // freeing the outer variable frees the whole tree.
        Mat_VarSetCell(c, static_cast<int>(k), toMatvar(v.cells[k]));
    }
    return c;
}

// Field names and values are matched by position: elements[e][f] belongs to fieldNames[f], so
// every element needs a value for every name.
matvar_t* createStruct(const Value& v) {
    std::vector<size_t> dims = v.dims;
    // These pointers refer to the strings inside v, which outlive the calls below; matio makes its
    // own copies of the names.
    std::vector<const char*> names;
    for (const std::string& name : v.fieldNames) {
        names.push_back(name.c_str());
    }
    // A structure without fields is created with a null name list and a count of 0.
    matvar_t* s =
        Mat_VarCreateStruct(nullptr, static_cast<int>(dims.size()), dims.data(),
                            names.empty() ? nullptr : names.data(), static_cast<unsigned>(names.size()));
    for (size_t e = 0; e < v.elements.size(); ++e) {
        for (size_t f = 0; f < v.fieldNames.size(); ++f) {
            // As with cells, the structure takes ownership of the converted child; e is the linear
            // index of the element, counted from zero.
            Mat_VarSetStructFieldByName(s, names[f], e, toMatvar(v.elements[e][f]));
        }
    }
    return s;
}

// Picks the matio class and the storage type by kind, and recurses through createCell and
// createStruct. The caller owns the returned variable and must free it with Mat_VarFree.
matvar_t* toMatvar(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Double:
            return createArray(v, MAT_C_DOUBLE, MAT_T_DOUBLE, v.numbers.data(), 0);
        case Value::Kind::Text:
            return createArray(v, MAT_C_CHAR, MAT_T_UTF8, v.text.data(), 0);
        case Value::Kind::Text16:
            return createArray(v, MAT_C_CHAR, MAT_T_UINT16, v.text16.data(), 0);
        case Value::Kind::Uint8:
            return createArray(v, MAT_C_UINT8, MAT_T_UINT8, v.bytes.data(), 0);
        case Value::Kind::Logical:
            // Logical values share class, type and byte storage with Uint8; just the flag tells
            // them apart in the file.
            return createArray(v, MAT_C_UINT8, MAT_T_UINT8, v.bytes.data(), MAT_F_LOGICAL);
        case Value::Kind::Cell:
            return createCell(v);
        case Value::Kind::Struct:
            return createStruct(v);
    }
    // Reached for a kind without a case above; writeVariableFile reports a null top-level variable
    // as failure.
    return nullptr;
}

// Builds the model structure, letting ModelContents::replace and ModelContents::omit
// act on every value by its address.
class ModelWriter {
public:
    explicit ModelWriter(const ModelContents& contents) : contents_(contents) {}

    // Top-level fields have an empty parent, so their address is the bare key, such as "thresh".
    // The order of the calls is the order of the fields in the file. Each value is built before
    // put looks at the omissions and replacements, so an overridden field still has its original
    // built first.
    Value model() const {
        Fields top;
        put(top, "", "class", text(contents_.className));
        put(top, "", "year", text(contents_.year));
        put(top, "", "note", text(contents_.note));
        put(top, "", "filters", filters());
        put(top, "", "rules", rules());
        put(top, "", "symbols", symbols());
        put(top, "", "numfilters", scalar(contents_.numfilters));
        put(top, "", "numblocks", scalar(contents_.numblocks));
        put(top, "", "numsymbols", scalar(contents_.numsymbols));
        put(top, "", "blocksizes", doubles(contents_.blocksizes));
        put(top, "", "start", scalar(contents_.start));
        put(top, "", "maxsize", doubles(contents_.maxsize));
        put(top, "", "minsize", doubles(contents_.minsize));
        put(top, "", "interval", scalar(contents_.interval));
        put(top, "", "sbin", scalar(contents_.sbin));
        put(top, "", "thresh", scalar(contents_.thresh));
        put(top, "", "regmult", doubles(contents_.regmult));
        put(top, "", "learnmult", doubles(contents_.learnmult));
        put(top, "", "lowerbounds", lowerbounds());
        put(top, "", "fusage", doubles(contents_.fusage));
        put(top, "", "bboxpred", bboxpred());
        return structure(top);
    }

private:
    // address("", "start") gives "start", and address("rules{3}(1).def", "w") gives
    // "rules{3}(1).def.w".
    static std::string address(const std::string& parent, const std::string& key) {
        return parent.empty() ? key : parent + "." + key;
    }
    // Addresses count from 1 as in MATLAB while k counts from 0: element("filters", 0) gives
    // "filters(1)".
    static std::string element(const std::string& parent, size_t k) {
        return parent + "(" + std::to_string(k + 1) + ")";
    }
    // Cells use braces and structure elements use parentheses, so the first rule in the third cell
    // is element(cell("rules", 2), 0), or "rules{3}(1)".
    static std::string cell(const std::string& parent, size_t k) {
        return parent + "{" + std::to_string(k + 1) + "}";
    }

    // The replacement for the value at address at, if there is one.
    Value replaced(const std::string& at, Value value) const {
        // The match is exact, and a replacement is taken as it stands. Replacing "rules{2}"
        // therefore discards whatever omissions and replacements did to values below that address.
        auto it = contents_.replace.find(at);
        return it != contents_.replace.end() ? it->second : std::move(value);
    }

    // Adds key = value to fields unless omitted; a replacement wins.
    void put(Fields& fields, const std::string& parent, const std::string& key, Value value) const {
        const std::string at = address(parent, key);
        // Omission is tested first, so an address listed in both omit and replace is left out.
        if (contents_.omit.count(at)) {
            return;
        }
        fields.emplace_back(key, replaced(at, std::move(value)));
    }

    // A cell's content; an omitted cell is written as [].
    Value cellContent(const std::string& at, Value value) const {
        // Cells are identified by position, so removing one would shift all later cells to a
        // different index. That is why an omitted one keeps its place.
        return contents_.omit.count(at) ? empty() : replaced(at, std::move(value));
    }

    // A structure row whose elements may lack fields: a field that some
    // element has is written for all, as [] where it is missing.
    static Value mergedRow(const std::vector<Fields>& elements) {
        // Collects the names first, in the order they are first seen, then fills in the values.
        // Because of the merge, omitting a field from one of several elements leaves an empty
        // value there, while omitting it from a lone element removes the field from the structure
        // entirely. No elements at all give a 1 x 0 structure without fields.
        Value v;
        v.kind = Value::Kind::Struct;
        v.dims = row(elements.size());
        for (const Fields& e : elements) {
            for (const auto& field : e) {
                bool known = false;
                for (const std::string& name : v.fieldNames) {
                    known = known || name == field.first;
                }
                if (!known) {
                    v.fieldNames.push_back(field.first);
                }
            }
        }
        // This needs a second pass: a later element can still add a name that earlier elements
        // must then carry as well.
        for (const Fields& e : elements) {
            std::vector<Value> values;
            for (const std::string& name : v.fieldNames) {
                Value found = empty();
                for (const auto& field : e) {
                    if (field.first == name) {
                        found = field.second;
                    }
                }
                // One value is pushed per name, which keeps the positions aligned as createStruct
                // requires.
                values.push_back(found);
            }
            v.elements.push_back(values);
        }
        return v;
    }

    Value filters() const {
        std::vector<Fields> elements;
        for (size_t k = 0; k < contents_.filters.size(); ++k) {
            const FilterContents& f = contents_.filters[k];
            const std::string at = element("filters", k);
            Fields e;
            // The extents of w come from dims, not from size, so the two can be made to disagree.
            put(e, at, "w", doubles(f.dims, f.w));
            put(e, at, "blocklabel", scalar(f.blocklabel));
            put(e, at, "symmetric", text(f.symmetric));
            put(e, at, "size", doubles(f.size));
            put(e, at, "flip", logical(f.flip));
            put(e, at, "symbol", scalar(f.symbol));
            elements.push_back(e);
        }
        return mergedRow(elements);
    }

    // Whether the rule gets anchors or a def depends on several, that is, on how many rules share
    // the cell, and not on r.type. In tinyGrammar the two rules in rules{1} get an anchor and the
    // single one in rules{3} gets a def. Changing just the type leaves the other fields as they
    // were.
    Fields rule(const std::string& at, const RuleContents& r, bool several) const {
        Fields e;
        put(e, at, "type", text(r.type));
        put(e, at, "lhs", scalar(r.lhs));
        put(e, at, "rhs", doubles(r.rhs));
        put(e, at, "detwindow", doubles(r.detwindow));
        put(e, at, "i", scalar(r.i));
        Fields offset;
        put(offset, address(at, "offset"), "w", scalar(r.offsetW));
        put(offset, address(at, "offset"), "blocklabel", scalar(r.offsetBlocklabel));
        // The nested structure goes through put itself, so "offset" can be overridden as a whole
        // as well as field by field.
        put(e, at, "offset", structure(offset));
        if (several) {
            std::vector<Value> anchors;
            for (size_t a = 0; a < r.anchors.size(); ++a) {
                // Each anchor has an address of its own, such as "rules{1}(1).anchor{2}", below
                // the address of the whole list.
                anchors.push_back(cellContent(cell(address(at, "anchor"), a), doubles(r.anchors[a])));
            }
            put(e, at, "anchor", cellRow(anchors));
        } else {
            Fields def;
            const std::string d = address(at, "def");
            put(def, d, "w", doubles(r.defW));
            put(def, d, "blocklabel", scalar(r.defBlocklabel));
            put(def, d, "flip", logical(r.defFlip));
            put(def, d, "symmetric", text(r.defSymmetric));
            put(e, at, "def", structure(def));
        }
        return e;
    }

    // Writes one cell per entry of contents_.rules, in order; cell k holds the rules of symbol k,
    // counted from 1.
    Value rules() const {
        std::vector<Value> cells;
        for (size_t s = 0; s < contents_.rules.size(); ++s) {
            const std::string at = cell("rules", s);
            const std::vector<RuleContents>& list = contents_.rules[s];
            if (list.empty()) {
                // A symbol without rules gets a 0 x 0 double instead of an empty structure. It
                // still passes through cellContent, so a replacement for "rules{2}" works although
                // that symbol has no rules.
                cells.push_back(cellContent(at, empty()));
                continue;
            }
            std::vector<Fields> elements;
            for (size_t j = 0; j < list.size(); ++j) {
                elements.push_back(rule(element(at, j), list[j], list.size() > 1));
            }
            cells.push_back(cellContent(at, mergedRow(elements)));
        }
        return cellRow(cells);
    }

    Value symbols() const {
        std::vector<Fields> elements;
        for (size_t k = 0; k < contents_.symbols.size(); ++k) {
            const SymbolContents& s = contents_.symbols[k];
            const std::string at = element("symbols", k);
            Fields e;
            put(e, at, "type", text(s.type));
            put(e, at, "i", scalar(s.i));
            // The field is present for every symbol; those without a filter hold an empty array in
            // it.
            put(e, at, "filter", s.hasFilter ? scalar(s.filter) : empty());
            elements.push_back(e);
        }
        return mergedRow(elements);
    }

    Value lowerbounds() const {
        std::vector<Value> cells;
        for (size_t k = 0; k < contents_.lowerbounds.size(); ++k) {
            const std::vector<double>& values = contents_.lowerbounds[k];
            // Each vector is stored as a column, n x 1, unlike the rows that the one-argument
            // doubles produces.
            cells.push_back(cellContent(cell("lowerbounds", k), doubles({values.size(), 1}, values)));
        }
        return cellRow(cells);
    }

    // Both the outer cell array and the coefficient vectors are columns. Each predictor is a
    // structure of its own and is not merged with its neighbours, so an omitted field such as
    // "bboxpred{2}.y2" is really absent.
    Value bboxpred() const {
        std::vector<Value> cells;
        for (size_t k = 0; k < contents_.bboxpred.size(); ++k) {
            const BoxPredictorContents& p = contents_.bboxpred[k];
            const std::string at = cell("bboxpred", k);
            Fields e;
            put(e, at, "x1", doubles({p.x1.size(), 1}, p.x1));
            put(e, at, "y1", doubles({p.y1.size(), 1}, p.y1));
            put(e, at, "x2", doubles({p.x2.size(), 1}, p.x2));
            put(e, at, "y2", doubles({p.y2.size(), 1}, p.y2));
            cells.push_back(cellContent(at, structure(e)));
        }
        return cellArray({cells.size(), 1}, cells);
    }

    // Held by reference, so the contents must outlive the writer.
    const ModelContents& contents_;
};

// Fixed weights that differ between filters and positions; most are not
// exact in single precision.
std::vector<double> weights(size_t count, int seed) {
    std::vector<double> w(count);
    for (size_t k = 0; k < count; ++k) {
        // The remainder lies in 0..10, so the weights lie between -0.5 and 0.5 and repeat every 11
        // positions. With seed 1, k = 0 gives 3 - 5 = -2 and so -0.2, and k = 1 gives 10 - 5 = 5
        // and so 0.5. The cast to int must come before the subtraction, which would otherwise wrap
        // around in unsigned arithmetic.
        w[k] = 0.1 * static_cast<double>(static_cast<int>((k * 7 + static_cast<size_t>(seed) * 3) % 11) - 5);
    }
    return w;
}

// Makes a rule of symbol 1. i is its 1-based position among that symbol's rules, and anchors
// should hold one entry per symbol in rhs.
RuleContents structural(double i, std::vector<double> rhs, std::vector<std::vector<double>> anchors,
                    double offset) {
    RuleContents r;
    r.type = "S";
    r.lhs = 1;
    r.i = i;
    r.rhs = std::move(rhs);
    r.anchors = std::move(anchors);
    r.detwindow = {3, 2};
    r.offsetW = offset;
    // Blocks 1 to 3 belong to the filters in tinyGrammar, so rule 1 gets block 4 and rule 2 gets
    // block 5.
    r.offsetBlocklabel = 3 + i;
    return r;
}

// Makes the sole rule of its symbol, hence i = 1, with exactly one child. The deformation weights
// and the offset share one block label.
RuleContents deformation(double lhs, double child, double blocklabel) {
    RuleContents r;
    r.type = "D";
    r.lhs = lhs;
    r.i = 1;
    r.rhs = {child};
    r.defW = {0.05, 0.01, 0.05, -0.01};
    r.defBlocklabel = blocklabel;
    r.offsetW = 0;
    r.offsetBlocklabel = blocklabel;
    return r;
}

FilterContents filter(size_t rows, size_t cols, double symbol, double blocklabel) {
    FilterContents f;
    f.dims = {rows, cols, 32};
    // The block label doubles as the seed, so filters with different labels get different weights.
    // The count must equal the product of dims: 3 x 2 x 32 gives 192.
    f.w = weights(rows * cols * 32, static_cast<int>(blocklabel));
    f.size = {static_cast<double>(rows), static_cast<double>(cols)};
    f.symbol = symbol;
    f.blocklabel = blocklabel;
    return f;
}

SymbolContents symbol(const char* type, double i, double filterNumber) {
    SymbolContents s;
    s.type = type;
    s.i = i;
    // Filter numbers start at 1, so 0 stands for a symbol without a filter.
    s.hasFilter = filterNumber > 0;
    s.filter = filterNumber;
    return s;
}

}  // namespace

// Makes a row vector. No values give 1 x 0, which differs from the 0 x 0 of empty().
Value doubles(const std::vector<double>& values) { return doubles(row(values.size()), values); }

// dims and values are stored without comparing them, so the caller must pass as many values as the
// extents multiply to.
Value doubles(const std::vector<size_t>& dims, const std::vector<double>& values) {
    Value v;
    v.kind = Value::Kind::Double;
    v.dims = dims;
    v.numbers = values;
    return v;
}

Value scalar(double value) { return doubles({value}); }

// 0 x 0 double, the same as MATLAB's [].
Value empty() { return doubles({0, 0}, {}); }

// The length is the number of bytes in the string, which equals the number of characters for ASCII
// text.
Value text(const std::string& characters) {
    Value v;
    v.kind = Value::Kind::Text;
    v.dims = textDims(characters.size());
    v.text = characters;
    return v;
}

// Takes the 16-bit units as they are and counts units, not characters. Nothing is validated, so a
// unit sequence that is not valid UTF-16 can be written on purpose.
Value text16(const std::u16string& characters) {
    Value v;
    v.kind = Value::Kind::Text16;
    v.dims = textDims(characters.size());
    v.text16 = characters;
    return v;
}

Value logical(bool value) {
    Value v;
    v.kind = Value::Kind::Logical;
    v.dims = {1, 1};
    v.bytes = {static_cast<uint8_t>(value ? 1 : 0)};
    return v;
}

Value uint8s(const std::vector<uint8_t>& values) {
    Value v;
    v.kind = Value::Kind::Uint8;
    v.dims = row(values.size());
    v.bytes = values;
    return v;
}

Value cellRow(const std::vector<Value>& cells) { return cellArray(row(cells.size()), cells); }

// The cells are listed column by column, and their number must match the product of dims.
Value cellArray(const std::vector<size_t>& dims, const std::vector<Value>& cells) {
    Value v;
    v.kind = Value::Kind::Cell;
    v.dims = dims;
    v.cells = cells;
    return v;
}

Value structure(const std::vector<std::pair<std::string, Value>>& fields) { return structRow({fields}); }

// The names come from the first element alone and the values are taken by position, so all
// elements must list the same fields in the same order. mergedRow is for elements whose fields
// differ.
Value structRow(const std::vector<std::vector<std::pair<std::string, Value>>>& elements) {
    Value v;
    v.kind = Value::Kind::Struct;
    v.dims = row(elements.size());
    if (!elements.empty()) {
        for (const auto& field : elements[0]) {
            v.fieldNames.push_back(field.first);
        }
    }
    for (const auto& e : elements) {
        std::vector<Value> values;
        for (const auto& field : e) {
            values.push_back(field.second);
        }
        v.elements.push_back(values);
    }
    return v;
}

// Returns false if the file cannot be created, the value cannot be converted or the write fails.
// Once the file has been created it is closed in each case, but a failed write does not remove it.
bool writeVariableFile(const std::string& path, const std::string& name, const Value& value, Format format) {
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, format == Format::Mat73 ? MAT_FT_MAT73 : MAT_FT_MAT5);
    if (!mat) {
        return false;
    }
    matvar_t* var = toMatvar(value);
    bool ok = var != nullptr;
    if (ok) {
        // toMatvar leaves variables unnamed, and a top-level variable needs a name. It is
        // allocated with strdup because Mat_VarFree releases it with free.
        var->name = strdup(name.c_str());
        const matio_compression compression =
            format == Format::Mat5Compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE;
        // Mat_VarWrite returns 0 on success.
        ok = Mat_VarWrite(mat, var, compression) == 0;
        Mat_VarFree(var);
    }
    Mat_Close(mat);
    return ok;
}

// The result is a MAT file with a header but no variables.
bool writeEmptyMatFile(const std::string& path) {
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    if (!mat) {
        return false;
    }
    Mat_Close(mat);
    return true;
}

bool writeModelFile(const std::string& path, const ModelContents& contents) {
    return writeVariableFile(path, contents.variableName, ModelWriter(contents).model(), contents.format);
}

std::string writeModelFileIn(const std::string& dir, const std::string& name, const ModelContents& contents) {
    const std::string path = dir + "/" + name;
    // EXPECT_TRUE does not stop the test, so the path is returned even if writing failed; the
    // failure is recorded in the running test.
    EXPECT_TRUE(writeModelFile(path, contents)) << path;
    return path;
}

// Symbol 1 expands to symbols 2, 3 and 5, or to 2 alone; 3 deforms 4, and 5 deforms 6. Symbols 2,
// 4 and 6 are terminals using filters 1, 2 and 3. The numbers inside the model count from 1 while
// the vectors count from 0, so rules[2] belongs to symbol 3. Fields not assigned here keep the
// defaults of ModelContents.
ModelContents tinyGrammar() {
    ModelContents contents;
    contents.filters = {filter(3, 2, 2, 1), filter(2, 2, 4, 2), filter(2, 2, 6, 3)};
    contents.rules.resize(6);
    contents.rules[0] = {structural(1, {2, 3, 5}, {{0, 0, 0}, {0, 0, 1}, {2, 2, 1}}, 0.0),
                     structural(2, {2}, {{0, 0, 0}}, -0.25)};
    contents.rules[2] = {deformation(3, 4, 6)};
    contents.rules[4] = {deformation(5, 6, 7)};
    contents.symbols = {symbol("N", 1, 0), symbol("T", 2, 1), symbol("N", 3, 0),
                    symbol("T", 4, 2), symbol("N", 5, 0), symbol("T", 6, 3)};
    // These counts are stored apart from the lists they describe and must be changed with them to
    // keep the model consistent.
    contents.numfilters = 3;
    contents.numsymbols = 6;
    contents.numblocks = 7;
    // The sizes follow the block labels: 3 x 2 x 32 = 192 and twice 2 x 2 x 32 = 128 for the
    // filters, 1 for each of the two structural offsets, and 4 for each set of deformation
    // weights.
    contents.blocksizes = {192, 128, 128, 1, 1, 4, 4};
    contents.regmult = {1, 1, 1, 0, 0, 1, 1};
    contents.learnmult = {1, 1, 1, 20, 20, 0.1, 0.1};
    // Gives each block one bound per parameter, so the vector lengths repeat blocksizes.
    for (double size : contents.blocksizes) {
        contents.lowerbounds.push_back(std::vector<double>(static_cast<size_t>(size), -100.0));
    }
    contents.fusage = {10, 10, 10};
    // The coefficient vectors have 3 and 1 entries, as many as the two rules of symbol 1 have
    // right-hand symbols.
    contents.bboxpred = {{{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, {0.7, 0.8, 0.9}, {1.0, 1.1, 1.2}},
                     {{-0.1}, {-0.2}, {-0.3}, {-0.4}}};
    return contents;
}

std::vector<FaultFixture> faultFixtures() {
    std::vector<FaultFixture> faults;
    // Every fault starts from a fresh tinyGrammar, so changes never add up across entries. A
    // change can edit the contents directly, use replace for a type or shape that the contents
    // cannot express, or use omit for a missing field.
    auto add = [&faults](const std::string& name, const std::string& expected,
                         const std::function<void(ModelContents&)>& change) {
        ModelContents contents = tinyGrammar();
        change(contents);
        faults.push_back({name, contents, expected});
    };

    // Fields that detection cannot do without.
    for (const char* key : {"filters", "rules", "symbols", "numfilters", "numsymbols", "start", "maxsize",
                            "interval", "sbin"}) {
        // For "start" this gives the name "missing_start" and the message "start is missing". add
        // runs the lambda at once, and the captured pointer refers to a string literal.
        add(std::string("missing_") + key, std::string(key) + " is missing",
            [key](ModelContents& s) { s.omit.insert(key); });
    }

    // Types and element counts.
    add("class_not_text", "class is not character data",
        [](ModelContents& s) { s.replace["class"] = scalar(3); });
    // 0xD800 is the first half of a UTF-16 surrogate pair, and here nothing follows it.
    add("note_bad_utf16", "note holds an invalid 16-bit character sequence",
        [](ModelContents& s) { s.replace["note"] = text16(u"a\xD800"); });
    add("thresh_not_double", "thresh is not a real double array",
        [](ModelContents& s) { s.replace["thresh"] = text("low"); });
    add("numsymbols_empty", "numsymbols holds 0 values, expected at least 1",
        [](ModelContents& s) { s.replace["numsymbols"] = empty(); });
    // 1e12 is a whole number, but it exceeds the largest 32-bit integer, 2147483647.
    add("start_too_large_for_int", "start value 1 is not a 32-bit integer",
        [](ModelContents& s) { s.start = 1e12; });
    add("interval_not_a_number", "interval value 1 is not a 32-bit integer",
        [](ModelContents& s) { s.replace["interval"] = scalar(std::nan("")); });
    add("blocksizes_value_out_of_range", "blocksizes value 2 is not a 32-bit integer",
        [](ModelContents& s) { s.blocksizes[1] = -1e300; });
    add("fusage_not_double", "fusage is not a real double array",
        [](ModelContents& s) { s.replace["fusage"] = text("x"); });
    add("learnmult_logical", "learnmult is not a real double array",
        [](ModelContents& s) { s.replace["learnmult"] = logical(true); });
    add("maxsize_one_value", "maxsize holds 1 values, expected at least 2",
        [](ModelContents& s) { s.maxsize = {3}; });
    add("maxsize_zero", "maxsize must hold two positive sizes", [](ModelContents& s) { s.maxsize = {3, 0}; });
    add("minsize_one_value", "minsize holds 1 values, expected at least 2",
        [](ModelContents& s) { s.minsize = {3}; });
    add("interval_zero", "interval must be at least 1", [](ModelContents& s) { s.interval = 0; });
    add("sbin_zero", "sbin must be at least 1", [](ModelContents& s) { s.sbin = 0; });

    // Values that size a detection, far outside what any model needs.
    add("maxsize_largest_int", "maxsize value 1 is 2147483647, outside 1..100",
        [](ModelContents& s) { s.maxsize = {2147483647.0, 2}; });
    add("maxsize_1000", "maxsize value 2 is 1000, outside 1..100",
        [](ModelContents& s) { s.maxsize = {3, 1000}; });
    add("maxsize_1e5", "maxsize value 1 is 100000, outside 1..100",
        [](ModelContents& s) { s.maxsize = {1e5, 2}; });
    add("maxsize_1e9", "maxsize value 1 is 1000000000, outside 1..100",
        [](ModelContents& s) { s.maxsize = {1e9, 1e9}; });
    // 101 is the first size past the limit of 100 and pins the boundary, which the larger values
    // around it do not.
    add("maxsize_101", "maxsize value 2 is 101, outside 1..100",
        [](ModelContents& s) { s.maxsize = {3, 101}; });
    add("minsize_1000", "minsize value 1 is 1000, outside 1..100",
        [](ModelContents& s) { s.minsize = {1000, 2}; });
    add("interval_largest_int", "interval is 2147483647, outside 1..100",
        [](ModelContents& s) { s.interval = 2147483647.0; });
    add("interval_1000", "interval is 1000, outside 1..100",
        [](ModelContents& s) { s.interval = 1000; });
    add("interval_100000", "interval is 100000, outside 1..100",
        [](ModelContents& s) { s.interval = 100000; });
    add("interval_101", "interval is 101, outside 1..100",
        [](ModelContents& s) { s.interval = 101; });
    add("sbin_largest_int", "sbin is 2147483647, outside 1..64",
        [](ModelContents& s) { s.sbin = 2147483647.0; });
    add("sbin_65", "sbin is 65, outside 1..64",
        [](ModelContents& s) { s.sbin = 65; });
    add("detwindow_1e9", "rules{1}(1).detwindow value 1 is 1000000000, outside 0..100",
        [](ModelContents& s) { s.rules[0][0].detwindow = {1e9, 2}; });
    add("detwindow_negative", "rules{3}(1).detwindow value 2 is -1, outside 0..100",
        [](ModelContents& s) { s.rules[2][0].detwindow = {0, -1}; });
    add("filter_size_1000", "filters(1).size value 1 is 1000, outside 1..100",
        [](ModelContents& s) { s.filters[0].size = {1000, 2}; });
    add("weights_101_columns", "filters(2).w dimension 2 is 101, outside 1..100",
        [](ModelContents& s) {
            // dims and w change together, so the 2 x 101 x 32 = 6464 weights still fit the extents
            // and the column count is what stands out.
            s.filters[1].dims = {2, 101, 32};
            s.filters[1].w.assign(2 * 101 * 32, 0.25);
        });
    add("anchor_far_right", "rules{1}(1).anchor{2} value 1 is 1601, outside -1600..1600",
        [](ModelContents& s) { s.rules[0][0].anchors[1] = {1601, 0, 1}; });
    add("anchor_far_above", "rules{1}(1).anchor{3} value 2 is -2147483648, outside -1600..1600",
        [](ModelContents& s) { s.rules[0][0].anchors[2] = {0, -2147483648.0, 1}; });
    add("anchor_scale_5", "rules{1}(1).anchor{2} has scale step 5, expected 0 to 4",
        [](ModelContents& s) { s.rules[0][0].anchors[1] = {0, 0, 5}; });

    // Filters.
    add("filters_not_structure", "filters is not a structure",
        [](ModelContents& s) { s.replace["filters"] = cellRow({scalar(1)}); });
    add("filters_matrix", "filters must be a row or a column of structures", [](ModelContents& s) {
        const std::vector<std::pair<std::string, Value>> f = {{"size", doubles({1, 1})}};
        Value grid = structRow({f, f, f, f});
        // structRow makes rows only, so the four elements are relabelled as 2 x 2; the element
        // count stays 4.
        grid.dims = {2, 2};
        s.replace["filters"] = grid;
    });
    add("weights_two_dims", "filters(1).w has 2 dimensions, expected 3", [](ModelContents& s) {
        s.replace["filters(1).w"] = doubles({3, 2}, std::vector<double>(6, 0.5));
    });
    add("weights_not_double", "filters(2).w is not a real double array",
        [](ModelContents& s) { s.replace["filters(2).w"] = text("abc"); });
    add("weights_31_planes", "filters(3).w has 31 feature planes, expected 32", [](ModelContents& s) {
        s.replace["filters(3).w"] = doubles({2, 2, 31}, std::vector<double>(2 * 2 * 31, 0.5));
    });
    add("weights_missing", "filters(1) has no weights w", [](ModelContents& s) {
        // With three filters, mergedRow would write an empty w for the first one, because the
        // others have that field. Keeping a single filter makes the field disappear, and
        // numfilters is lowered to match.
        s.filters.resize(1);
        s.numfilters = 1;
        s.omit.insert("filters(1).w");
    });
    add("size_one_value", "filters(2).size holds 1 values, expected at least 2",
        [](ModelContents& s) { s.filters[1].size = {2}; });
    add("size_zero", "filters(2).size must hold two positive sizes", [](ModelContents& s) {
        s.filters[1].size = {0, 2};
    });
    add("flip_not_logical", "filters(1).flip is not a logical value",
        [](ModelContents& s) { s.replace["filters(1).flip"] = text("no"); });
    add("filter_symbol_out_of_range", "filters(3).symbol is 7, outside 1..6",
        [](ModelContents& s) { s.filters[2].symbol = 7; });
    add("numfilters_disagrees", "numfilters is 4 but filters holds 3",
        [](ModelContents& s) { s.numfilters = 4; });

    // Symbols.
    add("symbols_not_structure", "symbols is not a structure",
        [](ModelContents& s) { s.replace["symbols"] = scalar(6); });
    add("numsymbols_disagrees", "numsymbols is 5 but symbols holds 6",
        [](ModelContents& s) { s.numsymbols = 5; });
    add("symbol_type_unknown", "symbols(4).type must be 'T' or 'N'",
        [](ModelContents& s) { s.symbols[3].type = "X"; });
    add("symbol_index_not_own", "symbols(2).i is 3, expected its own index 2",
        [](ModelContents& s) { s.symbols[1].i = 3; });
    // Clearing hasFilter makes the writer store an empty array; the field itself stays in the
    // structure.
    add("terminal_without_filter", "symbols(4).filter is missing for a terminal symbol",
        [](ModelContents& s) { s.symbols[3].hasFilter = false; });
    add("terminal_filter_out_of_range", "symbols(6).filter is 4, outside 1..3",
        [](ModelContents& s) { s.symbols[5].filter = 4; });

    // Rules.
    add("rules_not_cell", "rules is not a cell array", [](ModelContents& s) { s.replace["rules"] = scalar(1); });
    add("rules_cell_matrix", "rules must be a row or a column of cells", [](ModelContents& s) {
        // 2 x 3 still gives six cells, one for each symbol, so the shape is the one thing wrong
        // with the count.
        s.replace["rules"] = cellArray({2, 3}, std::vector<Value>(6, empty()));
    });
    // The removed last cell belongs to terminal symbol 6 and holds no rules, so no rule is lost.
    add("rules_fewer_than_symbols", "rules holds 5 cells for 6 symbols",
        [](ModelContents& s) { s.rules.pop_back(); });
    add("rules_cell_not_structure", "rules{2} is not a structure",
        [](ModelContents& s) { s.replace["rules{2}"] = scalar(1); });
    add("rule_lhs_elsewhere", "rules{3}(1).lhs is 5, expected 3",
        [](ModelContents& s) { s.rules[2][0].lhs = 5; });
    add("rule_position_wrong", "rules{1}(2).i is 1, expected 2", [](ModelContents& s) { s.rules[0][1].i = 1; });
    add("rhs_out_of_range", "rules{1}(1).rhs value 3 is 9, outside 1..6",
        [](ModelContents& s) { s.rules[0][0].rhs[2] = 9; });
    add("rhs_zero", "rules{1}(1).rhs value 1 is 0, outside 1..6",
        [](ModelContents& s) { s.rules[0][0].rhs[0] = 0; });
    add("rhs_missing", "rules{5}(1) has no right-hand side rhs",
        [](ModelContents& s) { s.omit.insert("rules{5}(1).rhs"); });
    add("deformation_two_rhs", "rules{3}(1).rhs of a deformation rule must hold one symbol",
        [](ModelContents& s) {
            s.rules[2][0].rhs = {4, 6};
        });
    // The rule is still alone in its cell, so the writer gives it a def and no anchor despite its
    // new type.
    add("single_structural_rule", "rules{3}(1) is the only rule of its symbol",
        [](ModelContents& s) { s.rules[2][0].type = "S"; });
    add("several_deformation_rules", "rules{1}(2) is one of several rules of its symbol",
        [](ModelContents& s) { s.rules[0][1].type = "D"; });
    // rules{3} holds one rule, so omitting def removes the field instead of leaving an empty
    // value.
    add("deformation_without_def", "rules{3}(1) is a deformation rule without def",
        [](ModelContents& s) { s.omit.insert("rules{3}(1).def"); });
    add("def_w_three_values", "rules{5}(1).def.w holds 3 values, expected at least 4", [](ModelContents& s) {
        s.rules[4][0].defW = {0.1, 0.2, 0.3};
    });
    add("def_not_structure", "rules{3}(1).def is not a structure", [](ModelContents& s) {
        s.replace["rules{3}(1).def"] = doubles({1, 0, 1, 0});
    });
    add("offset_not_structure", "rules{1}(1).offset is not a structure",
        [](ModelContents& s) { s.replace["rules{1}(1).offset"] = scalar(0); });
    // The other rule in rules{1} still has an anchor, so the merged row holds an empty double
    // here. That is why the message speaks of a wrong type and not of a missing field.
    add("structural_without_anchor", "rules{1}(2).anchor is not a cell array",
        [](ModelContents& s) { s.omit.insert("rules{1}(2).anchor"); });
    add("anchor_count_disagrees", "rules{1}(1).anchor holds 2 anchors for 3 right-hand symbols",
        [](ModelContents& s) { s.rules[0][0].anchors.pop_back(); });
    add("anchor_two_values", "rules{1}(1).anchor{2} holds 2 values, expected at least 3", [](ModelContents& s) {
        s.rules[0][0].anchors[1] = {0, 0};
    });
    add("anchor_negative_scale", "rules{1}(1).anchor{3} has scale step -1", [](ModelContents& s) {
        s.rules[0][0].anchors[2] = {2, 2, -1};
    });
    add("anchor_huge_scale", "rules{1}(1).anchor{2} has scale step 31", [](ModelContents& s) {
        s.rules[0][0].anchors[1] = {0, 0, 31};
    });
    add("detwindow_one_value", "rules{3}(1).detwindow holds 1 values, expected at least 2",
        [](ModelContents& s) { s.rules[2][0].detwindow = {1}; });
    add("start_detwindow_zero", "rules{1}(2).detwindow must hold two positive sizes", [](ModelContents& s) {
        s.rules[0][1].detwindow = {0, 2};
    });

    // The grammar as a whole.
    add("start_zero", "start is 0, outside 1..6", [](ModelContents& s) { s.start = 0; });
    // The value fits a 32-bit integer, but subtracting 1 to get a zero-based index would overflow.
    add("start_most_negative", "start is not a 1-based index", [](ModelContents& s) { s.start = -2147483648.0; });
    add("rhs_most_negative", "rules{1}(1).rhs is not a 1-based index",
        [](ModelContents& s) { s.rules[0][0].rhs[1] = -2147483648.0; });
    add("start_beyond_symbols", "start is 7, outside 1..6", [](ModelContents& s) { s.start = 7; });
    add("start_terminal", "start must be a non-terminal symbol", [](ModelContents& s) { s.start = 2; });
    add("start_without_rules", "rules{1} is empty, but non-terminal symbol 1 is reachable from start",
        [](ModelContents& s) { s.rules[0].clear(); });
    // Symbol 5 is reached through the first rule of symbol 1, whose right-hand side is 2, 3, 5.
    add("reachable_part_without_rules", "rules{5} is empty, but non-terminal symbol 5 is reachable",
        [](ModelContents& s) { s.rules[4].clear(); });

    // Tables that detection does not use still have to be readable.
    add("lowerbound_not_double", "lowerbounds{2} is not a real double array",
        [](ModelContents& s) { s.replace["lowerbounds{2}"] = text("x"); });
    // x1 drops to two coefficients while y1, x2 and y2 keep three.
    add("bboxpred_lengths_differ", "bboxpred{1} has coefficient vectors of different lengths",
        [](ModelContents& s) { s.bboxpred[0].x1.pop_back(); });
    add("bboxpred_without_y2", "bboxpred{2} has no y2",
        [](ModelContents& s) { s.omit.insert("bboxpred{2}.y2"); });
    add("bboxpred_not_structure", "bboxpred{1} is not a structure", [](ModelContents& s) {
        s.replace["bboxpred{1}"] = doubles({1, 2});
    });

    // Values that are not finite, or that become infinite as floats, in
    // every float field.
    const double nan = std::nan("");
    // HUGE_VAL is positive infinity with IEEE 754 doubles.
    const double inf = HUGE_VAL;
    // The last weight is the one changed, so a scan that stops early would not find it.
    add("weight_nan", "filters(3).w holds a value that is not finite",
        [nan](ModelContents& s) { s.filters[2].w.back() = nan; });
    add("weight_infinite", "filters(1).w holds a value that is not finite",
        [inf](ModelContents& s) { s.filters[0].w[5] = -inf; });
    // 1e39 is finite as a double, but the largest float is about 3.4e38.
    add("weight_beyond_float", "filters(2).w holds a value beyond the range of single precision",
        [](ModelContents& s) { s.filters[1].w[0] = 1e39; });
    add("def_w_nan", "rules{3}(1).def.w holds a value that is not finite",
        [nan](ModelContents& s) { s.rules[2][0].defW[2] = nan; });
    add("def_w_infinite", "rules{5}(1).def.w holds a value that is not finite",
        [inf](ModelContents& s) { s.rules[4][0].defW[0] = inf; });
    add("offset_nan", "rules{1}(2).offset.w holds a value that is not finite",
        [nan](ModelContents& s) { s.rules[0][1].offsetW = nan; });
    add("offset_infinite", "rules{3}(1).offset.w holds a value that is not finite",
        [inf](ModelContents& s) { s.rules[2][0].offsetW = -inf; });
    add("thresh_nan", "thresh holds a value that is not finite", [nan](ModelContents& s) { s.thresh = nan; });
    add("thresh_infinite", "thresh holds a value that is not finite", [inf](ModelContents& s) { s.thresh = inf; });
    add("thresh_beyond_float", "thresh holds a value beyond the range of single precision",
        [](ModelContents& s) { s.thresh = -1e300; });
    add("lowerbound_nan", "lowerbounds{2} holds a value that is not finite",
        [nan](ModelContents& s) { s.lowerbounds[1][0] = nan; });
    add("learnmult_infinite", "learnmult holds a value that is not finite",
        [inf](ModelContents& s) { s.learnmult[3] = inf; });
    add("bboxpred_nan", "bboxpred{2}.y1 holds a value that is not finite",
        [nan](ModelContents& s) { s.bboxpred[1].y1[0] = nan; });
    return faults;
}

// Standard output of body is collected in full, while standard error still goes where the parent's
// goes. If the pipe or the fork fails, or a signal ends the child, exited and status keep their
// initial values.
ChildResult runInChild(const std::function<void()>& body) {
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) {
        return result;
    }
    // Text still buffered at the fork would be copied into the child, which would then write it a
    // second time, into the pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // From here on, standard output is the pipe; the original descriptor is no longer needed
        // and is closed next.
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        body();
        // _exit does not flush stdio buffers, so this must come first. _exit also keeps the child
        // from running the exit handlers and static destructors inherited from the test program.
        std::fflush(stdout);
        _exit(0);
    }
    // The parent has to give up its write end, because read reports end of file only when no
    // process holds one open.
    close(out[1]);
    char buffer[4096];
    ssize_t n = 0;
    // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both processes.
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // After a failed fork pid is -1; the loop above has then met end of file at once, and the wait
    // is skipped.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace matfixture
