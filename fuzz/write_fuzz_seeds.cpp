// Writes the starting corpora of the fuzz targets into three folders of
// SEEDS:
//   - fixtures: the test fixtures, in the MATLAB 5 format: the tiny grammar,
//     one file per fault kind the reader refuses, a file without variables
//     and one whose variable is no structure;
//   - hdf5: the same files saved again by matio in the HDF5-based MAT
//     format: the tiny grammar and the fault fixtures when the detector
//     reads that format, otherwise the tiny grammar and the file whose
//     variable is no structure, which take the path that refuses it;
//   - components (when MODELS is given): for every model file in MODELS, a
//     model of its first component. The start symbol keeps that
//     component's rule (and, since a symbol's only rule must be a
//     deformation rule, the same rule with its root filter alone), and only
//     the symbols, filters and blocks they reach remain, renumbered, without
//     the lower bounds of the blocks. Real weights and sizes at a fifth of a
//     real model's bytes; each is checked to load.
//
//   write_fuzz_seeds SEEDS [MODELS]
#include "support/mat_fixture.h"

#include <drovan/detector.hpp>

#include <matio.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using matfixture::Value;

// A folder of seed files that counts what was written and reports what
// could not be.
class SeedFolder {
public:
    explicit SeedFolder(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir); }

    std::string path(const std::string& name) const { return (dir_ / (name + ".mat")).string(); }

    void record(const std::string& name, bool written) {
        if (written) {
            ++written_;
        } else {
            ++failed_;
            std::fprintf(stderr, "seed %s was not written\n", path(name).c_str());
        }
    }

    // ensures: true when every seed was written.
    bool report() const {
        std::printf("%d seed files written to %s\n", written_, dir_.c_str());
        return failed_ == 0;
    }

private:
    std::filesystem::path dir_;
    int written_ = 0;
    int failed_ = 0;
};

// ---------------------------------------------------------------------------
// The fixtures
// ---------------------------------------------------------------------------

// The first variable of the MAT file at path, or null; the caller frees it.
matvar_t* readFirstVariable(const std::string& path) {
    mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    if (!mat) {
        return nullptr;
    }
    matvar_t* var = Mat_VarReadNext(mat);
    Mat_Close(mat);
    return var;
}

// Writes the variable of the MAT file at from into a new HDF5-based MAT file
// at to. ensures: true when it was written.
bool copyAsHdf5(const std::string& from, const std::string& to) {
    matvar_t* var = readFirstVariable(from);
    if (!var) {
        return false;
    }
    mat_t* mat = Mat_CreateVer(to.c_str(), nullptr, MAT_FT_MAT73);
    const bool written = mat && Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE) == 0;
    if (mat) {
        Mat_Close(mat);
    }
    Mat_VarFree(var);
    return written;
}

bool isAccepted(const std::string& path) {
    try {
        drovan::Detector detector(path);
        return true;
    } catch (const drovan::Error&) {
        return false;
    }
}

bool writeFixtures(const std::filesystem::path& seeds) {
    SeedFolder mat5(seeds / "fixtures");
    std::vector<std::string> faults;
    mat5.record("tiny_grammar", matfixture::writeModelFile(mat5.path("tiny_grammar"), matfixture::tinyGrammar()));
    for (const matfixture::FaultFixture& fault : matfixture::faultFixtures()) {
        mat5.record(fault.name, matfixture::writeModelFile(mat5.path(fault.name), fault.contents));
        faults.push_back(fault.name);
    }
    mat5.record("no_variables", matfixture::writeEmptyMatFile(mat5.path("no_variables")));
    mat5.record("not_a_structure", matfixture::writeVariableFile(mat5.path("not_a_structure"), "model",
                                                                 matfixture::doubles({1, 2, 3})));

    SeedFolder hdf5(seeds / "hdf5");
    auto copy = [&](const std::string& name) {
        hdf5.record(name, copyAsHdf5(mat5.path(name), hdf5.path(name)));
    };
    copy("tiny_grammar");
    if (isAccepted(hdf5.path("tiny_grammar"))) {
        std::for_each(faults.begin(), faults.end(), copy);
    } else {
        copy("not_a_structure");
    }
    const bool fixturesWritten = mat5.report();
    return hdf5.report() && fixturesWritten;
}

