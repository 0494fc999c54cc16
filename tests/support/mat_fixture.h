// Writes small MAT model files through matio's write API, so that tests make
// their own model files instead of keeping binary fixtures.
//
// Two layers:
//   - Value: any MATLAB value (double array, character row, logical, cell
//     array, structure array), and writeVariableFile() to store one value as
//     the only variable of a MAT file.
//   - ModelContents: a model as the reader expects it, every field in MATLAB's
//     terms (1-based indices, the file's interval), and writeModelFile().
//     ModelContents::replace and ModelContents::omit change or drop any single value
//     by its MATLAB address, the same address the reader names in its error
//     messages:
//       "interval", "filters(2).w", "rules{1}(2).anchor{3}",
//       "rules{3}(1).def.w", "symbols(4).filter", "bboxpred{1}.y2".
//     That gives each fault kind its own fixture in one line.
//
// Writing an end-to-end test model (one root filter and two deformable
// parts, to run on a small image):
//
//   matfixture::ModelContents contents = matfixture::tinyGrammar();
//   contents.filters[0].w = ...;               // root weights, R x K x 32, column-major
//   contents.rules[0][0].anchors[1] = {2, 0, 1}; // where part A sits (x, y, scale step)
//   contents.thresh = -0.25;
//   ASSERT_TRUE(matfixture::writeModelFile(dir + "/tiny.mat", contents));
//   Drovan detector(dir + "/tiny.mat");
//
// tinyGrammar() documents the symbols and filters it creates.
#ifndef DROVAN_TESTS_MAT_FIXTURE_H
#define DROVAN_TESTS_MAT_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace matfixture {

// One MATLAB value. Arrays are column-major, dims as MATLAB shows them.
struct Value {
    enum class Kind { Double, Text, Text16, Uint8, Logical, Cell, Struct };
    Kind kind = Kind::Double;
    std::vector<size_t> dims;
    std::vector<double> numbers;               // Double
    std::string text;                          // Text: 8-bit characters, written as UTF-8
    std::u16string text16;                     // Text16: 16-bit MATLAB characters
    std::vector<uint8_t> bytes;                // Uint8 (numeric) and Logical
    std::vector<Value> cells;                  // Cell, one per element
    std::vector<std::string> fieldNames;       // Struct
    std::vector<std::vector<Value>> elements;  // Struct: per element, one value per field name
};

// A 1 x n row of doubles.
Value doubles(const std::vector<double>& values);
// An array of the given dims; values.size() must be their product.
Value doubles(const std::vector<size_t>& dims, const std::vector<double>& values);
Value scalar(double value);
// MATLAB's [] (a 0 x 0 double).
Value empty();
Value text(const std::string& characters);
Value text16(const std::u16string& characters);
Value logical(bool value);
// A 1 x n uint8 numeric array.
Value uint8s(const std::vector<uint8_t>& values);
// A 1 x n cell array.
Value cellRow(const std::vector<Value>& cells);
// A cell array of the given dims.
Value cellArray(const std::vector<size_t>& dims, const std::vector<Value>& cells);
// A 1 x 1 structure with the fields in the given order.
Value structure(const std::vector<std::pair<std::string, Value>>& fields);
// A 1 x n structure array; every element lists the same field names in the
// same order.
Value structRow(const std::vector<std::vector<std::pair<std::string, Value>>>& elements);

// The MAT file formats the fixtures can be written in.
enum class Format {
    Mat5,            // MATLAB 5, uncompressed
    Mat5Compressed,  // MATLAB 5 with the variable zlib-compressed, as MATLAB saves it
    Mat73,           // MATLAB 7.3, HDF5-based
};

// Writes value as the only variable, named name, of a new MAT file.
// ensures: true when the file was written.
bool writeVariableFile(const std::string& path, const std::string& name, const Value& value,
                       Format format = Format::Mat5);

// ensures: a valid MAT file that holds no variable.
bool writeEmptyMatFile(const std::string& path);

struct FilterContents {
    std::vector<size_t> dims;  // rows, columns, feature planes
    std::vector<double> w;     // column-major, the product of dims values
    std::vector<double> size;  // {height, width} in cells
    double symbol = 0;         // terminal symbol of the filter, 1-based
    double blocklabel = 1;
    std::string symmetric = "M";
    bool flip = false;
};

