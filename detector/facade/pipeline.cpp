#include "facade/pipeline.h"

#include "facade/control_group.h"

#include "features/geometry.h"
#include "features/pyramid.h"
#include "postprocess/nms.h"
#include "reference/paths.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace drovan {

namespace {

std::string mebibytes(std::size_t bytes) {
    std::ostringstream text;
    text << (bytes + (std::size_t(1) << 20) - 1) / (std::size_t(1) << 20) << " MiB";
    return text.str();
}

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The address space the process may use, when it is limited.
std::size_t addressSpaceLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

std::size_t featureBytes(const Workspace& workspace) {
    std::size_t bytes = 0;
    for (const FeatureMap& map : workspace.features) {
        bytes = saturatingAdd(bytes, map.bytes());
    }
    return bytes;
}

// The public detection of a row: its corners and component one-based.
Detection detectionOf(const DerivationRow& row) {
    return Detection{static_cast<float>(row.box.x1 + 1), static_cast<float>(row.box.y1 + 1),
                     static_cast<float>(row.box.x2 + 1), static_cast<float>(row.box.y2 + 1),
                     static_cast<float>(row.score), row.component + 1};
}

std::vector<Detection> suppressOverlaps(const Derivations& derivations, double overlap) {
    const std::vector<int32_t> picks = nonMaxSuppression(scoredWindows(derivations), overlap);
    std::vector<Detection> kept;
    kept.reserve(picks.size());
    for (int32_t i : picks) {
        kept.push_back(detectionOf(derivations.rows[static_cast<std::size_t>(i)]));
    }
    return kept;
}

// The candidates' positions and scores as collected and as sorted, the
// sort's permutation, the tables of backtracking and what suppression keeps
// of every row.
std::size_t candidateBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo) {
    const std::size_t lists = 2 * (3 * sizeof(int32_t) + sizeof(double)) + sizeof(int32_t);
    const std::size_t suppression = sizeof(ScoredBox) + 5 * sizeof(double) + sizeof(int32_t) + 1;
    const std::size_t perCandidate = lists + suppression;
    const std::size_t listBytes =
        n > std::numeric_limits<std::size_t>::max() / perCandidate ? std::numeric_limits<std::size_t>::max()
                                                                    : n * perCandidate;
    return saturatingAdd(listBytes, derivationTableBytes(model, n, withBoxesAndInfo));
}

// A model without levels per octave, cell size or padding gives no
// pyramid, and so finds nothing.
bool hasPyramid(const PreparedModel& model) {
    return model.sbin >= 1 && model.levelsPerOctave >= 1 && model.hasPadding && model.padx >= -1 &&
           model.pady >= -1;
}

std::size_t saturatingProduct(std::size_t a, std::size_t b) {
    return (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) ? std::numeric_limits<std::size_t>::max()
                                                                        : a * b;
}

// The working memory of a detection before its candidates are known: the
// padded pyramid, the arrays its construction works in (bounded by a few
// copies of the image as floats, and never below what scales of the first
// octave side by side may take), and the maps of the grammar.
std::size_t detectionBytes(const PreparedModel& model, const ImageView& image,
                           const std::vector<LevelGeometry>& geometry, bool everyMap) {
    std::size_t pyramid = 0;
    std::vector<LevelSize> padded;
    for (const LevelGeometry& level : geometry) {
        const std::int64_t rows = level.paddedRows(model.pady);
        const std::int64_t cols = level.paddedCols(model.padx);
        if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max()) {
            return std::numeric_limits<std::size_t>::max();
        }
        padded.push_back(LevelSize{static_cast<int>(rows), static_cast<int>(cols)});
        const std::size_t cells = saturatingProduct(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
        pyramid = saturatingAdd(pyramid, saturatingProduct(cells, kFeaturePlanes * sizeof(double)));
    }
    const std::size_t pixels = saturatingProduct(static_cast<std::size_t>(image.rows), static_cast<std::size_t>(image.cols));
    const std::size_t working =
        std::max(PyramidOptions().workingBytes, saturatingProduct(pixels, 3 * 8 * sizeof(float)));
    const std::size_t maps = Workspace::mapBytes(model, levelSizes(model, padded), everyMap);
    return saturatingAdd(saturatingAdd(pyramid, working), maps);
}

