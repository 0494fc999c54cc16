/*
 * Converts between ModelRecord, whose optional vectors tell whether an entry was present, and
 * Model, which says the same with null pointers and separate counts. readModelFile reads a record
 * and hands it to toLegacyModel, which resets the model and fills it through toTable with one
 * converter per entry type; fromLegacyModel goes back over the same fields through fromTable. The
 * array and table helpers keep absent apart from empty: null with count -1 against a non-null
 * array with count 0. Array and matrix contents are copied, so neither side points into the other.
 */
#include "facade/legacy/record_conversion.h"

#include <opencv2/core/core_c.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace drovan {

namespace {

// ---------------------------------------------------------------------------
// Record to Model
// ---------------------------------------------------------------------------

// The count of an array as drovan.h's Model holds it: -1 when the array is
// absent. Arrays that the reader fills always fit this count.
template <typename T>
int32_t legacyCount(const std::optional<std::vector<T>>& array) {
    return array ? entryCount(array) : -1;
}

// A new[] array of at least atLeast elements holding values, the rest zero.
template <typename T>
T* newArray(const std::vector<T>& values, size_t atLeast = 0) {
    // The parentheses zero the array before the copy: two values with atLeast 4 give {v0, v1, 0,
    // 0}. Empty input still gives a non-null array of length 0, which is what marks it as present.
    T* array = new T[std::max(values.size(), atLeast)]();
    std::copy(values.begin(), values.end(), array);
    return array;
}

// A present array with its count, or null and -1.
template <typename T>
void toArray(const FileArray<T>& values, T** array, int32_t* count) {
    *array = values ? newArray(*values) : nullptr;
    *count = legacyCount(values);
}

// The pairs without a count: readers of the Model take their two values.
int32_t* toPair(const FileArray<int32_t>& pair) {
    if (!pair) {
        return nullptr;
    }
    // Zeroed first so that a short entry is padded: {7} becomes {7, 0}. Values after the second
    // are dropped, since no count would tell a reader about them.
    int32_t* array = new int32_t[2]();
    std::copy_n(pair->begin(), std::min<size_t>(pair->size(), 2), array);
    return array;
}

// Builds a matrix indexed (row, column, plane). The steps are byte strides added to a byte
// pointer: for 6 x 5 x 32 doubles they are 1280, 256 and 8, so element (1, 2, 3) lies at 1280 +
// 512 + 24 = 1816 bytes. The caller owns the result, which Model::release later frees.
CvMatND* toWeights(const Array3& w) {
    CvMatND* matrix = cvCreateMatND(3, w.dims.data(), CV_64FC1);
    for (int p = 0; p < w.dims[2]; ++p) {
        for (int c = 0; c < w.dims[1]; ++c) {
            for (int r = 0; r < w.dims[0]; ++r) {
                *reinterpret_cast<double*>(matrix->data.ptr + static_cast<size_t>(r) * matrix->dim[0].step +
                                           static_cast<size_t>(c) * matrix->dim[1].step +
                                           static_cast<size_t>(p) * matrix->dim[2].step) = w.at(r, c, p);
            }
        }
    }
    return matrix;
}

// Pointers in f are overwritten without being freed, so f has to be a fresh entry, such as toTable
// creates.
void toFilter(const FilterRecord& record, Filter* f) {
    f->w = record.w ? toWeights(*record.w) : nullptr;
    f->blocklabel = record.blocklabel;
    f->symmetric = record.symmetric;
    toArray(record.size, &f->size, &f->sizeCount);
    f->flip = record.flip;
    f->symbol = record.symbol;
}

// Fills only what comes from the file. The score, bestX and bestY maps and their counts stay as
// the Rule constructor left them, null and -1, until a detection run sets them.
void toRule(const RuleRecord& record, Rule* rule) {
    rule->kind = record.kind;
    rule->type = record.type;
    rule->lhs = record.lhs;
    toArray(record.rhs, &rule->rhs, &rule->rhsCount);
    rule->detwindow = toPair(record.detwindow);
    rule->i = record.i;
    rule->offset.w = record.offsetW;
    rule->offset.blocklabel = record.offsetBlocklabel;
    // An absent anchor table needs no else branch, because the constructor already set null and
    // -1. For a present one, toArray writes the pointer and count of every anchor, even of one
    // without values, so that Rule::release never deletes an unset pointer.
    if (record.anchor) {
        rule->anchorCount = legacyCount(record.anchor);
        rule->anchor = new Anchor[record.anchor->size()];
        for (size_t a = 0; a < record.anchor->size(); ++a) {
            toArray((*record.anchor)[a].values, &rule->anchor[a].values, &rule->anchor[a].count);
        }
    }
    std::copy(record.defW.begin(), record.defW.end(), rule->def.w);
    rule->def.blocklabel = record.defBlocklabel;
    rule->def.flip = record.defFlip;
    rule->def.symmetric = record.defSymmetric;
}

// A symbol's rules; a symbol without rules keeps a null list and count 0.
void toRuleSet(const std::vector<RuleRecord>& records, RuleSet* set) {
    // Returning early leaves the set untouched, so it relies on a new RuleSet starting with a null
    // list and count 0.
    if (records.empty()) {
        return;
    }
    set->count = static_cast<int32_t>(records.size());
    set->list = new Rule[records.size()];
    for (size_t j = 0; j < records.size(); ++j) {
        toRule(records[j], &set->list[j]);
    }
}

// Four arrays share one count, taken from y2, and shorter ones are padded with zeros so that a
// loop up to count stays inside each. With 3 values in x1 and 5 in y2, count is 5 and x1 ends in
// two zeros. A longer x1 keeps its extra values, but they lie past the count.
void toBoxPredictor(const BoxPredictorRecord& record, BoxPredictor* p) {
    p->count = legacyCount(record.y2);
    // An absent y2 gives count -1, which would turn into a huge size if cast directly; clamped to
    // 0, it leaves the other arrays at their own lengths.
    const size_t atLeast = static_cast<size_t>(std::max(p->count, 0));
    const FileArray<float>* arrays[4] = {&record.x1, &record.y1, &record.x2, &record.y2};
    float** targets[4] = {&p->x1, &p->y1, &p->x2, &p->y2};
    for (int k = 0; k < 4; ++k) {
        *targets[k] = *arrays[k] ? newArray(**arrays[k], atLeast) : nullptr;
    }
}

// A present table as a new[] array of converted entries with its count.
template <typename Record, typename Entry, typename Convert>
void toTable(const std::optional<std::vector<Record>>& records, Entry** table, int32_t* count, Convert convert) {
    *count = legacyCount(records);
    // Only an absent table becomes null. An empty one goes on to a zero-length allocation, so
    // fromTable later finds it present.
    if (!records) {
        *table = nullptr;
        return;
    }
    *table = new Entry[records->size()];
    for (size_t k = 0; k < records->size(); ++k) {
        convert((*records)[k], &(*table)[k]);
    }
}

// ---------------------------------------------------------------------------
// Model to record
// ---------------------------------------------------------------------------

// Counts are trusted only together with a non-null array; a negative one
// holds nothing.
size_t heldCount(const void* array, int32_t count) { return array ? static_cast<size_t>(std::max(count, 0)) : 0; }

// The pointer alone decides presence: a non-null array with count -1 comes back as a present,
// empty vector.
template <typename T>
FileArray<T> fromArray(const T* array, int32_t count) {
    if (!array) {
        return std::nullopt;
    }
    return std::vector<T>(array, array + heldCount(array, count));
}

// Reads two values without any count to check, which holds for pairs made by toPair. A one-value
// entry therefore does not return as it was: {7} comes back as {7, 0}.
FileArray<int32_t> fromPair(const int32_t* pair) {
    if (!pair) {
        return std::nullopt;
    }
    return std::vector<int32_t>{pair[0], pair[1]};
}

// Any depth and channel count is read by value (the first channel); only a
// three-dimensional matrix can be a filter.
std::optional<Array3> fromWeights(const CvMatND* w) {
    if (!w || w->dims != 3) {
        return std::nullopt;
    }
    Array3 a;
    for (int d = 0; d < 3; ++d) {
        a.dims[d] = w->dim[d].size;
    }
    // The first factor is widened so that the whole product is computed in size_t and not in int.
    a.values.resize(static_cast<size_t>(a.dims[0]) * a.dims[1] * a.dims[2]);
    // Weights of doubles, as the reader makes them, are read in place: the
    // same values as by element, without a call for each of them.
    const bool doubles = CV_MAT_TYPE(w->type) == CV_64FC1;
    for (int p = 0; p < a.dims[2]; ++p) {
        for (int c = 0; c < a.dims[1]; ++c) {
            for (int r = 0; r < a.dims[0]; ++r) {
                // Same order as the dimensions of the matrix, for the cvGetND path that serves
                // other element types, such as single-precision weights.
                int index[3] = {r, c, p};
                a.at(r, c, p) = doubles ? *reinterpret_cast<const double*>(w->data.ptr +
                                                                           static_cast<size_t>(r) * w->dim[0].step +
                                                                           static_cast<size_t>(c) * w->dim[1].step +
                                                                           static_cast<size_t>(p) * w->dim[2].step)
                                        : cvGetND(w, index).val[0];
            }
        }
    }
    return a;
}

// The entry is kept even when its weights come back absent; dropping it would shift the numbers by
// which symbols refer to the later filters.
FilterRecord fromFilter(const Filter& f) {
    FilterRecord record;
    record.w = fromWeights(f.w);
    record.blocklabel = f.blocklabel;
    record.symmetric = f.symmetric;
    record.size = fromArray(f.size, f.sizeCount);
    record.flip = f.flip;
    record.symbol = f.symbol;
    return record;
}

RuleRecord fromRule(const Rule& rule) {
    RuleRecord record;
    record.kind = rule.kind;
    record.type = rule.type;
    record.lhs = rule.lhs;
    record.rhs = fromArray(rule.rhs, rule.rhsCount);
    record.detwindow = fromPair(rule.detwindow);
    record.i = rule.i;
    record.offsetW = rule.offset.w;
    record.offsetBlocklabel = rule.offset.blocklabel;
    // emplace comes before the loop so that a non-null table with no usable count still ends up
    // present, though empty.
    if (rule.anchor) {
        record.anchor.emplace();
        for (size_t a = 0; a < heldCount(rule.anchor, rule.anchorCount); ++a) {
            record.anchor->push_back(AnchorRecord{fromArray(rule.anchor[a].values, rule.anchor[a].count)});
        }
    }
    std::copy(rule.def.w, rule.def.w + 4, record.defW.begin());
    record.defBlocklabel = rule.def.blocklabel;
    record.defFlip = rule.def.flip;
    record.defSymmetric = rule.def.symmetric;
    return record;
}

// A null list and a list with count 0 both give an empty vector, the form from which toRuleSet
// makes a null list again.
std::vector<RuleRecord> fromRuleSet(const RuleSet& set) {
    std::vector<RuleRecord> records;
    for (size_t j = 0; j < heldCount(set.list, set.count); ++j) {
        records.push_back(fromRule(set.list[j]));
    }
    return records;
}

// Braced values follow the declaration order of SymbolRecord, so reordering its fields would
// silently mix them up. The score maps of the symbol are left behind.
SymbolRecord fromSymbol(const Symbol& s) { return SymbolRecord{s.type, s.i, s.filter}; }

LowerBoundRecord fromLowerBound(const LowerBound& b) { return LowerBoundRecord{fromArray(b.values, b.count)}; }

// Reading all four arrays with the shared count relies on the padding that toBoxPredictor applies;
// a model built by hand must keep the same rule. Values past the count are not carried over.
BoxPredictorRecord fromBoxPredictor(const BoxPredictor& p) {
    return BoxPredictorRecord{fromArray(p.x1, p.count), fromArray(p.y1, p.count), fromArray(p.x2, p.count),
                              fromArray(p.y2, p.count)};
}

// The entry type of the result is whatever convert returns. The *table inside decltype is not
// evaluated, so a null table is harmless there.
template <typename Entry, typename Convert>
auto fromTable(const Entry* table, int32_t count, Convert convert)
    -> std::optional<std::vector<decltype(convert(*table))>> {
    if (!table) {
        return std::nullopt;
    }
    std::vector<decltype(convert(*table))> records;
    for (size_t k = 0; k < heldCount(table, count); ++k) {
        records.push_back(convert(table[k]));
    }
    return records;
}

}  // namespace

