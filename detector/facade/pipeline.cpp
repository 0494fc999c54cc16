#include "facade/pipeline.h"

#include "facade/control_group.h"
#include "facade/shared_pyramid_plan.h"

#include "features/geometry.h"
#include "features/pyramid.h"
#include "grammar/extraction_maps.h"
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

std::size_t limitOf(const DetectionSettings& settings) {
    return settings.memoryLimit ? settings.memoryLimit : defaultDetectionMemoryLimit();
}

void tell(const DetectionSettings& settings, DetectionStage stage, int group, const Workspace& workspace) {
    if (settings.observer) {
        settings.observer(stage, group, workspace);
    }
}

void requireWithinLimit(ByteCount needed, std::size_t limit) {
    if (needed > ByteCount(limit)) {
        throw MemoryLimitExceeded(needed.value(), limit);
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

PlanChoices planChoicesOf(const DetectionSettings& settings, bool withBoxesAndInfo) {
    PlanChoices choices;
    choices.everyMap = settings.everyMap || settings.paths.reference;
    choices.withBoxesAndInfo = withBoxesAndInfo;
    choices.reference = settings.paths.reference;
    choices.groupBytes = settings.levelGroupBytes;
    return choices;
}

DetectionPlan planDetection(const PreparedModel& model, const ImageView& image, const DetectionSettings& settings,
                            bool withBoxesAndInfo) {
    return planDetection(model, image.rows, image.cols, image.channels, planChoicesOf(settings, withBoxesAndInfo));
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

// Backtracked candidates of a level: their scores and rows in the order of
// the level's columns.
struct CollectedRows {
    std::vector<double> scores;
    std::vector<DerivationRow> rows;
};

// One detection as its stages share it: what it works from and what the
// stages before have left for the next.
struct DetectionRun {
    const PreparedModel& model;
    const DetectionPlan& plan;
    const DetectionSettings& settings;
    const Parallelism& parallel;  // the thread budget
    Parallelism loops;            // the same, stopped by settings.stop
    const ProblemReport& problems;
    Workspace& workspace;
    // The working memory the detection may use, read once: the default
    // limit reads the control group's files, which takes as long as a
    // small stage.
    const std::size_t limit;
    const ImageView* image;  // none where the caller has built the pyramid
    // The unpadded levels several models share, which the pyramid stage
    // pads instead of building them from the image; none when not shared.
    const FeatureLevels* shared = nullptr;
    // Whether each level is convolved while the pyramid's later levels are
    // still being built, and the convolution that does it.
    bool overlap = false;
    std::unique_ptr<LevelConvolution> convolution;
    // The candidates of a detection in groups, backtracked group by group;
    // the group's candidates and rows in arrays that every group reuses.
    std::vector<CollectedRows> perLevel;
    std::size_t collected = 0;
    Candidates groupCandidates;
    GroupViews groupViews;
    Derivations groupRows;
    Derivations derivations;
    std::vector<Detection> kept;

    DetectionRun(const PreparedModel& model, const DetectionPlan& plan, const DetectionSettings& settings,
                 const Parallelism& parallel, const ProblemReport& problems, Workspace& workspace,
                 const ImageView* image)
        : model(model), plan(plan), settings(settings), parallel(parallel), loops(parallel.stoppedBy(settings.stop)),
          problems(problems), workspace(workspace), limit(limitOf(settings)), image(image) {}
};

// The pyramid a construction made, in the workspace with the model's padding.
void takePyramid(const PreparedModel& model, FeaturePyramid& pyramid, Workspace& workspace) {
    workspace.takePyramid(std::move(pyramid), model.padx, model.pady);
}

void prepareMaps(DetectionRun& run);

// The padded levels of the group's chains, in the workspace: the shared
// levels padded, on the fast path of a three-channel image from the plan's
// geometry, otherwise (every chain) as buildFeaturePyramid makes them.
void buildLevels(DetectionRun& run, const LevelGroup& group) {
    if (!run.plan.hasPyramid) {
        return;
    }
    if (run.shared) {
        FeaturePyramid pyramid =
            padFeatureLevels(*run.shared, group.levels, run.model.padx, run.model.pady, run.loops);
        takePyramid(run.model, pyramid, run.workspace);
        return;
    }
    const ImageView& image = *run.image;
    const PreparedModel& model = run.model;
    PyramidOptions options = pyramidOptions(run.settings, run.parallel, run.problems, run.workspace);
    FeaturePyramid pyramid;
    try {
        if (!run.settings.paths.reference && image.channels == 3) {
            if (run.overlap) {
                // The maps come first, so that each level can be convolved
                // once its features are final.
                prepareMaps(run);
                run.convolution =
                    std::make_unique<LevelConvolution>(model, run.workspace, run.settings.paths.target, pyramid.maps);
                options.follower = run.convolution.get();
            }
            buildFeatureChains(image, run.plan.geometry, model.levelsPerOctave, model.padx, model.pady, group.chains,
                               options, pyramid);
        } else {
            buildFeaturePyramid(pyramidPathOf(run.settings.paths), image, model.sbin, model.levelsPerOctave,
                                model.padx, model.pady, options, pyramid);
        }
    } catch (const Stopped&) {
        // Its levels go back to the system with the workspace's other
        // buffers, in the caller's time.
        takePyramid(model, pyramid, run.workspace);
        throw;
    }
    takePyramid(model, pyramid, run.workspace);
    if (run.convolution) {
        run.convolution->readFromWorkspace();
    }
}

// The maps of every level at once, for the pyramid the workspace holds.
// throws: MemoryLimitExceeded, the workspace cleared, when its levels and
//         the maps would exceed the limit.
void prepareMaps(DetectionRun& run) {
    const ByteCount held = run.plan.featureBytes + run.plan.mapBytes;
    if (held > ByteCount(run.limit)) {
        run.workspace.clear();
        requireWithinLimit(held, run.limit);
    }
    run.workspace.allocateMaps(run.model, run.plan.sizes, run.plan.everyMap, run.plan.windowsOnly);
}

void convolveLevels(DetectionRun& run, const LevelGroup& group) {
    if (run.convolution) {
        // What the construction's idle threads left.
        run.convolution->finish(run.loops);
        run.convolution.reset();
        return;
    }
    if (run.plan.byGroups()) {
        // The construction's arrays go before the maps come; the next
        // group's construction needs smaller ones than this one's.
        run.workspace.pyramidArrays().release();
        run.workspace.scoreOnly(group.levels);
    } else {
        prepareMaps(run);
    }
    convolvePyramid(run.model, run.workspace, run.settings.paths, run.loops, run.problems);
}

void applyRules(DetectionRun& run, const LevelGroup&) {
    applyGrammar(run.model, run.workspace, run.settings.paths, run.loops);
}

// Backtracks the candidates of the group's levels, which the workspace has
// just scored, and adds them to the rows of their levels.
void backtrackGroup(DetectionRun& run, const LevelGroup& group) {
    const PreparedModel& model = run.model;
    const Workspace& workspace = run.workspace;
    for (int l : group.levels) {
        run.collected += countLevelCandidates(model, workspace, run.settings.threshold, l);
    }
    requireWithinLimit(run.plan.needed + candidateBytes(model, run.collected, false), run.limit);
    Candidates& found = run.groupCandidates;
    for (std::vector<int32_t>* column : {&found.x, &found.y, &found.level}) {
        column->clear();
    }
    found.score.clear();
    for (int l : group.levels) {
        appendLevelCandidates(model, workspace, run.settings.threshold, l, &found);
    }
    if (found.count() == 0) {
        return;
    }
    const DerivationMaps& maps = run.groupViews.of(model, workspace, group.levels);
    const DerivationInput input{&model, &maps, workspace.padx(), workspace.pady(), workspace.scales().data(),
                                workspace.numlevels()};
    Derivations& derivations = run.groupRows;
    backtrackCandidates(input, found, false, run.loops, &derivations);
    run.perLevel.resize(static_cast<size_t>(run.plan.numlevels()));
    for (int k = 0; k < found.count(); ++k) {
        CollectedRows& level = run.perLevel[static_cast<size_t>(found.level[static_cast<size_t>(k)])];
        level.scores.push_back(found.score[static_cast<size_t>(k)]);
        level.rows.push_back(derivations.rows[static_cast<size_t>(k)]);
    }
}

// Backtracks every candidate of every level, best first.
void backtrackAll(DetectionRun& run) {
    const PreparedModel& model = run.model;
    const Workspace& workspace = run.workspace;
    const std::size_t count = countCandidates(model, workspace, run.settings.threshold);
    const ByteCount tableBytes = candidateBytes(model, count, run.plan.withBoxesAndInfo);
    requireWithinLimit(run.plan.mapBytes + tableBytes, run.limit);
    // Without candidates the maps are neither scanned again nor looked into.
    const Candidates candidates = count ? collectCandidates(model, workspace, run.settings.threshold) : Candidates();
    run.settings.stop.throwIfMet();
    const DerivationMaps maps = count ? derivationMaps(model, workspace) : DerivationMaps();
    const DerivationInput input{&model, &maps, workspace.padx(), workspace.pady(), workspace.scales().data(),
                                workspace.numlevels()};
    backtrackCandidates(input, candidates, run.plan.withBoxesAndInfo, run.loops, &run.derivations);
}

void extractCandidates(DetectionRun& run, const LevelGroup& group) {
    if (run.plan.byGroups()) {
        backtrackGroup(run, group);
    } else {
        backtrackAll(run);
    }
}

// The rows of a detection in groups, merged in the order of the levels and,
// within a level, of the columns (the order in which a detection of every
// level at once collects them), then sorted as collectCandidates sorts them:
// the same sort on the same sequence, so ties between levels fall the same
// way.
Derivations mergedDerivations(DetectionRun& run) {
    CollectedRows all;
    for (CollectedRows& level : run.perLevel) {
        all.scores.insert(all.scores.end(), level.scores.begin(), level.scores.end());
        all.rows.insert(all.rows.end(), level.rows.begin(), level.rows.end());
        level = CollectedRows();
    }
    const int n = static_cast<int>(all.scores.size());
    int32_t* perm = nullptr;
    shellSort(all.scores.data(), n, 1, &perm);
    std::unique_ptr<int32_t[]> order(perm);
    Derivations derivations;
    derivations.filters = static_cast<int>(run.model.filters.size());
    derivations.symbols = static_cast<int>(run.model.symbols.size());
    derivations.rows.reserve(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        derivations.rows.push_back(all.rows[static_cast<size_t>(order[k])]);
    }
    return derivations;
}

void suppress(DetectionRun& run, const LevelGroup&) {
    if (run.plan.byGroups()) {
        run.derivations = mergedDerivations(run);
    }
    run.kept = suppressOverlaps(run.derivations, run.settings.overlap);
}

// A stage of the detection and what it does to a group of levels.
struct Stage {
    DetectionStage stage;
    const char* name;
    void (*run)(DetectionRun& run, const LevelGroup& group);
};

// The detection's stages in their order. All but the last run for every
// group of levels of the plan, one group after the other; the suppression
// runs once, on the candidates of every group.
constexpr Stage kStages[kDetectionStages] = {
    {DetectionStage::kPyramid, "pyramid", buildLevels},
    {DetectionStage::kConvolution, "convolution", convolveLevels},
    {DetectionStage::kGrammar, "rules and transforms", applyRules},
    {DetectionStage::kExtraction, "extraction", extractCandidates},
    {DetectionStage::kSuppression, "suppression", suppress},
};

void runStage(DetectionRun& run, const Stage& stage, int group) {
    run.settings.stop.throwIfMet();
    stage.run(run, run.plan.groups[static_cast<size_t>(group)]);
    run.settings.stop.throwIfMet();
    tell(run.settings, stage.stage, group, run.workspace);
}

// Runs the stages first to last of the detection, each told to the
// observer: those of the groups for every group, a group's maps and
// features freed once it is backtracked when there are several.
void runStages(DetectionRun& run, DetectionStage first, DetectionStage last) {
    const int from = static_cast<int>(first);
    const int to = static_cast<int>(last);
    const int perGroup = std::min(to, static_cast<int>(DetectionStage::kExtraction));
    for (int g = 0; g < static_cast<int>(run.plan.groups.size()); ++g) {
        for (int s = from; s <= perGroup; ++s) {
            runStage(run, kStages[s], g);
        }
        if (run.plan.byGroups()) {
            run.workspace.releaseScoredLevels();
        }
    }
    if (to == static_cast<int>(DetectionStage::kSuppression)) {
        runStage(run, kStages[to], 0);
    }
}

// Readies the workspace for the detection of a plan: nothing of the image
// before held, the limit checked against what the plan needs, and for a
// detection in groups the maps laid out for them all.
void startDetection(DetectionRun& run) {
    run.settings.stop.throwIfMet();
    run.workspace.releasePyramid();
    run.workspace.setPadding(run.model.padx, run.model.pady);
    if (run.plan.hasPyramid) {
        requireWithinLimit(run.plan.needed, run.limit);
    }
    if (run.plan.byGroups()) {
        run.workspace.allocateMaps(run.model, run.plan.sizes, false, true);
    }
}

// Whether a detection that runs every stage convolves its levels while its
// pyramid is built: on the fast path of a three-channel image, when every
// level is scored at once (a plan in groups frees the construction's arrays
// before it makes the maps).
bool overlapsConvolution(const DetectionRun& run) {
    const ScoringPaths& paths = run.settings.paths;
    return paths.overlap && !paths.reference && run.image && run.image->channels == 3 && !run.shared &&
           run.plan.hasPyramid && !run.plan.byGroups();
}

void requireOneGroup(const DetectionPlan& plan) {
    if (plan.byGroups()) {
        throw std::invalid_argument("a detection in groups of levels runs whole");
    }
}

std::vector<const PreparedModel*> preparedModelsOf(const std::vector<ModelOnImage>& models) {
    std::vector<const PreparedModel*> prepared;
    for (const ModelOnImage& entry : models) {
        prepared.push_back(entry.model);
    }
    return prepared;
}

// The plan of models that share their levels.
SharedPyramidPlan planSharedLevels(const std::vector<ModelOnImage>& models, const ImageView& image,
                                   const DetectionSettings& settings) {
    return planSharedPyramid(preparedModelsOf(models), image.rows, image.cols, image.channels,
                             planChoicesOf(settings, false));
}

// The unpadded levels of the plan's group g that its models share: every
// level as buildFeatureLevels makes them, or the group's chains on the fast
// path, built without a border, the arrays of their construction freed
// before the first model pads them.
FeatureLevels buildSharedLevels(const SharedPyramidPlan& plan, int g, const PreparedModel& model,
                                const ImageView& image, const DetectionSettings& settings,
                                const Parallelism& parallel, const ProblemReport& problems, Workspace& workspace) {
    const PyramidOptions options = pyramidOptions(settings, parallel, problems, workspace);
    if (!plan.byGroups()) {
        return buildFeatureLevels(pyramidPathOf(settings.paths), image, model.sbin, model.levelsPerOctave, options);
    }
    const DetectionPlan& geometry = plan.plans.front();
    FeaturePyramid chains;
    buildFeatureChains(image, geometry.geometry, model.levelsPerOctave, -1, -1,
                       geometry.groups[static_cast<size_t>(g)].chains, options, chains);
    workspace.pyramidArrays().release();
    FeatureLevels levels;
    levels.maps = std::move(chains.maps);
    levels.scales = std::move(chains.scales);
    levels.numlevels = chains.numlevels;
    return levels;
}

// requires: at least two models, all with a pyramid, of one cell size and
//           number of levels per octave; no two share a workspace.
// ensures: what detectObjects gives each model alone. The shared levels of
//          each group of the plan are built once and every model pads,
//          scores and backtracks them, one model after the other, before
//          the next group's are built; a model's suppression follows its
//          last group.
std::vector<std::vector<Detection>> detectOnSharedLevels(const std::vector<ModelOnImage>& models,
                                                         const ImageView& image, const DetectionSettings& settings,
                                                         const Parallelism& parallel, const ProblemReport& problems) {
    const SharedPyramidPlan plan = planSharedLevels(models, image, settings);
    requireWithinLimit(plan.needed, limitOf(settings));
    std::vector<DetectionSettings> own(models.size(), settings);
    std::vector<std::unique_ptr<DetectionRun>> runs;
    for (size_t i = 0; i < models.size(); ++i) {
        own[i].threshold = models[i].threshold;
        runs.push_back(std::make_unique<DetectionRun>(*models[i].model, plan.plans[i], own[i], parallel, problems,
                                                      *models[i].workspace, &image));
        startDetection(*runs.back());
    }
    const int groups = static_cast<int>(plan.groupBytes.size());
    const int lastPerGroup = static_cast<int>(DetectionStage::kExtraction);
    for (int g = 0; g < groups; ++g) {
        const FeatureLevels levels = buildSharedLevels(plan, g, *models.front().model, image, settings, parallel,
                                                       problems, *models.front().workspace);
        for (const std::unique_ptr<DetectionRun>& run : runs) {
            run->shared = &levels;
            for (int s = 0; s <= lastPerGroup; ++s) {
                runStage(*run, kStages[s], g);
            }
            if (plan.byGroups()) {
                run->workspace.releaseScoredLevels();
            }
            if (g == groups - 1) {
                runStage(*run, kStages[static_cast<int>(DetectionStage::kSuppression)], 0);
            }
        }
    }
    std::vector<std::vector<Detection>> kept;
    for (const std::unique_ptr<DetectionRun>& run : runs) {
        kept.push_back(std::move(run->kept));
    }
    return kept;
}

}  // namespace

const char* stageName(DetectionStage stage) { return kStages[static_cast<int>(stage)].name; }

void buildPyramid(const PreparedModel& model, const ImageView& image, const DetectionPlan& plan,
                  const DetectionSettings& settings, const Parallelism& parallel, const ProblemReport& problems,
                  Workspace& workspace) {
    requireOneGroup(plan);
    DetectionRun run(model, plan, settings, parallel, problems, workspace, &image);
    startDetection(run);
    runStages(run, DetectionStage::kPyramid, DetectionStage::kPyramid);
}

Derivations detectInPyramid(const PreparedModel& model, const DetectionPlan& plan, Workspace& workspace,
                            const DetectionSettings& settings, const Parallelism& parallel,
                            const ProblemReport& problems) {
    requireOneGroup(plan);
    DetectionRun run(model, plan, settings, parallel, problems, workspace, nullptr);
    runStages(run, DetectionStage::kConvolution, DetectionStage::kExtraction);
    return std::move(run.derivations);
}

std::vector<std::vector<Detection>> detectObjectsTogether(const std::vector<ModelOnImage>& models,
                                                          const ImageView& image, const DetectionSettings& settings,
                                                          const Parallelism& parallel, const ProblemReport& problems,
                                                          int* pyramidsBuilt) {
    std::vector<std::vector<Detection>> found(models.size());
    // Every detection of the call works within the limit read here, once.
    DetectionSettings limited = settings;
    limited.memoryLimit = limitOf(settings);
    int built = 0;
    for (const std::vector<size_t>& set : modelsSharingLevels(preparedModelsOf(models))) {
        settings.stop.throwIfMet();
        const ModelOnImage& first = models[set.front()];
        if (set.size() == 1) {
            DetectionSettings own = limited;
            own.threshold = first.threshold;
            found[set.front()] = detectObjects(*first.model, image, own, parallel, problems, *first.workspace);
            built += modelHasPyramid(*first.model) ? 1 : 0;
            continue;
        }
        std::vector<ModelOnImage> sharing;
        for (size_t k : set) {
            sharing.push_back(models[k]);
        }
        std::vector<std::vector<Detection>> kept = detectOnSharedLevels(sharing, image, limited, parallel, problems);
        ++built;
        for (size_t i = 0; i < set.size(); ++i) {
            found[set[i]] = std::move(kept[i]);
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
    return detectObjects(model, planDetection(model, image, settings, false), image, settings, parallel, problems,
                         workspace);
}

std::vector<Detection> detectObjects(const PreparedModel& model, const DetectionPlan& plan, const ImageView& image,
                                     const DetectionSettings& settings, const Parallelism& parallel,
                                     const ProblemReport& problems, Workspace& workspace) {
    DetectionRun run(model, plan, settings, parallel, problems, workspace, &image);
    run.overlap = overlapsConvolution(run);
    startDetection(run);
    runStages(run, DetectionStage::kPyramid, DetectionStage::kSuppression);
    return std::move(run.kept);
}

}  // namespace drovan
