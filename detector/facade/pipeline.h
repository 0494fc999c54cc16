// The detection of one image with one prepared model, from the pixels to
// the rows of the detection matrix: the pipeline behind both public
// interfaces.
#ifndef DROVAN_FACADE_PIPELINE_H
#define DROVAN_FACADE_PIPELINE_H

#include "drovan/detector.hpp"
#include "facade/detection_plan.h"
#include "grammar/prepared_model.h"
#include "grammar/scoring.h"
#include "grammar/workspace.h"
#include "numeric/image_view.h"
#include "numeric/problems.h"
#include "numeric/parallel.h"
#include "numeric/stop_condition.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovan {

// A detection that would need more working memory than it may use. what()
// names both, without a prefix.
class MemoryLimitExceeded : public std::runtime_error {
public:
    MemoryLimitExceeded(std::size_t needed, std::size_t limit);
};

// The stages of a detection in their order, the first four run once for
// every group of levels of its plan (once in all when the levels are scored
// together), the suppression once at the end.
enum class DetectionStage {
    kPyramid,      // the group's padded feature levels are built (shared levels padded)
    kConvolution,  // the filters are applied to them
    kGrammar,      // the grammar's rules, transforms and maxima
    kExtraction,   // the candidates are collected and backtracked
    kSuppression,  // overlapping detections are suppressed
};
constexpr int kDetectionStages = 5;

// ensures: the stage's name, as reports print it ("pyramid", "convolution",
//          "rules and transforms", "extraction", "suppression").
const char* stageName(DetectionStage stage);

// Told at the end of every stage, on the detection's own thread, with the
// group's index in the plan and the workspace as the stage left it (what it
// holds shows the detection's memory at that moment).
using DetectionObserver = std::function<void(DetectionStage stage, int group, const Workspace& workspace)>;

struct DetectionSettings {
    double threshold = 0.0;   // candidates score strictly above it
    double overlap = kDefaultOverlap;
    std::size_t memoryLimit = 0;  // 0: defaultMemoryLimit()
    ScoringPaths paths;
    // Every map at every level, as the record's run-time fields expose
    // them; otherwise only what a detection result depends on.
    bool everyMap = false;
    // Checked before each stage and each task of the detection's loops.
    StopCondition stop;
    // A detection whose features and maps exceed this many bytes builds,
    // scores and backtracks its levels in groups of about this size, one
    // group after the other (with the same results); 0: all levels at once.
    std::size_t levelGroupBytes = kDefaultLevelGroupBytes;
    // None: nobody is told.
    DetectionObserver observer;
};

// ensures: the plan of a detection of the image with the settings, with the
//          part boxes and derivation records when asked.
DetectionPlan planDetection(const PreparedModel& model, const ImageView& image, const DetectionSettings& settings,
                            bool withBoxesAndInfo);

// requires: image has three channels of 8-bit, float or double depth.
// ensures: the detections, best first, after non-maximum suppression; the
//          workspace keeps the scored maps (and the scales and padding) of
//          this image until its next detection, unless its plan scores the
//          levels in groups (each group's maps are freed once backtracked).
// throws: MemoryLimitExceeded before allocating when the pyramid, the maps
//         or the candidates' tables would exceed the limit; std::bad_alloc
//         when memory runs out all the same; Stopped once settings.stop is
//         met (the workspace then holds nothing a caller may use).
std::vector<Detection> detectObjects(const PreparedModel& model, const ImageView& image,
                                     const DetectionSettings& settings, const Parallelism& parallel,
                                     const ProblemReport& problems, Workspace& workspace);

// requires: plan = planDetection(model, image, settings, false), made now or
//           for an image of the same shape with the same settings and CPUs.
// ensures and throws: as detectObjects without a plan, which plans itself.
std::vector<Detection> detectObjects(const PreparedModel& model, const DetectionPlan& plan, const ImageView& image,
                                     const DetectionSettings& settings, const Parallelism& parallel,
                                     const ProblemReport& problems, Workspace& workspace);

// ensures: the choices of the plan of a detection with the settings, with
//          the part boxes and derivation records when asked.
PlanChoices planChoicesOf(const DetectionSettings& settings, bool withBoxesAndInfo);

// The first half of detectObjects: the padded pyramid of the image for the
// model, in the workspace, as the plan gives it.
// requires: plan = planDetection(model, image, settings, b) for some b.
// throws: as detectObjects; std::invalid_argument when the plan scores its
//         levels in groups (a detection in two halves holds every level).
void buildPyramid(const PreparedModel& model, const ImageView& image, const DetectionPlan& plan,
                  const DetectionSettings& settings, const Parallelism& parallel, const ProblemReport& problems,
                  Workspace& workspace);

// The second half before suppression: scores the workspace's pyramid and
// backtracks every start-symbol position strictly above the threshold,
// best first, with the part boxes and the derivation records when the plan
// asks for them.
// requires: the workspace holds the padded pyramid of the plan's image, as
//           buildPyramid leaves it.
// throws: as buildPyramid.
Derivations detectInPyramid(const PreparedModel& model, const DetectionPlan& plan, Workspace& workspace,
                            const DetectionSettings& settings, const Parallelism& parallel,
                            const ProblemReport& problems);

// One model of a detection of several on one image, with the workspace its
// detection runs in and its threshold.
struct ModelOnImage {
    const PreparedModel* model;
    Workspace* workspace;
    double threshold;
};

// requires: image as for detectObjects; no two entries share a workspace.
// ensures: entry k holds what detectObjects gives for models[k] (with its
//          threshold, the rest of settings shared). Models that
//          share a cell size and a number of levels per octave share one set
//          of unpadded pyramid levels, each padded by its own maxsize;
//          *pyramidsBuilt (when given) is the number of pyramids computed
//          from the image's pixels.
// throws: as detectObjects, before anything is allocated when the shared
//         levels and the largest of the detections on them exceed the limit.
std::vector<std::vector<Detection>> detectObjectsTogether(const std::vector<ModelOnImage>& models,
                                                          const ImageView& image, const DetectionSettings& settings,
                                                          const Parallelism& parallel, const ProblemReport& problems,
                                                          int* pyramidsBuilt = nullptr);

// ensures: the working memory a detection of the image with the default
//          settings (everyMap aside) needs before its candidates are known,
//          as its plan gives it: the padded levels, the arrays their
//          construction works in, and the grammar's maps (every map at every
//          level with everyMap), of all levels or of the largest group of
//          levels scored together; the largest value when that does not fit
//          the address space, 0 for a model that gives no pyramid.
std::size_t estimateDetectionBytes(const PreparedModel& model, const ImageView& image, bool everyMap);

// ensures: the paths of a detection whose caller chooses none: the
//          reference paths throughout when the environment variable
//          DROVAN_REFERENCE_PATHS is "1" at the time, so that any
//          program can be run as the oracle of its own fast paths (the
//          results are the same, bit for bit, only slower); otherwise the
//          fast paths. Their vector target is targetFromEnvironment(), so
//          that any program can be run on each target this processor has.
// throws: UnsupportedTarget as targetFromEnvironment.
ScoringPaths defaultScoringPaths();

// ensures: the working memory a detection may use when its settings give no
//          limit: half of the physical memory, or of the memory the process's
//          control group or its address-space limit allow when that is less.
std::size_t defaultDetectionMemoryLimit();

}  // namespace drovan

#endif