// The reset comes first: it puts the run-time fields, which no line below sets, at their empty
// values. As it frees nothing, a model that still held arrays would lose them.
void toLegacyModel(const ModelRecord& record, Model* model) {
    setModelDefaults(model);
    model->className = record.className;
    model->year = record.year;
    model->note = record.note;
    toTable(record.filters, &model->filters, &model->filtersCount, toFilter);
    toTable(record.rules, &model->rules, &model->rulesCount, toRuleSet);
    toTable(record.symbols, &model->symbols, &model->symbolsCount, [](const SymbolRecord& s, Symbol* symbol) {
        symbol->type = s.type;
        symbol->i = s.i;
        symbol->filter = s.filter;
    });
    model->numfilters = record.numfilters;
    model->numblocks = record.numblocks;
    model->numsymbols = record.numsymbols;
    toArray(record.blocksizes, &model->blocksizes, &model->blocksizesCount);
    model->start = record.start;
    model->maxsize = toPair(record.maxsize);
    model->minsize = toPair(record.minsize);
    model->interval = record.interval;
    model->sbin = record.sbin;
    model->thresh = record.thresh;
    toArray(record.regmult, &model->regmult, &model->regmultCount);
    toArray(record.learnmult, &model->learnmult, &model->learnmultCount);
    toTable(record.lowerbounds, &model->lowerbounds, &model->lowerboundsCount,
            [](const LowerBoundRecord& b, LowerBound* bound) {
                toArray(b.values, &bound->values, &bound->count);
                // The record has no column count, so the bounds are set up as a single column;
                // fromLowerBound does not read this field back.
                bound->columns = 1;
            });
    toArray(record.fusage, &model->fusage, &model->fusageCount);
    toTable(record.bboxpred, &model->bboxpred, &model->bboxpredCount, toBoxPredictor);
}

