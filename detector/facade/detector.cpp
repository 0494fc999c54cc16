// The C++ interface over the pipeline.
#include "drovan/detector.hpp"
#include "drovan/memory_check.hpp"
#include "drovan/option_values.hpp"
#include "drovan/version.h"

#include "facade/detector_internals.h"
#include "facade/pipeline.h"
#include "facade/plan_cache.h"
#include "facade/problem_errors.h"
#include "model/printable.h"
#include "model/reader.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace drovan {

namespace detail {

struct StopTokenAccess {
    static std::shared_ptr<const std::atomic<bool>> flagOf(const StopToken& token) { return token.flag_; }
};

}  // namespace detail

namespace {

PixelDepth depthOf(const cv::Mat& image) {
    switch (image.depth()) {
    case CV_32F:
        return PixelDepth::F32;
    case CV_64F:
        return PixelDepth::F64;
    default:
        return PixelDepth::U8;
    }
}

ImageView viewOf(const cv::Mat& image) {
    const int depth = image.depth();
    if (image.empty() || image.dims != 2 || image.channels() != 3 ||
        (depth != CV_8U && depth != CV_32F && depth != CV_64F)) {
        throw Error("the image must have three channels of 8-bit, float or double depth");
    }
    ImageView view;
    view.data = image.data;
    view.rows = image.rows;
    view.cols = image.cols;
    view.channels = 3;
    view.depth = depthOf(image);
    view.step = image.step[0];
    return view;
}

// throws: Error when the environment asks for a vector target that this
//         processor does not run.
ScoringPaths scoringPathsOrError() {
    try {
        return defaultScoringPaths();
    } catch (const UnsupportedTarget& e) {
        throw Error(e.what());
    }
}

// throws: Error for a threshold or an overlap that no detection can use.
void requireUsable(const Options& options) {
    std::string problem = options.threshold ? thresholdProblem(*options.threshold) : std::string();
    if (problem.empty()) {
        problem = overlapProblem(options.overlap);
    }
    if (!problem.empty()) {
        throw Error(problem);
    }
}

// throws: as requireUsable and scoringPathsOrError.
DetectionSettings settingsOf(const Options& options) {
    requireUsable(options);
    DetectionSettings settings;
    settings.overlap = options.overlap;
    settings.memoryLimit = options.memoryLimit;
    settings.paths = scoringPathsOrError();
    settings.stop = StopCondition(detail::StopTokenAccess::flagOf(options.stop), options.deadline);
    return settings;
}

// requires: called while an exception is being handled.
// ensures: throws it again as an Error with its message: a detection beyond
//          its memory limit, memory that ran out all the same, a failure
//          inside OpenCV or any other.
[[noreturn]] void rethrowAsError() {
    try {
        throw;
    } catch (const MemoryLimitExceeded& e) {
        throw Error(e.what());
    } catch (const std::bad_alloc&) {
        throw Error("out of memory while detecting");
    } catch (const cv::Exception& e) {
        throw Error(e.what());
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

}  // namespace

struct Detector::Impl {
    std::string path;
    std::shared_ptr<const PreparedModel> model;
    // The model as the file holds it, for descriptions of the model.
    std::shared_ptr<const ModelRecord> record;

    // The plans of the shapes detected last, shared by every caller.
    mutable PlanCache plans;

    // One idle workspace, so that a run of detections one after the other
    // reuses its buffers; detections at the same time take fresh ones.
    mutable std::mutex idleMutex;
    mutable std::unique_ptr<Workspace> idle;

    std::unique_ptr<Workspace> takeWorkspace() const {
        std::lock_guard<std::mutex> lock(idleMutex);
        return idle ? std::move(idle) : std::make_unique<Workspace>();
    }

    void returnWorkspace(std::unique_ptr<Workspace> workspace) const {
        workspace->releasePyramid();
        std::lock_guard<std::mutex> lock(idleMutex);
        idle = std::move(workspace);
    }

    // A stopped detection leaves its buffers, the pyramid's included, to the
    // next call, which reuses or frees them: handing gigabytes back to the
    // system takes longer than the rest of a stop (a fifth of a second
    // after a 4000 x 2656 photo). Every buffer is written before it is read
    // again, so what the stop left in them changes no later result.
    void keepStoppedWorkspace(std::unique_ptr<Workspace> workspace) const {
        std::lock_guard<std::mutex> lock(idleMutex);
        if (!idle) {
            idle = std::move(workspace);
        }
    }

    std::vector<Detection> detect(const ImageView& image, const Options& options) const {
        DetectionSettings settings = settingsOf(options);
        settings.threshold = options.threshold ? *options.threshold : model->thresh;
        std::unique_ptr<Workspace> workspace = takeWorkspace();
        std::vector<Detection> found;
        FirstProblem problem;
        try {
            const std::shared_ptr<const DetectionPlan> plan =
                plans.planFor(*model, image.rows, image.cols, image.channels, planChoicesOf(settings, false));
            found = detectObjects(*model, *plan, image, settings, Parallelism(options.threads), problem.report(),
                                  *workspace);
        } catch (const Stopped& e) {
            keepStoppedWorkspace(std::move(workspace));
            throw Error(e.what());
        } catch (...) {
            rethrowAsError();
        }
        returnWorkspace(std::move(workspace));
        // A detection that met a problem went on without a part of its
        // work: its detections are not the model's.
        problem.throwIfAny();
        return found;
    }
};

Error::Error(const std::string& what) : std::runtime_error(what) {}

// A signal handler may raise the flag only when doing so takes no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

StopSource::StopSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
void StopSource::requestStop() const noexcept { flag_->store(true); }
bool StopSource::stopRequested() const noexcept { return flag_->load(); }
bool StopToken::stopRequested() const noexcept { return flag_ && flag_->load(); }

Detector::Detector(const std::string& path) {
    // A detector that could not detect is refused at once.
    scoringPathsOrError();
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    ModelRecord record;
    std::string error;
    if (!readModelRecord(path, &record, &error)) {
        throw Error(error);
    }
    // The facade reports a cycle in the grammar and detects all the same;
    // the scores of such a grammar mean nothing, so this interface, which
    // prints nothing, refuses the model instead.
    FirstProblem problem;
    impl->model = prepareModel(record, problem.report());
    problem.throwIfAny("Model file <" + printable(path) + ">: ");
    impl->record = std::make_shared<const ModelRecord>(std::move(record));
    impl_ = std::move(impl);
}

Detector::Detector(Detector&& other) noexcept = default;
Detector& Detector::operator=(Detector&& other) noexcept = default;
Detector::~Detector() = default;

const std::string& Detector::className() const { return impl_->model->className; }
float Detector::threshold() const { return impl_->model->thresh; }
const std::string& Detector::path() const { return impl_->path; }

std::vector<Detection> Detector::detect(const cv::Mat& image, const Options& options) const {
    return impl_->detect(viewOf(image), options);
}

std::vector<std::vector<Detection>> detectAll(const std::vector<const Detector*>& detectors, const cv::Mat& image,
                                              const Options& options) {
    const ImageView view = viewOf(image);
    const DetectionSettings settings = settingsOf(options);
    std::vector<std::unique_ptr<Workspace>> workspaces;
    std::vector<ModelOnImage> models;
    for (const Detector* detector : detectors) {
        const PreparedModel& model = *detector->impl_->model;
        workspaces.push_back(detector->impl_->takeWorkspace());
        models.push_back(ModelOnImage{&model, workspaces.back().get(),
                                      options.threshold ? *options.threshold : model.thresh});
    }
    std::vector<std::vector<Detection>> all;
    FirstProblem problem;
    try {
        all = detectObjectsTogether(models, view, settings, Parallelism(options.threads), problem.report());
    } catch (const Stopped& e) {
        for (size_t k = 0; k < detectors.size(); ++k) {
            detectors[k]->impl_->keepStoppedWorkspace(std::move(workspaces[k]));
        }
        throw Error(e.what());
    } catch (...) {
        rethrowAsError();
    }
    for (size_t k = 0; k < detectors.size(); ++k) {
        detectors[k]->impl_->returnWorkspace(std::move(workspaces[k]));
    }
    problem.throwIfAny();
    return all;
}

void requireMemoryFor(const std::vector<const Detector*>& detectors, int rows, int cols, std::size_t extraBytes,
                      const Options& options) {
    std::size_t needed = DetectorInternals::memoryNeed(detectors, rows, cols);
    needed = needed > std::numeric_limits<std::size_t>::max() - extraBytes ? std::numeric_limits<std::size_t>::max()
                                                                           : needed + extraBytes;
    const std::size_t limit = options.memoryLimit ? options.memoryLimit : defaultDetectionMemoryLimit();
    if (needed > limit) {
        throw Error(MemoryLimitExceeded(needed, limit).what());
    }
}

const ModelRecord& DetectorInternals::record(const Detector& detector) { return *detector.impl_->record; }

std::size_t DetectorInternals::memoryNeed(const std::vector<const Detector*>& detectors, int rows, int cols) {
    // The estimate of estimateDetectionBytes, from the plan the detector
    // keeps for the shape: the window of images in flight asks for every
    // image before it detects it.
    const PlanChoices choices = planChoicesOf(DetectionSettings(), false);
    std::size_t needed = 0;
    for (const Detector* detector : detectors) {
        const Detector::Impl& impl = *detector->impl_;
        needed = std::max(needed, impl.plans.planFor(*impl.model, rows, cols, 3, choices)->needed.value());
    }
    return needed;
}

std::size_t defaultMemoryLimit() { return defaultDetectionMemoryLimit(); }

const char* version() { return kVersionString; }

}  // namespace drovan