// ---------------------------------------------------------------------------
// MAT values as fixture values
// ---------------------------------------------------------------------------

size_t elementCount(const matvar_t* v) {
    size_t n = v->rank > 0 ? 1 : 0;
    for (int d = 0; d < v->rank; ++d) {
        n *= v->dims[d];
    }
    return n;
}

Value valueOf(matvar_t* v) {
    Value value;
    value.dims.assign(v->dims, v->dims + v->rank);
    const size_t n = elementCount(v);
    switch (v->class_type) {
        case MAT_C_EMPTY:
            return matfixture::empty();
        case MAT_C_DOUBLE: {
            const double* numbers = static_cast<const double*>(v->data);
            value.numbers.assign(numbers, numbers + (numbers ? n : 0));
            return value;
        }
        case MAT_C_CHAR:
            if (v->data_type == MAT_T_UINT16 || v->data_type == MAT_T_UTF16) {
                value.kind = Value::Kind::Text16;
                const char16_t* text = static_cast<const char16_t*>(v->data);
                value.text16.assign(text, text + (text ? n : 0));
            } else {
                value.kind = Value::Kind::Text;
                value.text.assign(static_cast<const char*>(v->data), v->data ? v->nbytes : 0);
            }
            return value;
        case MAT_C_UINT8: {
            value.kind = v->isLogical ? Value::Kind::Logical : Value::Kind::Uint8;
            const uint8_t* bytes = static_cast<const uint8_t*>(v->data);
            value.bytes.assign(bytes, bytes + (bytes ? n : 0));
            return value;
        }
        case MAT_C_CELL:
            value.kind = Value::Kind::Cell;
            for (size_t k = 0; k < n; ++k) {
                value.cells.push_back(valueOf(Mat_VarGetCell(v, static_cast<int>(k))));
            }
            return value;
        case MAT_C_STRUCT: {
            value.kind = Value::Kind::Struct;
            const unsigned fields = Mat_VarGetNumberOfFields(v);
            char* const* names = Mat_VarGetStructFieldnames(v);
            value.fieldNames.assign(names, names + fields);
            for (size_t e = 0; e < n; ++e) {
                std::vector<Value> element;
                for (unsigned f = 0; f < fields; ++f) {
                    element.push_back(valueOf(Mat_VarGetStructFieldByIndex(v, f, e)));
                }
                value.elements.push_back(element);
            }
            return value;
        }
        default:
            throw std::runtime_error("holds a value of a type that models do not use");
    }
}

Value readModelValue(const std::string& path) {
    matvar_t* var = readFirstVariable(path);
    if (!var) {
        throw std::runtime_error("cannot be read");
    }
    try {
        Value model = valueOf(var);
        Mat_VarFree(var);
        return model;
    } catch (...) {
        Mat_VarFree(var);
        throw;
    }
}

// ---------------------------------------------------------------------------
// One component of a model
// ---------------------------------------------------------------------------

Value& field(Value& s, const std::string& name, size_t element = 0) {
    const auto at = std::find(s.fieldNames.begin(), s.fieldNames.end(), name);
    if (s.kind != Value::Kind::Struct || at == s.fieldNames.end() || element >= s.elements.size()) {
        throw std::runtime_error("has no field " + name);
    }
    return s.elements[element][static_cast<size_t>(at - s.fieldNames.begin())];
}

bool hasField(const Value& s, const std::string& name) {
    return std::find(s.fieldNames.begin(), s.fieldNames.end(), name) != s.fieldNames.end();
}

void removeField(Value& s, const std::string& name) {
    const auto at = std::find(s.fieldNames.begin(), s.fieldNames.end(), name);
    if (at == s.fieldNames.end()) {
        return;
    }
    const auto k = at - s.fieldNames.begin();
    s.fieldNames.erase(at);
    for (std::vector<Value>& element : s.elements) {
        element.erase(element.begin() + k);
    }
}

