#include "facade/pipeline.h"

#include "facade/control_group.h"

#include "features/geometry.h"
#include "features/pyramid.h"
#include "grammar/level_convolution.h"
#include "numeric/arrays.h"
#include "postprocess/nms.h"
#include "reference/paths.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

namespace drovan {

namespace {

std::string mebibytes(std::size_t bytes) {
    std::ostringstream text;
    text << (bytes + (std::size_t(1) << 20) - 1) / (std::size_t(1) << 20) << " MiB";
    return text.str();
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
ByteCount candidateBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo) {
    const std::size_t lists = 2 * (3 * sizeof(int32_t) + sizeof(double)) + sizeof(int32_t);
    const std::size_t suppression = sizeof(ScoredBox) + 5 * sizeof(double) + sizeof(int32_t) + 1;
    return ByteCount::of(n, lists + suppression) + ByteCount(derivationTableBytes(model, n, withBoxesAndInfo));
}

PlanChoices choicesOf(const DetectionSettings& settings, bool withBoxesAndInfo) {
    PlanChoices choices;
    choices.everyMap = settings.everyMap || settings.paths.reference;
    choices.withBoxesAndInfo = withBoxesAndInfo;
    choices.reference = settings.paths.reference;
    choices.groupBytes = settings.levelGroupBytes;
    return choices;
}

// Bytes of the unpadded levels of the image for the model's cell size and
// levels per octave.
ByteCount unpaddedBytes(const PreparedModel& model, const ImageView& image) {
    ByteCount bytes;
    try {
        for (const LevelGeometry& level :
             pyramidGeometry(image.rows, image.cols, model.sbin, model.levelsPerOctave)) {
            bytes += ByteCount::of(static_cast<std::size_t>(level.cells()), kFeaturePlanes * sizeof(double));
        }
    } catch (const std::length_error&) {
        return ByteCount::largest();
    }
    return bytes;
}

std::size_t limitOf(const DetectionSettings& settings) {
    return settings.memoryLimit ? settings.memoryLimit : defaultDetectionMemoryLimit();
}

void tell(const DetectionSettings& settings, DetectionStage stage, int group, const Workspace& workspace) {
    if (settings.observer) {
        settings.observer(stage, group, workspace);
    }
}

// The grammar over the convolved levels, told when done.
void applyGrammarTelling(const PreparedModel& model, Workspace& workspace, const DetectionSettings& settings,
                         const Parallelism& loops, int group) {
    applyGrammar(model, workspace, settings.paths, loops);
    settings.stop.throwIfMet();
    tell(settings, DetectionStage::kGrammar, group, workspace);
}

// scorePyramid's two halves, each told when done.
void scoreTelling(const PreparedModel& model, Workspace& workspace, const DetectionSettings& settings,
                  const Parallelism& loops, const ProblemReport& problems, int group) {
    convolvePyramid(model, workspace, settings.paths, loops, problems);
    settings.stop.throwIfMet();
    tell(settings, DetectionStage::kConvolution, group, workspace);
    applyGrammarTelling(model, workspace, settings, loops, group);
}

void requireWithinLimit(ByteCount needed, const DetectionSettings& settings) {
    if (needed > ByteCount(limitOf(settings))) {
        throw MemoryLimitExceeded(needed.value(), limitOf(settings));
    }
}

PyramidOptions pyramidOptions(const DetectionSettings& settings, const Parallelism& parallel,
                              const ProblemReport& problems, Workspace& workspace) {
    PyramidOptions options;
    options.parallelism = parallel.stoppedBy(settings.stop);
    options.problems = problems;
    options.workspace = &workspace.pyramidArrays();
    options.target = settings.paths.target;
    return options;
}

}  // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::size_t needed, std::size_t limit)
    : std::runtime_error("the detection needs " + mebibytes(needed) + " of working memory, more than its limit of " +
                         mebibytes(limit)) {}

DetectionPlan planDetection(const PreparedModel& model, const ImageView& image, const DetectionSettings& settings,
                            bool withBoxesAndInfo) {
    return planDetection(model, image.rows, image.cols, image.channels, choicesOf(settings, withBoxesAndInfo));
}

std::size_t estimateDetectionBytes(const PreparedModel& model, const ImageView& image, bool everyMap) {
    DetectionSettings settings;
    settings.everyMap = everyMap;
    return planDetection(model, image, settings, false).needed.value();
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

namespace {

// The pyramid a construction made, in the workspace with the model's padding.
void takePyramid(const PreparedModel& model, FeaturePyramid& pyramid, Workspace& workspace) {
    workspace.takePyramid(std::move(pyramid), model.padx, model.pady);
}

// The padded levels of the chains, in the workspace: on the fast path of a
// three-channel image from the plan's geometry, otherwise (every chain) as
// buildFeaturePyramid makes them. Given a convolution (which it then
// makes), the fast path convolves the levels as they are finished while the
// construction goes on; the pieces left when it ends are run by the caller.
void buildChains(const PreparedModel& model, const ImageView& image, const DetectionPlan& plan,
                 const std::vector<bool>& chains, const DetectionSettings& settings, const Parallelism& parallel,
                 const ProblemReport& problems, Workspace& workspace,
                 std::unique_ptr<LevelConvolution>* convolution = nullptr) {
    PyramidOptions options = pyramidOptions(settings, parallel, problems, workspace);
    FeaturePyramid pyramid;
    try {
        if (!settings.paths.reference && image.channels == 3) {
            if (convolution) {
                *convolution = std::make_unique<LevelConvolution>(model, workspace, settings.paths.target, pyramid.maps);
                options.follower = convolution->get();
            }
            buildFeatureChains(image, plan.geometry, model.levelsPerOctave, model.padx, model.pady, chains, options,
                               pyramid);
        } else {
            buildFeaturePyramid(pyramidPathOf(settings.paths), image, model.sbin, model.levelsPerOctave, model.padx,
                                model.pady, options, pyramid);
        }
    } catch (const Stopped&) {
        // Its levels go back to the system with the workspace's other
        // buffers, in the caller's time.
        takePyramid(model, pyramid, workspace);
        throw;
    }
    takePyramid(model, pyramid, workspace);
    if (convolution && *convolution) {
        (*convolution)->readFromWorkspace();
    }
}

// Whether the detection convolves its levels while its pyramid is built:
// on the fast path, when every level is scored at once (a plan in groups
// frees the construction's arrays before it makes the maps).
bool overlapsConvolution(const ImageView& image, const DetectionPlan& plan, const DetectionSettings& settings) {
    return settings.paths.overlap && !settings.paths.reference && image.channels == 3 && plan.hasPyramid &&
           !plan.byGroups();
}

// Given a convolution, the maps are allocated first, so that each level can
// be convolved once its features are final.
void buildPlannedPyramid(const PreparedModel& model, const ImageView& image, const DetectionPlan& plan,
                         const DetectionSettings& settings, const Parallelism& parallel, const ProblemReport& problems,
                         Workspace& workspace, std::unique_ptr<LevelConvolution>* convolution = nullptr) {
    settings.stop.throwIfMet();
    workspace.releasePyramid();
    workspace.setPadding(model.padx, model.pady);
    if (!plan.hasPyramid) {
        return;
    }
    requireWithinLimit(plan.needed, settings);
    if (convolution) {
        workspace.allocateMaps(model, plan.sizes, plan.everyMap, plan.windowsOnly);
    }
    buildChains(model, image, plan, plan.groups.front().chains, settings, parallel, problems, workspace, convolution);
    tell(settings, DetectionStage::kPyramid, 0, workspace);
}

// requires: overlapsConvolution(image, plan, settings).
// ensures: buildPlannedPyramid and the convolution of every level, each
//          level's filters applied once its features were final.
void buildAndConvolve(const PreparedModel& model, const ImageView& image, const DetectionPlan& plan,
                      const DetectionSettings& settings, const Parallelism& parallel, const ProblemReport& problems,
                      Workspace& workspace) {
    std::unique_ptr<LevelConvolution> convolution;
    buildPlannedPyramid(model, image, plan, settings, parallel, problems, workspace, &convolution);
    convolution->finish(parallel.stoppedBy(settings.stop));
    settings.stop.throwIfMet();
    tell(settings, DetectionStage::kConvolution, 0, workspace);
}

// Backtracked candidates of a level, or of all levels in the order of the
// levels and, within a level, of the columns: the order in which a
// detection of every level at once collects them.
struct CollectedRows {
    std::vector<double> scores;
    std::vector<DerivationRow> rows;
};

// Sorts the collected rows as collectCandidates sorts the candidates (the
// same sort on the same sequence, so ties between levels fall the same way).
Derivations sortedDerivations(const PreparedModel& model, CollectedRows& collected) {
    const int n = static_cast<int>(collected.scores.size());
    int32_t* perm = nullptr;
    shellSort(collected.scores.data(), n, 1, &perm);
    std::unique_ptr<int32_t[]> order(perm);
    Derivations derivations;
    derivations.filters = static_cast<int>(model.filters.size());
    derivations.symbols = static_cast<int>(model.symbols.size());
    derivations.rows.reserve(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        derivations.rows.push_back(collected.rows[static_cast<size_t>(order[k])]);
    }
    return derivations;
}

// Backtracks the candidates of the group's levels, which the workspace has
// just scored, and adds them to the rows of their levels.
void backtrackGroup(const PreparedModel& model, const Workspace& workspace, const LevelGroup& group,
                    const DetectionSettings& settings, const Parallelism& loops, std::vector<CollectedRows>& perLevel) {
    Candidates found;
    for (int l : group.levels) {
        appendLevelCandidates(model, workspace, settings.threshold, l, &found);
    }
    const DerivationMaps maps = derivationMaps(model, workspace);
    const DerivationInput input{&model, &maps, workspace.padx(), workspace.pady(), workspace.scales().data(),
                                workspace.numlevels()};
    Derivations derivations;
    backtrackCandidates(input, found, false, loops, &derivations);
    for (int k = 0; k < found.count(); ++k) {
        CollectedRows& level = perLevel[static_cast<size_t>(found.level[static_cast<size_t>(k)])];
        level.scores.push_back(found.score[static_cast<size_t>(k)]);
        level.rows.push_back(derivations.rows[static_cast<size_t>(k)]);
    }
}

CollectedRows inLevelOrder(std::vector<CollectedRows>& perLevel) {
    CollectedRows all;
    for (CollectedRows& level : perLevel) {
        all.scores.insert(all.scores.end(), level.scores.begin(), level.scores.end());
        all.rows.insert(all.rows.end(), level.rows.begin(), level.rows.end());
        level = CollectedRows();
    }
    return all;
}

// The detection of a plan in groups of chains: each group's levels are
// built, scored and backtracked, then freed, before the next group starts;
// the candidates of all groups are then sorted together as one detection of
// every level sorts them.
Derivations detectByGroups(const PreparedModel& model, const ImageView& image, const DetectionPlan& plan,
                           const DetectionSettings& settings, const Parallelism& parallel,
                           const ProblemReport& problems, Workspace& workspace) {
    requireWithinLimit(plan.needed, settings);
    const Parallelism loops = parallel.stoppedBy(settings.stop);
    workspace.releasePyramid();
    workspace.allocateMaps(model, plan.sizes, false, true);
    std::vector<CollectedRows> perLevel(static_cast<size_t>(plan.numlevels()));
    std::size_t collected = 0;
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        const LevelGroup& group = plan.groups[g];
        const int index = static_cast<int>(g);
        settings.stop.throwIfMet();
        buildChains(model, image, plan, group.chains, settings, parallel, problems, workspace);
        tell(settings, DetectionStage::kPyramid, index, workspace);
        // The next group's construction needs smaller arrays than this one's.
        workspace.pyramidArrays().release();
        workspace.scoreOnly(group.levels);
        scoreTelling(model, workspace, settings, loops, problems, index);
        for (int l : group.levels) {
            collected += countLevelCandidates(model, workspace, settings.threshold, l);
        }
        requireWithinLimit(plan.needed + candidateBytes(model, collected, false), settings);
        backtrackGroup(model, workspace, group, settings, loops, perLevel);
        settings.stop.throwIfMet();
        tell(settings, DetectionStage::kExtraction, index, workspace);
        workspace.releaseScoredLevels();
    }
    CollectedRows all = inLevelOrder(perLevel);
    return sortedDerivations(model, all);
}

// The candidates of the scored levels of the workspace, each backtracked,
// once their tables fit the limit beside the maps.
Derivations backtrackScored(const PreparedModel& model, Workspace& workspace, const DetectionSettings& settings,
                            bool withBoxesAndInfo, ByteCount mapBytes, const Parallelism& loops) {
    const std::size_t limit = limitOf(settings);
    const ByteCount tableBytes =
        candidateBytes(model, countCandidates(model, workspace, settings.threshold), withBoxesAndInfo);
    if (mapBytes + tableBytes > ByteCount(limit)) {
        throw MemoryLimitExceeded((mapBytes + tableBytes).value(), limit);
    }
    const Candidates candidates = collectCandidates(model, workspace, settings.threshold);
    settings.stop.throwIfMet();
    const DerivationMaps maps = derivationMaps(model, workspace);
    const DerivationInput input{&model, &maps, workspace.padx(), workspace.pady(), workspace.scales().data(),
                                workspace.numlevels()};
    Derivations derivations;
    backtrackCandidates(input, candidates, withBoxesAndInfo, loops, &derivations);
    settings.stop.throwIfMet();
    tell(settings, DetectionStage::kExtraction, 0, workspace);
    return derivations;
}

}  // namespace

void buildPyramid(const PreparedModel& model, const ImageView& image, const DetectionSettings& settings,
                  const Parallelism& parallel, const ProblemReport& problems, Workspace& workspace) {
    DetectionSettings whole = settings;
    whole.levelGroupBytes = 0;
    buildPlannedPyramid(model, image, planDetection(model, image, whole, false), settings, parallel, problems,
                        workspace);
}

Derivations detectInPyramid(const PreparedModel& model, Workspace& workspace, const DetectionSettings& settings,
                            bool withBoxesAndInfo, const Parallelism& parallel, const ProblemReport& problems) {
    const std::size_t limit = limitOf(settings);
    const bool everyMap = settings.everyMap || settings.paths.reference;
    const std::vector<LevelSize> sizes = levelSizes(model, workspace.featureMaps());
    const ByteCount pyramidBytes = ByteCount(workspace.heldFeatureBytes());
    const ByteCount mapBytes(Workspace::mapBytes(model, sizes, everyMap));
    if (pyramidBytes + mapBytes > ByteCount(limit)) {
        workspace.clear();
        throw MemoryLimitExceeded((pyramidBytes + mapBytes).value(), limit);
    }
    const bool windowsOnly = !withBoxesAndInfo && !everyMap && model.windowsAlone();
    const Parallelism loops = parallel.stoppedBy(settings.stop);
    settings.stop.throwIfMet();
    workspace.allocateMaps(model, sizes, everyMap, windowsOnly);
    scoreTelling(model, workspace, settings, loops, problems, 0);
    return backtrackScored(model, workspace, settings, withBoxesAndInfo, ByteCount(mapBytes), loops);
}

std::vector<std::vector<Detection>> detectObjectsTogether(const std::vector<ModelOnImage>& models,
                                                          const ImageView& image, const DetectionSettings& settings,
                                                          const Parallelism& parallel, const ProblemReport& problems,
                                                          int* pyramidsBuilt) {
    std::vector<std::vector<Detection>> found(models.size());
    std::vector<bool> done(models.size(), false);
    DetectionSettings whole = settings;
    whole.levelGroupBytes = 0;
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
            if (!done[j] && modelHasPyramid(other) && other.sbin == first.sbin &&
                other.levelsPerOctave == first.levelsPerOctave) {
                group.push_back(j);
            }
        }
        if (group.size() < 2) {
            DetectionSettings own = settings;
            own.threshold = models[k].threshold;
            found[k] = detectObjects(first, image, own, parallel, problems, *models[k].workspace);
            done[k] = true;
            built += modelHasPyramid(first) ? 1 : 0;
            continue;
        }
        // The unpadded levels stay while each model pads them and detects.
        ByteCount largest;
        for (size_t j : group) {
            largest = max(largest, planDetection(*models[j].model, image, whole, false).needed);
        }
        requireWithinLimit(unpaddedBytes(first, image) + largest, settings);
        const FeatureLevels levels =
            buildFeatureLevels(pyramidPathOf(settings.paths), image, first.sbin, first.levelsPerOctave,
                               pyramidOptions(settings, parallel, problems, *models[k].workspace));
        ++built;
        for (size_t j : group) {
            const PreparedModel& model = *models[j].model;
            Workspace& workspace = *models[j].workspace;
            settings.stop.throwIfMet();
            FeaturePyramid pyramid = padFeatureLevels(levels, model.padx, model.pady, parallel.stoppedBy(settings.stop));
            takePyramid(model, pyramid, workspace);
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
    const DetectionPlan plan = planDetection(model, image, settings, false);
    Derivations derivations;
    if (plan.byGroups()) {
        derivations = detectByGroups(model, image, plan, settings, parallel, problems, workspace);
    } else if (overlapsConvolution(image, plan, settings)) {
        buildAndConvolve(model, image, plan, settings, parallel, problems, workspace);
        const Parallelism loops = parallel.stoppedBy(settings.stop);
        applyGrammarTelling(model, workspace, settings, loops, 0);
        derivations = backtrackScored(model, workspace, settings, false, plan.mapBytes, loops);
    } else {
        buildPlannedPyramid(model, image, plan, settings, parallel, problems, workspace);
        derivations = detectInPyramid(model, workspace, settings, false, parallel, problems);
    }
    std::vector<Detection> kept = suppressOverlaps(derivations, settings.overlap);
    settings.stop.throwIfMet();
    tell(settings, DetectionStage::kSuppression, 0, workspace);
    return kept;
}

}  // namespace drovan
