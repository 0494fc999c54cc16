/*
 * Sets up, loads and frees the hand-managed memory of Rule and Model: new[] arrays, OpenCV
 * matrices and per-level map pointers. Absent arrays are null with count -1, and the release
 * helpers look at a count only after a non-null pointer, so a half-filled record can be released
 * too. Model::release drops all arrays, while releaseScores drops only the score and best-position
 * maps and keeps the loaded grammar. The helpers null the pointers they free, so either can run
 * again. The map setters copy pointers rather than matrices and take the length from the count
 * field, which has to be set first.
 */
#include "drovan.h"

#include "facade/legacy/detection_workspaces.h"
#include "facade/legacy/record_conversion.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Frees a per-level pointer array and, when they belong to its holder, the
// matrices it points to. count is trusted only together with a non-null
// array.
void releaseMaps(CvMat**& maps, int32_t count, bool ownsMatrices) {
    if (!maps) {
        return;
    }
    // A borrowed array loses only its pointer table here; releasing the matrices as well would
    // free them a second time when their real holder does.
    if (ownsMatrices) {
        for (int32_t l = 0; l < count; ++l) {
            if (maps[l]) {
                cvReleaseMat(&maps[l]);
            }
        }
    }
    delete[] maps;
    maps = nullptr;
}

// A new array holding count pointers copied from src (all null when src is
// null); null when there is nothing to hold.
CvMat** copyPointers(CvMat** src, int32_t count) {
    if (count <= 0) {
        return nullptr;
    }
    // The trailing parentheses zero the slots, so count 3 with a null src gives three null levels
    // to be filled in later, and releaseMaps skips those still null.
    CvMat** maps = new CvMat*[count]();
    if (src) {
        for (int32_t l = 0; l < count; ++l) {
            maps[l] = src[l];
        }
    }
    return maps;
}

// Only score can be borrowed; bestX and bestY matrices belong to the rule. The setters do not
// touch ownsScore, so it is cleared here, or a borrowed array set later would be freed as if
// owned.
void releaseRuleMaps(Rule& rule) {
    releaseMaps(rule.score, rule.scoreCount, rule.ownsScore);
    releaseMaps(rule.bestX, rule.bestXCount, true);
    releaseMaps(rule.bestY, rule.bestYCount, true);
    rule.ownsScore = false;
}

// delete[] accepts null and runs element destructors, which is how deleting a RuleSet's list
// releases each Rule in it.
template <typename T>
void freeArray(T*& array) {
    delete[] array;
    array = nullptr;
}

// Frees what each of count elements holds through freeElement, then the
// table. count is trusted only together with a non-null table.
template <typename T, typename FreeElement>
void freeTable(T*& table, int32_t count, FreeElement freeElement) {
    if (!table) {
        return;
    }
    // The elements go first because their pointers are stored inside the table that is deleted
    // next.
    for (int32_t k = 0; k < count; ++k) {
        freeElement(table[k]);
    }
    freeArray(table);
}

}  // namespace

// ---------------------------------------------------------------------------
// Rule
// ---------------------------------------------------------------------------

Rule::Rule()
    : kind(0),
      type('\0'),
      lhs(-1),
      rhs(nullptr),
      rhsCount(-1),
      detwindow(nullptr),
      i(-1),
      offset{-1.0f, -1},
      anchor(nullptr),
      anchorCount(-1),
      def{{-1.0, -1.0, -1.0, -1.0}, -1, false, '\0'},
      score(nullptr),
      scoreCount(-1),
      ownsScore(false),
      bestX(nullptr),
      bestXCount(-1),
      bestY(nullptr),
      bestYCount(-1) {}

Rule::~Rule() { release(); }

// Frees every array the rule holds whatever its kind: a rule that a reader
// abandoned half-way may hold arrays before its kind was decided.
void Rule::release() {
    freeArray(rhs);
    freeArray(detwindow);
    freeTable(anchor, anchorCount, [](Anchor& a) { freeArray(a.values); });
    releaseRuleMaps(*this);
    // The counts keep their old values. The release helpers ignore them while the pointers are
    // null, but setScore and its siblings would still use them as lengths.
    kind = 0;
}