int number(const Value& v) {
    if (v.kind != Value::Kind::Double || v.numbers.empty()) {
        throw std::runtime_error("has an index that is not a number");
    }
    return static_cast<int>(v.numbers[0]);
}

// The 1-based numbers of what a component keeps; each gets its rank among
// them as its new number.
class Renumbering {
public:
    bool keep(int old) { return kept_.insert(old).second; }
    const std::set<int>& kept() const { return kept_; }
    double operator()(int old) const {
        return static_cast<double>(std::distance(kept_.begin(), kept_.find(old)) + 1);
    }
    void renumber(Value& index) const {
        for (double& n : index.numbers) {
            n = (*this)(static_cast<int>(n));
        }
    }

private:
    std::set<int> kept_;
};

// The elements of a row of numbers, of structures or of cells that the
// renumbering keeps, in its order.
Value keptEntries(const Value& list, const Renumbering& numbers) {
    Value kept = list;
    kept.numbers.clear();
    kept.cells.clear();
    kept.elements.clear();
    for (int old : numbers.kept()) {
        const size_t k = static_cast<size_t>(old - 1);
        if (list.kind == Value::Kind::Double) {
            kept.numbers.push_back(list.numbers.at(k));
        } else if (list.kind == Value::Kind::Cell) {
            kept.cells.push_back(list.cells.at(k));
        } else {
            kept.elements.push_back(list.elements.at(k));
        }
    }
    // Rows stay rows and columns stay columns.
    const size_t count = numbers.kept().size();
    for (size_t& d : kept.dims) {
        d = d == 1 ? 1 : count;
    }
    return kept;
}

class ComponentModel {
public:
    // requires: component < the number of rules of model's start symbol.
    ComponentModel(Value model, size_t component) : model_(std::move(model)), component_(component) {
        start_ = number(field(model_, "start"));
        keepComponentRules();
        reachSymbols();
        reachFiltersAndBlocks();
    }

    Value build() const {
        Value out = model_;
        Value& rules = field(out, "rules");
        rules = keptEntries(rules, symbols_);
        for (Value& list : rules.cells) {
            renumberRules(list);
        }

        Value& symbols = field(out, "symbols");
        symbols = keptEntries(symbols, symbols_);
        for (size_t s = 0; s < symbols.elements.size(); ++s) {
            field(symbols, "i", s) = matfixture::scalar(static_cast<double>(s + 1));
            filters_.renumber(field(symbols, "filter", s));
        }

        Value& filters = field(out, "filters");
        filters = keptEntries(filters, filters_);
        for (size_t f = 0; f < filters.elements.size(); ++f) {
            symbols_.renumber(field(filters, "symbol", f));
            blocks_.renumber(field(filters, "blocklabel", f));
        }

        field(out, "start") = matfixture::scalar(symbols_(start_));
        field(out, "numsymbols") = matfixture::scalar(static_cast<double>(symbols_.kept().size()));
        field(out, "numfilters") = matfixture::scalar(static_cast<double>(filters_.kept().size()));
        field(out, "numblocks") = matfixture::scalar(static_cast<double>(blocks_.kept().size()));
        for (const char* table : {"blocksizes", "regmult", "learnmult"}) {
            field(out, table) = keptEntries(field(out, table), blocks_);
        }
        // As many bounds as weights, and detection never reads them: the
        // fixtures cover reading them.
        removeField(out, "lowerbounds");
        field(out, "fusage") = keptEntries(field(out, "fusage"), filters_);
        Renumbering component;
        component.keep(static_cast<int>(component_ + 1));
        field(out, "bboxpred") = keptEntries(field(out, "bboxpred"), component);
        return out;
    }

private:
    Value& rulesOf(int symbol) { return field(model_, "rules").cells.at(static_cast<size_t>(symbol - 1)); }

