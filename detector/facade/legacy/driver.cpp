// The detection entry points of drovan.h over the pipeline: the facade's
// detect overloads, makeDetection and getDetections.
#include "drovan.h"
#include "drovan/facade_status.h"
#include "facade/legacy/derivation_tables.h"
#include "facade/legacy/detection_workspaces.h"
#include "facade/legacy/problem_lines.h"
#include "facade/legacy/record_conversion.h"
#include "facade/pipeline.h"
#include "grammar/extraction.h"

#include <opencv2/core.hpp>

#include <iostream>
#include <memory>
#include <new>

namespace {

using drovan::Detection;

// This is 2 to the power 31, which a float holds exactly, so the equality test in detectWithModel
// recognises it and takes the model's own threshold instead.
const float kDefaultThresholdMarker = 2147483648.0f;
// The detect overloads return the threshold they used; these two values far outside ordinary
// thresholds stand in for it when no detection was started.
const float kMissingModelResult = -999999.0f;
const float kUnreadableImageResult = 999999.0f;

// The detector works on three-channel images of 8-bit, float or double depth.
bool isDetectableImage(const IplImage* image) {
    return image && image->nChannels == 3 &&
           (image->depth == IPL_DEPTH_8U || image->depth == IPL_DEPTH_32F || image->depth == IPL_DEPTH_64F);
}

// The view borrows the pixels, so the image must outlive it. Falling back to U8 is right here
// because isDetectableImage has already turned away depths other than the three handled.
drovan::ImageView viewOf(const IplImage* image) {
    drovan::ImageView view;
    view.data = reinterpret_cast<const unsigned char*>(image->imageData);
    view.rows = image->height;
    view.cols = image->width;
    view.channels = image->nChannels;
    view.depth = image->depth == IPL_DEPTH_64F   ? drovan::PixelDepth::F64
                 : image->depth == IPL_DEPTH_32F ? drovan::PixelDepth::F32
                                                 : drovan::PixelDepth::U8;
    view.step = static_cast<std::size_t>(image->widthStep);
    return view;
}

// Turns the detections into an n x 6 float matrix that the caller must release. No detections give
// null, not a matrix without rows.
CvMat* detectionMatrix(const std::vector<Detection>& found) {
    if (found.empty()) {
        return nullptr;
    }
    CvMat* result = cvCreateMat(static_cast<int>(found.size()), 6, CV_32FC1);
    for (size_t i = 0; i < found.size(); ++i) {
        const Detection& d = found[i];
        // The step counts bytes, so the row address is worked out on the byte pointer before the
        // cast to float.
        float* row = reinterpret_cast<float*>(result->data.ptr + i * static_cast<size_t>(result->step));
        row[0] = d.x1;
        row[1] = d.y1;
        row[2] = d.x2;
        row[3] = d.y2;
        row[4] = d.score;
        row[5] = static_cast<float>(d.component);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The run-time maps of the record, as makeDetection leaves them

CvMat* matrixOf(const double* map, const drovan::LevelSize& size) {
    CvMat* m = cvCreateMat(size.rows, size.cols, CV_64FC1);
    for (int y = 0; y < size.rows; ++y) {
        double* row = reinterpret_cast<double*>(m->data.ptr + static_cast<size_t>(y) * m->step);
        for (int x = 0; x < size.cols; ++x) {
            // Workspace maps are stored column by column, while a CvMat is stored row by row. With
            // 4 rows, the cell at x = 2, y = 1 is read from index 2 * 4 + 1 = 9.
            row[x] = map[static_cast<size_t>(x) * size.rows + y];
        }
    }
    return m;
}

// The maps of one value at every level, or a zero-length array when the
// value has no maps.
CvMat** mapsOf(const drovan::PreparedModel& prepared, const drovan::Workspace& workspace, int value,
               int32_t* count) {
    if (value < 0) {
        *count = 0;
        return new CvMat*[0];
    }
    // A value's number is not the number of the buffer that holds it; valueStore translates one
    // into the other before the workspace is asked.
    const int store = prepared.valueStore[static_cast<size_t>(value)];
    const int levels = workspace.numlevels();
    CvMat** maps = new CvMat*[levels];
    for (int l = 0; l < levels; ++l) {
        // The matrices are copies, so the record's maps stay valid when the workspace is reused by
        // the next detection.
        maps[l] = matrixOf(workspace.store(store, l), workspace.levelSize(l));
    }
    *count = levels;
    return maps;
}

// Writes, for each level, where a deformation rule placed its child: one integer matrix of columns
// and one of rows, both zero-based and of the level's size.
void exportChoices(const drovan::Workspace& workspace, int choice, Rule* rule) {
    const int levels = workspace.numlevels();
    rule->bestXCount = levels;
    rule->bestYCount = levels;
    rule->bestX = new CvMat*[levels];
    rule->bestY = new CvMat*[levels];
    for (int l = 0; l < levels; ++l) {
        const drovan::LevelSize& size = workspace.levelSize(l);
        const int32_t* chosen = workspace.choice(choice, l);
        CvMat* columns = cvCreateMat(size.rows, size.cols, CV_32SC1);
        CvMat* rows = cvCreateMat(size.rows, size.cols, CV_32SC1);
        for (int y = 0; y < size.rows; ++y) {
            int32_t* columnRow = reinterpret_cast<int32_t*>(columns->data.ptr + static_cast<size_t>(y) * columns->step);
            int32_t* rowRow = reinterpret_cast<int32_t*>(rows->data.ptr + static_cast<size_t>(y) * rows->step);
            for (int x = 0; x < size.cols; ++x) {
                const int32_t index = chosen[static_cast<size_t>(x) * size.rows + y];
                // A choice is one column-major index, the reverse of the lookup above. With 4
                // rows, index 9 splits into column 9 / 4 = 2 and row 9 % 4 = 1.
                columnRow[x] = index / size.rows;
                rowRow[x] = index % size.rows;
            }
        }
        rule->bestX[l] = columns;
        rule->bestY[l] = rows;
    }
}

// Every symbol's and rule's maps in the record, shared and owned as a
// scoring pass on the record itself leaves them: a deformation rule that
// transformed its child in place shares the child's matrices.
void exportMaps(const drovan::PreparedModel& prepared, const drovan::Workspace& workspace, Model* model) {
    const int levels = workspace.numlevels();
    model->scoreTemplatesCount = levels;
    model->setScoreTemplates(nullptr);
    for (int l = 0; l < levels; ++l) {
        const drovan::LevelSize& size = workspace.levelSize(l);
        model->scoreTemplates[l] = cvCreateMat(size.rows, size.cols, CV_64FC1);
        cvSetZero(model->scoreTemplates[l]);
    }
    // Symbols are exported before rules because a deformation rule that worked in place takes over
    // its child's score pointer and count below, which must be filled by then.
    for (int s = 0; s < model->symbolsCount; ++s) {
        const drovan::SymbolShape& shape = prepared.symbols[static_cast<size_t>(s)];
        if (shape.type == 'T' || shape.evaluated) {
            Symbol& symbol = model->symbols[s];
            symbol.score = mapsOf(prepared, workspace, shape.value, &symbol.scoreCount);
        }
    }
    for (const drovan::Step& step : prepared.steps) {
        // These steps have no rule to fill in, and the symbols' maps were exported in the loop
        // above.
        if (step.kind == drovan::Step::kSymbolMax) {
            continue;
        }
        Rule& rule = model->rules[step.symbol].list[step.rule];
        if (step.kind == drovan::Step::kDeformation && step.inPlace) {
            const int child = rule.rhs[0];
            rule.scoreCount = model->symbols[child].scoreCount;
            rule.setScore(model->symbols[child].score);
            // The matrices still belong to the child symbol. Marking them as not owned keeps the
            // rule from counting as a second owner of the same memory.
            rule.ownsScore = false;
        } else {
            rule.score = mapsOf(prepared, workspace, step.output, &rule.scoreCount);
            rule.ownsScore = true;
        }
        // The choices are the rule's own even where its scores are shared with the child, so they
        // are exported in both cases.
        if (step.kind == drovan::Step::kDeformation) {
            exportChoices(workspace, step.choice, &rule);
        }
    }
    // Evaluated deformation rules whose child had no maps hold none.
    for (int s = 0; s < model->symbolsCount && s < model->rulesCount; ++s) {
        if (!prepared.symbols[static_cast<size_t>(s)].evaluated) {
            continue;
        }
        for (int r = 0; r < model->rules[s].count; ++r) {
            Rule& rule = model->rules[s].list[r];
            // A score still null here means that no step wrote this rule. It gets zero counts with
            // non-null arrays of length zero, which viewsOf later turns into empty lists.
            if (!rule.score) {
                rule.scoreCount = 0;
                rule.score = new CvMat*[0];
                rule.bestXCount = 0;
                rule.bestX = new CvMat*[0];
                rule.bestYCount = 0;
                rule.bestY = new CvMat*[0];
            }
        }
    }
}

// ---------------------------------------------------------------------------

// Whether the calling thread's last detection printed an error instead of
// running; each thread asks about its own.
thread_local bool gLastDetectionFailed = false;

// The detection of the facade and of makeDetection, with the failures of
// the pipeline reported as the facade reports them: one line on standard
// error, and no detections.
float detectWithModel(CvMat** result, IplImage* image, Model* model, float thresh, double overlap, bool keepMaps) {
    if (thresh == kDefaultThresholdMarker) {
        thresh = model->thresh;
    }
    // The flag starts out as failed and is cleared as the last act of the try block, so an early
    // return or an exception leaves it set without further code.
    gLastDetectionFailed = true;
    if (!isDetectableImage(image)) {
        std::cerr << "ERROR: the image must have three channels of 8-bit, float or double depth." << std::endl;
        *result = nullptr;
        return thresh;
    }
    *result = nullptr;
    try {
        const drovan::ProblemReport problems = drovan::printedProblems();
        const auto prepared = drovan::prepareModel(drovan::fromLegacyModel(*model), problems);
        drovan::DetectionSettings settings;
        settings.threshold = thresh;
        settings.overlap = overlap;
        // Backtracking later needs the maps of the whole grammar, so a run that exports them asks
        // the pipeline to keep them.
        settings.everyMap = keepMaps;
        settings.paths = drovan::defaultScoringPaths();
        // From here the workspace belongs to this call. If detection throws, it is destroyed with
        // the pointer, and the model's next detection starts with a new one.
        std::unique_ptr<drovan::Workspace> workspace = drovan::takeDetectionWorkspace(model);
        const std::vector<Detection> found =
            drovan::detectObjects(*prepared, viewOf(image), settings, drovan::Parallelism(), problems, *workspace);
        if (keepMaps) {
            // The record's old maps must go before exportMaps overwrites the pointers to them.
            // This happens after detectObjects has returned, so a detection that throws leaves the
            // earlier maps in place.
            model->releaseScores();
            exportMaps(*prepared, *workspace, model);
        }
        // Handing the workspace back comes after the export, which still reads the scores and
        // choices in it; the pointer is empty afterwards.
        drovan::keepDetectionWorkspace(model, std::move(workspace));
        *result = detectionMatrix(found);
        gLastDetectionFailed = false;
    } catch (const drovan::MemoryLimitExceeded& e) {
        std::cerr << "ERROR: " << e.what() << "." << std::endl;
    } catch (const std::bad_alloc&) {
        std::cerr << "ERROR: out of memory while detecting." << std::endl;
    } catch (const cv::Exception& e) {
        std::cerr << "ERROR: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        // This handler has to stay last: std::bad_alloc and cv::Exception derive from
        // std::exception, and would otherwise never reach their own messages.
        std::cerr << "ERROR: " << e.what() << std::endl;
    }
    // The threshold is returned after a failure too, so the return value does not tell a failed
    // run from one that found nothing; lastDetectionFailed does.
    return thresh;
}

// ---------------------------------------------------------------------------
// Backtracking through the maps a record holds

drovan::MapView<double> viewOf(const CvMat* map) {
    if (!map) {
        return {};
    }
    // Strides count elements, not bytes: a row step of 40 bytes becomes 5 doubles. The final 1 is
    // the distance between neighbouring columns, as a CvMat stores its rows contiguously.
    return drovan::MapView<double>{reinterpret_cast<const double*>(map->data.ptr), map->rows, map->cols,
                                   static_cast<std::ptrdiff_t>(map->step / sizeof(double)), 1};
}

drovan::MapView<int32_t> intViewOf(const CvMat* map) {
    if (!map) {
        return {};
    }
    return drovan::MapView<int32_t>{reinterpret_cast<const int32_t*>(map->data.ptr), map->rows, map->cols,
                                    static_cast<std::ptrdiff_t>(map->step / sizeof(int32_t)), 1};
}

// A null array gives an empty list, whatever the count says. A null matrix within it gives an
// empty view, so later levels keep their index.
std::vector<drovan::MapView<double>> viewsOf(CvMat* const* maps, int32_t count) {
    std::vector<drovan::MapView<double>> views;
    for (int32_t l = 0; maps && l < count; ++l) {
        views.push_back(viewOf(maps[l]));
    }
    return views;
}

// Gathers views of the maps in the record for backtracking. Nothing is copied: the model's
// matrices must stay alive and unchanged while the result is in use.
drovan::DerivationMaps recordMaps(const Model* model) {
    drovan::DerivationMaps maps;
    for (int s = 0; model->symbols && s < model->symbolsCount; ++s) {
        maps.symbol.push_back(viewsOf(model->symbols[s].score, model->symbols[s].scoreCount));
        std::vector<std::vector<drovan::MapView<double>>> rules;
        std::vector<std::vector<drovan::ChoiceView>> choices;
        const bool hasRules = model->rules && s < model->rulesCount && model->rules[s].list;
        for (int r = 0; hasRules && r < model->rules[s].count; ++r) {
            const Rule& rule = model->rules[s].list[r];
            rules.push_back(viewsOf(rule.score, rule.scoreCount));
            std::vector<drovan::ChoiceView> perLevel;
            // A level needs both its column and its row matrix, so the shorter of the two lists
            // sets the number of levels.
            for (int32_t l = 0; rule.bestX && rule.bestY && l < rule.bestXCount && l < rule.bestYCount; ++l) {
                drovan::ChoiceView choice;
                choice.columns = intViewOf(rule.bestX[l]);
                choice.rows = intViewOf(rule.bestY[l]);
                perLevel.push_back(choice);
            }
            choices.push_back(std::move(perLevel));
        }
        // A symbol without rules still adds an empty entry, so that position s in the symbol, rule
        // and choice lists means the same symbol.
        maps.rule.push_back(std::move(rules));
        maps.choice.push_back(std::move(choices));
    }
    return maps;
}

}  // namespace

// Leaves the score and choice maps in the record, where getDetections can later read them to
// backtrack the detections.
float makeDetection(CvMat** result, IplImage* image, Model* model, float thresh, double overlap) {
    return detectWithModel(result, image, model, thresh, overlap, true);
}

float makeDetection(CvMat** result, IplImage* image, std::string modelPath, float thresh) {
    Model* model = new Model(modelPath);
    // The model is freed right after, so nobody can read its maps.
    const float used = detectWithModel(result, image, model, thresh, drovan::kDefaultOverlap, false);
    delete model;
    return used;
}

float Drovan::detect(IplImage* image, float thresh, CvMat** result) {
    return detect(image, thresh, drovan::kDefaultOverlap, result);
}

float Drovan::detect(IplImage* image, float thresh, double overlap, CvMat** result) {
    if (!model) {
        std::cerr << "ERROR: model must be set before calling this method." << std::endl;
        gLastDetectionFailed = true;
        return kMissingModelResult;
    }
    // Nobody can reach the maps of a detection run through the facade.
    return detectWithModel(result, image, model, thresh, overlap, false);
}

float Drovan::detect(const char* imagePath, float thresh, CvMat** result) {
    // The positive flag asks for a colour image, which gives the three channels that
    // isDetectableImage demands whatever the file holds.
    IplImage* image = dvLoadImage(imagePath, 1);
    if (!image) {
        std::cerr << "Cannot load image [Drovan::detect]" << std::endl;
        return kUnreadableImageResult;
    }
    const float used = detect(image, thresh, result);
    // The image can go at once, since the result matrix holds its own numbers and does not refer
    // to the pixels.
    cvReleaseImage(&image);
    return used;
}

bool drovan::lastDetectionFailed() { return gLastDetectionFailed; }

// Rebuilds the full derivations of n given detections from the maps the record holds, so a run
// that exports its maps, such as makeDetection with a model, must come first. The three tables
// belong to the caller.
void getDetections(Model* model, int padx, int pady, const float* scales, const int* X, const int* Y, const int* L,
                   const double* S, int n, CvMat** dets, CvMat** boxes, CvMatND** info) {
    // The tables need at least one row, so an empty request is answered with three null outputs
    // before anything is prepared.
    if (n < 1) {
        *dets = nullptr;
        *boxes = nullptr;
        *info = nullptr;
        return;
    }
    const auto prepared = drovan::prepareModel(drovan::fromLegacyModel(*model), drovan::ProblemReport());
    const drovan::DerivationMaps maps = recordMaps(model);
    drovan::Candidates candidates;
    for (int i = 0; i < n; ++i) {
        // Callers count positions and levels from one, the maps from zero: X = 1 means column 0,
        // and L = 3 means the level at index 2. Scores pass through unchanged.
        candidates.x.push_back(X[i] - 1);
        candidates.y.push_back(Y[i] - 1);
        candidates.level.push_back(L[i] - 1);
        candidates.score.push_back(S[i]);
    }
    // The input holds plain pointers to the prepared model and the maps, so both must live until
    // backtracking is done.
    const drovan::DerivationInput input{prepared.get(), &maps, padx, pady, scales, 0};
    drovan::Derivations derivations;
    drovan::backtrackCandidates(input, candidates, true, drovan::Parallelism(), &derivations);
    const drovan::LegacyDerivationTables tables = drovan::legacyDerivationTables(*prepared, derivations);
    *dets = tables.dets;
    *boxes = tables.boxes;
    *info = tables.info;
}