// These three overwrite the pointer they hold without freeing it, so release the old maps before
// setting new ones.
void Rule::setScore(CvMat** src) { score = copyPointers(src, scoreCount); }
void Rule::setBestX(CvMat** src) { bestX = copyPointers(src, bestXCount); }
void Rule::setBestY(CvMat** src) { bestY = copyPointers(src, bestYCount); }

// ---------------------------------------------------------------------------
// Model
// ---------------------------------------------------------------------------

void setModelDefaults(Model* m) {
    // Nothing is freed here: arrays still held when this runs would be leaked.
    m->className = "-";
    m->year = "-";
    m->note = "";
    m->filters = nullptr;
    m->filtersCount = -1;
    m->rules = nullptr;
    m->rulesCount = -1;
    m->symbols = nullptr;
    m->symbolsCount = -1;
    m->numfilters = -1;
    m->numblocks = -1;
    m->numsymbols = -1;
    m->blocksizes = nullptr;
    m->blocksizesCount = -1;
    m->start = -1;
    m->maxsize = nullptr;
    m->minsize = nullptr;
    m->interval = -1;
    m->sbin = -1;
    m->thresh = -1.0f;
    m->regmult = nullptr;
    m->regmultCount = -1;
    m->learnmult = nullptr;
    m->learnmultCount = -1;
    m->lowerbounds = nullptr;
    m->lowerboundsCount = -1;
    m->fusage = nullptr;
    m->fusageCount = -1;
    m->bboxpred = nullptr;
    m->bboxpredCount = -1;
    m->scoreTemplates = nullptr;
    m->scoreTemplatesCount = -1;
}

Model::Model() { setModelDefaults(this); }

// Delegating to Model() gives every pointer a defined value before load, and lets the destructor
// run if load throws.
Model::Model(const std::string& path) : Model() { load(path); }

Model::~Model() { release(); }

// Ends the process with status 1 when the file cannot be read; readModelFile is the way to get the
// error back instead. An earlier content is not released first.
void Model::load(const std::string& path) {
    std::string error;
    if (!readModelFile(path, this, &error)) {
        std::printf("ERROR >> %s\n", error.c_str());
        std::fflush(stdout);
        std::exit(1);
    }
}

void Model::release() {
    drovan::forgetDetectionWorkspace(this);
    freeTable(filters, filtersCount, [](Filter& f) {
        if (f.w) {
            cvReleaseMatND(&f.w);
        }
        freeArray(f.size);
    });
    // Each rule frees its own arrays and maps on destruction.
    freeTable(rules, rulesCount, [](RuleSet& set) { freeArray(set.list); });
    freeTable(symbols, symbolsCount, [](Symbol& s) { releaseMaps(s.score, s.scoreCount, true); });
    freeArray(blocksizes);
    freeArray(maxsize);
    freeArray(minsize);
    freeArray(regmult);
    freeArray(learnmult);
    freeTable(lowerbounds, lowerboundsCount, [](LowerBound& b) { freeArray(b.values); });
    freeArray(fusage);
    freeTable(bboxpred, bboxpredCount, [](BoxPredictor& p) {
        freeArray(p.x1);
        freeArray(p.y1);
        freeArray(p.x2);
        freeArray(p.y2);
    });
    releaseMaps(scoreTemplates, scoreTemplatesCount, true);
}

// Counts go back to -1 along with the maps, the same state that setModelDefaults and the Rule
// constructor give them.
void Model::releaseScores() {
    if (symbols) {
        for (int32_t s = 0; s < symbolsCount; ++s) {
            releaseMaps(symbols[s].score, symbols[s].scoreCount, true);
            symbols[s].scoreCount = -1;
        }
    }
    if (rules) {
        for (int32_t s = 0; s < rulesCount; ++s) {
            // The list is tested in the loop condition because a symbol without rules has a null
            // list.
            for (int32_t r = 0; rules[s].list && r < rules[s].count; ++r) {
                Rule& rule = rules[s].list[r];
                releaseRuleMaps(rule);
                rule.scoreCount = -1;
                rule.bestXCount = -1;
                rule.bestYCount = -1;
            }
        }
    }
    releaseMaps(scoreTemplates, scoreTemplatesCount, true);
    scoreTemplatesCount = -1;
}

// The matrices become the model's own: release and releaseScores both free them, not just the
// pointer array.
void Model::setScoreTemplates(CvMat** src) { scoreTemplates = copyPointers(src, scoreTemplatesCount); }