struct RuleContents {
    std::string type = "D";               // "S" structural, "D" deformation
    double lhs = 0;                       // 1-based
    std::vector<double> rhs;              // 1-based
    std::vector<double> detwindow{0, 0};  // {height, width}; start rules need it
    double i = 0;                         // position in its symbol's list, 1-based
    double offsetW = 0;
    double offsetBlocklabel = 1;
    // Deformation rules (the only rule of their symbol) write def; the rules
    // of a symbol with several rules write anchor instead.
    std::vector<double> defW{0.01, 0, 0.01, 0};
    double defBlocklabel = 1;
    bool defFlip = false;
    std::string defSymmetric = "M";
    std::vector<std::vector<double>> anchors;  // one {x, y, scale step} per rhs symbol
};

struct SymbolContents {
    std::string type = "N";  // "T" terminal, "N" non-terminal
    double i = 0;            // 1-based, its own index
    bool hasFilter = false;  // non-terminals write an empty filter
    double filter = 0;       // terminals: 1-based filter number
};

struct BoxPredictorContents {
    std::vector<double> x1, y1, x2, y2;
};

struct ModelContents {
    Format format = Format::Mat5;
    std::string variableName = "model";
    std::string className = "fixture";
    std::string year = "2007";
    std::string note = "tiny";
    std::vector<FilterContents> filters;
    std::vector<std::vector<RuleContents>> rules;  // one list per symbol; empty lists write []
    std::vector<SymbolContents> symbols;
    double numfilters = 0;
    double numblocks = 0;
    double numsymbols = 0;
    std::vector<double> blocksizes;
    double start = 1;                   // 1-based
    std::vector<double> maxsize{3, 2};  // {height, width}
    std::vector<double> minsize{3, 2};
    double interval = 10;  // as in the file: levels per octave
    double sbin = 8;
    double thresh = -0.5;
    std::vector<double> regmult;
    std::vector<double> learnmult;
    std::vector<std::vector<double>> lowerbounds;
    std::vector<double> fusage;
    std::vector<BoxPredictorContents> bboxpred;  // written as a column of cells

    // Values written in place of the ones above, by MATLAB address.
    std::map<std::string, Value> replace;
    // Addresses of fields left out of their structure. In a structure array
    // the field goes only when every element omits it; elements that omit
    // it while others keep it get []. An omitted cell is written as [].
    std::set<std::string> omit;
};

// A valid grammar of six symbols and three filters:
//   symbol 1 'N' start, two structural rules (components):
//        component 1 = root + part A + part B, detwindow {3, 2},
//          anchors {0,0,0}, {0,0,1}, {2,2,1} (parts one octave finer);
//        component 2 = root alone, detwindow {3, 2}, offset -0.25;
//   symbol 2 'T' root, filter 1 (3 x 2 x 32);
//   symbol 3 'N' part A, one deformation rule on symbol 4;
//   symbol 4 'T' part A, filter 2 (2 x 2 x 32);
//   symbol 5 'N' part B, one deformation rule on symbol 6;
//   symbol 6 'T' part B, filter 3 (2 x 2 x 32).
// Weights are fixed, varied, and not all exactly representable as floats.
// maxsize and minsize {3, 2}, interval 10, sbin 8, thresh -0.5, and filled
// block tables, lower bounds, filter usage and one box predictor per
// component.
ModelContents tinyGrammar();

// ensures: true when the model file was written.
bool writeModelFile(const std::string& path, const ModelContents& contents);

// Writes contents as the model file dir/name; the running test fails when it
// cannot be written.
// ensures: the file's path.
std::string writeModelFileIn(const std::string& dir, const std::string& name, const ModelContents& contents);

// One defective model file, and what the refusal must name.
struct FaultFixture {
    std::string name;  // identifier-like, used as a file and test name
    ModelContents contents;
    std::string expected;  // part of the reader's message
};

// A defective variant of tinyGrammar() for every kind of fault the reader
// refuses.
std::vector<FaultFixture> faultFixtures();

// Loading a bad model file ends the process, so tests load in a child.
struct ChildResult {
    bool exited = false;  // ended through exit, not a signal
    int status = -1;      // its exit status
    std::string output;   // everything it wrote to standard output
};

// Runs body in a forked child whose standard output is captured; the child
// exits with status 0 when body returns.
ChildResult runInChild(const std::function<void()>& body);

}  // namespace matfixture

#endif