// Bytes of the unpadded levels of the image for the model's cell size and
// levels per octave.
std::size_t unpaddedBytes(const PreparedModel& model, const ImageView& image) {
    std::size_t bytes = 0;
    try {
        for (const LevelGeometry& level :
             pyramidGeometry(image.rows, image.cols, model.sbin, model.levelsPerOctave)) {
            bytes = saturatingAdd(bytes, saturatingProduct(static_cast<std::size_t>(level.cells()),
                                                           kFeaturePlanes * sizeof(double)));
        }
    } catch (const std::length_error&) {
        return std::numeric_limits<std::size_t>::max();
    }
    return bytes;
}

std::size_t limitOf(const DetectionSettings& settings) {
    return settings.memoryLimit ? settings.memoryLimit : defaultDetectionMemoryLimit();
}

// The reference paths keep every map, as the facade's exported detection does.
bool keepsEveryMap(const DetectionSettings& settings) {
    return settings.everyMap || settings.paths.reference;
}

void requireWithinLimit(std::size_t needed, const DetectionSettings& settings) {
    if (needed > limitOf(settings)) {
        throw MemoryLimitExceeded(needed, limitOf(settings));
    }
}

PyramidOptions pyramidOptions(const DetectionSettings& settings, const Parallelism& parallel,
                              const ProblemReport& problems, Workspace& workspace) {
    PyramidOptions options;
    options.parallelism = parallel.stoppedBy(settings.stop);
    options.problems = problems;
    options.workspace = &workspace.pyramidArrays;
    options.target = settings.paths.target;
    return options;
}

}  // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::size_t needed, std::size_t limit)
    : std::runtime_error("the detection needs " + mebibytes(needed) + " of working memory, more than its limit of " +
                         mebibytes(limit)) {}

std::size_t estimateDetectionBytes(const PreparedModel& model, const ImageView& image, bool everyMap) {
    if (!hasPyramid(model)) {
        return 0;
    }
    try {
        return detectionBytes(model, image, pyramidGeometry(image.rows, image.cols, model.sbin, model.levelsPerOctave),
                              everyMap);
    } catch (const std::length_error&) {
        return std::numeric_limits<std::size_t>::max();
    }
}

ScoringPaths defaultScoringPaths() {
    const char* value = std::getenv("DROVAN_REFERENCE_PATHS");
    ScoringPaths paths;
    paths.reference = value && std::string(value) == "1";
    paths.target = targetFromEnvironment();
    return paths;
}

std::size_t defaultDetectionMemoryLimit() {
    return std::min({physicalMemory(), processControlGroupMemoryLimit(), addressSpaceLimit()}) / 2;
}

void buildPyramid(const PreparedModel& model, const ImageView& image, const DetectionSettings& settings,
                  const Parallelism& parallel, const ProblemReport& problems, Workspace& workspace) {
    settings.stop.throwIfMet();
    workspace.features.clear();
    workspace.scales.clear();
    workspace.padx = model.padx;
    workspace.pady = model.pady;
    if (!hasPyramid(model)) {
        return;
    }
    requireWithinLimit(estimateDetectionBytes(model, image, keepsEveryMap(settings)), settings);
    FeaturePyramid pyramid;
    try {
        buildFeaturePyramid(pyramidPathOf(settings.paths), image, model.sbin, model.levelsPerOctave, model.padx,
                            model.pady, pyramidOptions(settings, parallel, problems, workspace), pyramid);
    } catch (const Stopped&) {
        // Its levels go back to the system with the workspace's other
        // buffers, in the caller's time.
        workspace.features = std::move(pyramid.maps);
        throw;
    }
    workspace.features = std::move(pyramid.maps);
    workspace.scales = std::move(pyramid.scales);
}