    // The only rule of a symbol must be a deformation rule, so the start
    // symbol keeps the component's rule and a copy of it that places the
    // first right-hand symbol, the root filter, alone.
    void keepComponentRules() {
        Value& rules = rulesOf(start_);
        rules.elements = {rules.elements.at(component_), rules.elements.at(component_)};
        rules.dims = {1, 2};
        field(rules, "i", 0) = matfixture::scalar(1);
        field(rules, "i", 1) = matfixture::scalar(2);
        Value& rhs = field(rules, "rhs", 1);
        rhs.numbers.resize(1);
        rhs.dims = {1, 1};
        Value& anchors = field(rules, "anchor", 1);
        anchors.cells.resize(1);
        anchors.dims = {1, 1};
    }

    void reachSymbols() {
        std::vector<int> pending{start_};
        while (!pending.empty()) {
            const int symbol = pending.back();
            pending.pop_back();
            Value& rules = rulesOf(symbol);
            if (!symbols_.keep(symbol) || rules.kind != Value::Kind::Struct) {
                continue;
            }
            for (size_t r = 0; r < rules.elements.size(); ++r) {
                for (double child : field(rules, "rhs", r).numbers) {
                    pending.push_back(static_cast<int>(child));
                }
            }
        }
    }

    void reachFiltersAndBlocks() {
        Value& symbols = field(model_, "symbols");
        Value& filters = field(model_, "filters");
        for (int s : symbols_.kept()) {
            const Value& filter = field(symbols, "filter", static_cast<size_t>(s - 1));
            if (!filter.numbers.empty()) {
                filters_.keep(number(filter));
                blocks_.keep(number(field(filters, "blocklabel", static_cast<size_t>(number(filter) - 1))));
            }
            Value& rules = rulesOf(s);
            for (size_t r = 0; rules.kind == Value::Kind::Struct && r < rules.elements.size(); ++r) {
                blocks_.keep(number(field(field(rules, "offset", r), "blocklabel")));
                if (hasField(rules, "def") && field(rules, "def", r).kind == Value::Kind::Struct) {
                    blocks_.keep(number(field(field(rules, "def", r), "blocklabel")));
                }
            }
        }
    }

    // The indices in a kept symbol's rules in the new numbering.
    void renumberRules(Value& list) const {
        for (size_t r = 0; list.kind == Value::Kind::Struct && r < list.elements.size(); ++r) {
            symbols_.renumber(field(list, "lhs", r));
            symbols_.renumber(field(list, "rhs", r));
            blocks_.renumber(field(field(list, "offset", r), "blocklabel"));
            if (hasField(list, "def") && field(list, "def", r).kind == Value::Kind::Struct) {
                blocks_.renumber(field(field(list, "def", r), "blocklabel"));
            }
        }
    }

    Value model_;
    size_t component_;
    int start_ = 0;
    Renumbering symbols_;
    Renumbering filters_;
    Renumbering blocks_;
};

// Writes a model of the first component of the model file at path.
void writeComponentModel(const std::filesystem::path& path, SeedFolder& folder) {
    const std::string name = path.stem().string() + "_component1";
    try {
        const Value component = ComponentModel(readModelValue(path.string()), 0).build();
        if (!matfixture::writeVariableFile(folder.path(name), "model", component)) {
            throw std::runtime_error("cannot be written");
        }
        drovan::Detector check(folder.path(name));
        folder.record(name, true);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
        folder.record(name, false);
    }
}

bool writeComponentModels(const std::filesystem::path& seeds, const std::filesystem::path& models) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(models)) {
        if (entry.path().extension() == ".mat") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    SeedFolder folder(seeds / "components");
    for (const std::filesystem::path& file : files) {
        writeComponentModel(file, folder);
    }
    return folder.report();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s SEEDS [MODELS]\n", argv[0]);
        return 2;
    }
    bool written = writeFixtures(argv[1]);
    if (argc == 3) {
        written = writeComponentModels(argv[1], argv[2]) && written;
    }
    return written ? 0 : 1;
}