ModelRecord fromLegacyModel(const Model& model) {
    ModelRecord record;
    record.className = model.className;
    record.year = model.year;
    record.note = model.note;
    record.filters = fromTable(model.filters, model.filtersCount, fromFilter);
    record.rules = fromTable(model.rules, model.rulesCount, fromRuleSet);
    record.symbols = fromTable(model.symbols, model.symbolsCount, fromSymbol);
    record.numfilters = model.numfilters;
    record.numblocks = model.numblocks;
    record.numsymbols = model.numsymbols;
    record.blocksizes = fromArray(model.blocksizes, model.blocksizesCount);
    record.start = model.start;
    record.maxsize = fromPair(model.maxsize);
    record.minsize = fromPair(model.minsize);
    record.interval = model.interval;
    record.sbin = model.sbin;
    record.thresh = model.thresh;
    record.regmult = fromArray(model.regmult, model.regmultCount);
    record.learnmult = fromArray(model.learnmult, model.learnmultCount);
    record.lowerbounds = fromTable(model.lowerbounds, model.lowerboundsCount, fromLowerBound);
    record.fusage = fromArray(model.fusage, model.fusageCount);
    record.bboxpred = fromTable(model.bboxpred, model.bboxpredCount, fromBoxPredictor);
    return record;
}

}  // namespace drovan

// The file is parsed into a local record, so a failed read leaves no partly built arrays in model,
// only defaults. The success path needs no reset here because toLegacyModel does its own.
bool readModelFile(const std::string& path, Model* model, std::string* error) {
    drovan::ModelRecord record;
    if (!drovan::readModelRecord(path, &record, error)) {
        setModelDefaults(model);
        return false;
    }
    drovan::toLegacyModel(record, model);
    return true;
}