Derivations detectInPyramid(const PreparedModel& model, Workspace& workspace, const DetectionSettings& settings,
                            bool withBoxesAndInfo, const Parallelism& parallel, const ProblemReport& problems) {
    const std::size_t limit = limitOf(settings);
    const bool everyMap = keepsEveryMap(settings);
    const std::vector<LevelSize> sizes = levelSizes(model, workspace.features);
    const std::size_t pyramidBytes = featureBytes(workspace);
    const std::size_t mapBytes = Workspace::mapBytes(model, sizes, everyMap);
    if (saturatingAdd(pyramidBytes, mapBytes) > limit) {
        workspace.clear();
        throw MemoryLimitExceeded(saturatingAdd(pyramidBytes, mapBytes), limit);
    }
    const bool windowsOnly = !withBoxesAndInfo && !everyMap && model.windowsAlone();
    const Parallelism loops = parallel.stoppedBy(settings.stop);
    settings.stop.throwIfMet();
    workspace.allocateMaps(model, sizes, everyMap, windowsOnly);
    scorePyramid(model, workspace, settings.paths, loops, problems);
    settings.stop.throwIfMet();

    const std::size_t tableBytes =
        candidateBytes(model, countCandidates(model, workspace, settings.threshold), withBoxesAndInfo);
    if (saturatingAdd(mapBytes, tableBytes) > limit) {
        throw MemoryLimitExceeded(saturatingAdd(mapBytes, tableBytes), limit);
    }
    const Candidates candidates = collectCandidates(model, workspace, settings.threshold);
    settings.stop.throwIfMet();
    const DerivationMaps maps = derivationMaps(model, workspace);
    const DerivationInput input{&model, &maps, workspace.padx, workspace.pady, workspace.scales.data(),
                                workspace.numlevels()};
    Derivations derivations;
    backtrackCandidates(input, candidates, withBoxesAndInfo, loops, &derivations);
    settings.stop.throwIfMet();
    return derivations;
}

std::vector<std::vector<Detection>> detectObjectsTogether(const std::vector<ModelOnImage>& models,
                                                          const ImageView& image, const DetectionSettings& settings,
                                                          const Parallelism& parallel, const ProblemReport& problems,
                                                          int* pyramidsBuilt) {
    std::vector<std::vector<Detection>> found(models.size());
    std::vector<bool> done(models.size(), false);
    int built = 0;
    for (size_t k = 0; k < models.size(); ++k) {
        if (done[k]) {
            continue;
        }
        settings.stop.throwIfMet();
        const PreparedModel& first = *models[k].model;
        std::vector<size_t> group;
        for (size_t j = k; j < models.size(); ++j) {
            const PreparedModel& other = *models[j].model;
            if (!done[j] && hasPyramid(other) && other.sbin == first.sbin &&
                other.levelsPerOctave == first.levelsPerOctave) {
                group.push_back(j);
            }
        }
        if (group.size() < 2) {
            DetectionSettings own = settings;
            own.threshold = models[k].threshold;
            found[k] = detectObjects(first, image, own, parallel, problems, *models[k].workspace);
            done[k] = true;
            built += hasPyramid(first) ? 1 : 0;
            continue;
        }
        // The unpadded levels stay while each model pads them and detects.
        std::size_t largest = 0;
        for (size_t j : group) {
            largest = std::max(largest, estimateDetectionBytes(*models[j].model, image, keepsEveryMap(settings)));
        }
        requireWithinLimit(saturatingAdd(unpaddedBytes(first, image), largest), settings);
        const FeatureLevels levels =
            buildFeatureLevels(pyramidPathOf(settings.paths), image, first.sbin, first.levelsPerOctave,
                               pyramidOptions(settings, parallel, problems, *models[k].workspace));
        ++built;
        for (size_t j : group) {
            const PreparedModel& model = *models[j].model;
            Workspace& workspace = *models[j].workspace;
            settings.stop.throwIfMet();
            FeaturePyramid pyramid = padFeatureLevels(levels, model.padx, model.pady, parallel.stoppedBy(settings.stop));
            workspace.features = std::move(pyramid.maps);
            workspace.scales = std::move(pyramid.scales);
            workspace.padx = model.padx;
            workspace.pady = model.pady;
            DetectionSettings own = settings;
            own.threshold = models[j].threshold;
            found[j] = suppressOverlaps(detectInPyramid(model, workspace, own, false, parallel, problems),
                                        settings.overlap);
            done[j] = true;
        }
    }
    if (pyramidsBuilt) {
        *pyramidsBuilt = built;
    }
    return found;
}

std::vector<Detection> detectObjects(const PreparedModel& model, const ImageView& image,
                                     const DetectionSettings& settings, const Parallelism& parallel,
                                     const ProblemReport& problems, Workspace& workspace) {
    buildPyramid(model, image, settings, parallel, problems, workspace);
    const Derivations derivations = detectInPyramid(model, workspace, settings, false, parallel, problems);
    std::vector<Detection> kept = suppressOverlaps(derivations, settings.overlap);
    settings.stop.throwIfMet();
    return kept;
}

}  // namespace drovan
