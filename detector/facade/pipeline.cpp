#include "facade/pipeline.h"

#include "features/pyramid_bridge.h"
#include "postprocess/nms.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

// The memory limit of the process's control group, when it sets one.
std::size_t controlGroupLimit() {
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        std::ifstream file(path);
        unsigned long long value = 0;
        if (file >> value && value > 0) {
            return static_cast<std::size_t>(std::min<unsigned long long>(value, std::numeric_limits<std::size_t>::max()));
        }
    }
    return std::numeric_limits<std::size_t>::max();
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

std::vector<Detection> suppressOverlaps(const DerivationTables& tables, double overlap) {
    const std::vector<int32_t> picks = nonMaxSuppression(tables.dets.data(), tables.count, overlap);
    std::vector<Detection> kept;
    kept.reserve(picks.size());
    for (int32_t i : picks) {
        const double* row = tables.dets.data() + static_cast<std::size_t>(i) * 6;
        // The detection keeps the box and swaps component and score.
        kept.push_back(Detection{static_cast<float>(row[0]), static_cast<float>(row[1]), static_cast<float>(row[2]),
                                 static_cast<float>(row[3]), static_cast<float>(row[5]),
                                 static_cast<int>(static_cast<float>(row[4]))});
    }
    return kept;
}

// The candidates' positions and scores as collected and as sorted, the
// sort's permutation, the tables of backtracking and what suppression keeps
// of every row.
std::size_t candidateBytes(const PreparedModel& model, std::size_t n, bool withBoxesAndInfo) {
    const std::size_t lists = 2 * (3 * sizeof(int32_t) + sizeof(double)) + sizeof(int32_t);
    const std::size_t suppression = 5 * sizeof(double) + sizeof(int32_t) + 1;
    const std::size_t perCandidate = lists + suppression;
    const std::size_t listBytes =
        n > std::numeric_limits<std::size_t>::max() / perCandidate ? std::numeric_limits<std::size_t>::max()
                                                                    : n * perCandidate;
    return saturatingAdd(listBytes, derivationTableBytes(model, n, withBoxesAndInfo));
}

std::size_t limitOf(const DetectionSettings& settings) {
    return settings.memoryLimit ? settings.memoryLimit : defaultDetectionMemoryLimit();
}

}  // namespace

MemoryLimitExceeded::MemoryLimitExceeded(std::size_t needed, std::size_t limit)
    : std::runtime_error("the detection needs " + mebibytes(needed) + " of working memory, more than its limit of " +
                         mebibytes(limit)) {}

std::size_t defaultDetectionMemoryLimit() {
    return std::min({physicalMemory(), controlGroupLimit(), addressSpaceLimit()}) / 2;
}

void buildPyramid(const PreparedModel& model, const ImageView& image, const DetectionSettings& /*settings*/,
                  const Parallelism& /*parallel*/, const MessageSink& /*messages*/, Workspace& workspace) {
    buildPaddedPyramid(image, model.sbin, model.levelsPerOctave, model.padx, model.pady, workspace);
}

DerivationTables detectInPyramid(const PreparedModel& model, Workspace& workspace, const DetectionSettings& settings,
                                 bool withBoxesAndInfo, const Parallelism& parallel, const MessageSink& messages) {
    const std::size_t limit = limitOf(settings);
    const bool everyMap = settings.everyMap || settings.paths.reference;
    const std::vector<LevelSize> sizes = levelSizes(model, workspace.features);
    const std::size_t pyramidBytes = featureBytes(workspace);
    const std::size_t mapBytes = Workspace::mapBytes(model, sizes, everyMap);
    if (saturatingAdd(pyramidBytes, mapBytes) > limit) {
        workspace.clear();
        throw MemoryLimitExceeded(saturatingAdd(pyramidBytes, mapBytes), limit);
    }
    workspace.allocateMaps(model, sizes, everyMap);
    scorePyramid(model, workspace, settings.paths, parallel, messages);

    const std::size_t tableBytes =
        candidateBytes(model, countCandidates(model, workspace, settings.threshold), withBoxesAndInfo);
    if (saturatingAdd(mapBytes, tableBytes) > limit) {
        throw MemoryLimitExceeded(saturatingAdd(mapBytes, tableBytes), limit);
    }
    const Candidates candidates = collectCandidates(model, workspace, settings.threshold);
    const DerivationMaps maps = derivationMaps(model, workspace);
    const DerivationInput input{&model, &maps, workspace.padx, workspace.pady, workspace.scales.data(),
                                workspace.numlevels()};
    DerivationTables tables;
    backtrackCandidates(input, candidates, withBoxesAndInfo, parallel, &tables);
    return tables;
}

std::vector<Detection> detectObjects(const PreparedModel& model, const ImageView& image,
                                     const DetectionSettings& settings, const Parallelism& parallel,
                                     const MessageSink& messages, Workspace& workspace) {
    buildPyramid(model, image, settings, parallel, messages, workspace);
    const DerivationTables tables = detectInPyramid(model, workspace, settings, false, parallel, messages);
    return suppressOverlaps(tables, settings.overlap);
}

}  // namespace drovan
