#include "features/pyramid.h"

#include "features/fast_pyramid.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace drovan {

namespace {

// ensures: size + 2 * pad as an int.
// throws: std::length_error when it leaves the int range.
int paddedSize(int size, std::int64_t pad) {
    const std::int64_t padded = size + 2 * pad;
    if (padded > INT_MAX) {
        throw std::length_error("a padded feature map would be too large");
    }
    return static_cast<int>(padded);
}

// ensures: a map of the given sizes, reusing the storage of `reuse` when it
//          holds as many values; its values are unspecified.
// throws: std::bad_alloc when the number of values overflows.
FeatureMap newMap(int rows, int cols, int planes, FeatureMap&& reuse = FeatureMap()) {
    const std::uint64_t count = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    if (planes > 0 && count > SIZE_MAX / sizeof(double) / static_cast<std::uint64_t>(planes)) {
        throw std::bad_alloc();
    }
    if (reuse.values.size() == count * planes) {
        reuse.rows = rows;
        reuse.cols = cols;
        reuse.planes = planes;
        return std::move(reuse);
    }
    return FeatureMap(rows, cols, planes);
}

// The maps of every level of the geometry with the given border around its
// cells, reusing the storage of the maps passed in.
// ensures: fresh[l] tells whether map l has new storage.
std::vector<bool> allocateLevels(const std::vector<LevelGeometry>& geometry, const LevelBorder& border,
                                 std::vector<FeatureMap>& maps) {
    maps.resize(geometry.size());
    std::vector<bool> fresh(geometry.size());
    for (size_t l = 0; l < geometry.size(); ++l) {
        const double* before = maps[l].values.data();
        maps[l] = newMap(paddedSize(geometry[l].rows, border.rows), paddedSize(geometry[l].cols, border.cols),
                         kFeaturePlanes, std::move(maps[l]));
        fresh[l] = maps[l].values.data() != before || !before;
    }
    return fresh;
}

// The geometry of the levels as the image gives them: an image without
// three channels is refused by the resizing, and its levels have no cells.
std::vector<LevelGeometry> geometryOf(const ImageView& image, int sbin, int levelsPerOctave) {
    std::vector<LevelGeometry> geometry = pyramidGeometry(image.rows, image.cols, sbin, levelsPerOctave);
    if (image.channels != 3) {
        for (LevelGeometry& g : geometry) {
            g.rows = 0;
            g.cols = 0;
        }
    }
    return geometry;
}

std::vector<float> scalesOf(const std::vector<LevelGeometry>& geometry) {
    std::vector<float> scales;
    scales.reserve(geometry.size());
    for (const LevelGeometry& g : geometry) {
        scales.push_back(g.scale);
    }
    return scales;
}

// The geometry with cells at the levels of the chains alone: the levels of
// the other chains get none, so that their images are neither resized nor
// kept.
std::vector<LevelGeometry> cellsOfChains(const std::vector<LevelGeometry>& geometry, const std::vector<bool>& chains) {
    std::vector<LevelGeometry> wanted = geometry;
    for (LevelGeometry& g : wanted) {
        if (!chains[static_cast<size_t>(g.chain)]) {
            g.rows = 0;
            g.cols = 0;
        }
    }
    return wanted;
}

// The fast construction of the padded levels that have cells in `cells`
// (the geometry, some levels perhaps left without cells), with the scales
// of the geometry.
void fillPaddedLevels(const ImageView& image, const std::vector<LevelGeometry>& geometry,
                      const std::vector<LevelGeometry>& cells, int levelsPerOctave, int padx, int pady,
                      const PyramidOptions& options, FeaturePyramid& pyramid) {
    LevelBorder border;
    border.rows = pady + 1;
    border.cols = padx + 1;
    border.marked = true;
    const std::vector<bool> fresh = allocateLevels(cells, border, pyramid.maps);
    pyramid.scales = scalesOf(geometry);
    pyramid.numlevels = static_cast<int>(geometry.size());
    pyramid.padx = padx;
    pyramid.pady = pady;
    fillLevelsFast(image, cells, levelsPerOctave, border, pyramid.maps, fresh, options);
}

}  // namespace

void requirePadding(int padx, int pady) {
    if (padx < -1 || pady < -1) {
        throw std::invalid_argument("a feature pyramid's padding is at least -1");
    }
}

float* PyramidWorkspace::arena(std::size_t count, bool* fresh) {
    std::lock_guard<std::mutex> lock(mutex_);
    *fresh = arena_.size() < count;
    if (*fresh) {
        arena_ = AlignedArray<float>();
        arena_ = AlignedArray<float>(count);
    }
    return arena_.data();
}

AlignedArray<float> PyramidWorkspace::takeScratch(std::size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto fit = scratch_.end();
        for (auto s = scratch_.begin(); s != scratch_.end(); ++s) {
            if (s->size() >= count && (fit == scratch_.end() || s->size() < fit->size())) {
                fit = s;
            }
        }
        if (fit != scratch_.end()) {
            AlignedArray<float> scratch = std::move(*fit);
            scratch_.erase(fit);
            return scratch;
        }
    }
    return AlignedArray<float>(count);
}

void PyramidWorkspace::giveScratch(AlignedArray<float>&& scratch) {
    std::lock_guard<std::mutex> lock(mutex_);
    scratch_.push_back(std::move(scratch));
}

std::size_t PyramidWorkspace::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t floats = arena_.size();
    for (const AlignedArray<float>& s : scratch_) {
        floats += s.size();
    }
    return floats * sizeof(float);
}

void PyramidWorkspace::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    arena_ = AlignedArray<float>();
    scratch_.clear();
}

namespace {

FeatureMap paddedMapOf(const FeatureMap& src, int p0, int p1, int p2) {
    return newMap(paddedSize(src.rows, p0), paddedSize(src.cols, p1), paddedSize(src.planes, p2));
}

// requires: out = paddedMapOf(src, p0, p1, p2).
void fillPaddedMap(const FeatureMap& src, int p0, int p1, int p2, float value, FeatureMap& out) {
    std::fill(out.values.data(), out.values.data() + out.values.size(), static_cast<double>(value));
    for (int k = 0; k < src.planes; ++k) {
        for (int x = 0; x < src.cols; ++x) {
            const double* from = src.plane(k) + static_cast<size_t>(x) * src.rows;
            std::copy(from, from + src.rows, &out.at(p0, x + p1, k + p2));
        }
    }
}

// requires: padx, pady >= -1; out = paddedMapOf(level, pady + 1, padx + 1, 0).
void fillPaddedLevel(const FeatureMap& level, int padx, int pady, FeatureMap& out) {
    fillPaddedMap(level, pady + 1, padx + 1, 0, 0.0f, out);
    const int R = out.rows;
    const int Q = out.cols;
    for (int q = 0; q < Q; ++q) {
        const bool borderColumn = q <= padx || q >= Q - padx - 1;
        double* column = out.plane(kBoundaryPlane) + static_cast<size_t>(q) * R;
        for (int r = 0; r < R; ++r) {
            if (borderColumn || r <= pady || r >= R - pady - 1) {
                column[r] = 1.0;
            }
        }
    }
}

}  // namespace

FeatureMap padFeatureMap(const FeatureMap& src, int p0, int p1, int p2, float value) {
    FeatureMap out = paddedMapOf(src, p0, p1, p2);
    fillPaddedMap(src, p0, p1, p2, value, out);
    return out;
}

FeatureMap padLevel(const FeatureMap& level, int padx, int pady) {
    requirePadding(padx, pady);
    FeatureMap out = paddedMapOf(level, pady + 1, padx + 1, 0);
    fillPaddedLevel(level, padx, pady, out);
    return out;
}

FeaturePyramid padFeatureLevels(const FeatureLevels& levels, int padx, int pady, const Parallelism& parallelism) {
    std::vector<int> every(levels.maps.size());
    for (size_t l = 0; l < every.size(); ++l) {
        every[l] = static_cast<int>(l);
    }
    return padFeatureLevels(levels, every, padx, pady, parallelism);
}

FeaturePyramid padFeatureLevels(const FeatureLevels& levels, const std::vector<int>& only, int padx, int pady,
                                const Parallelism& parallelism) {
    requirePadding(padx, pady);
    FeaturePyramid pyramid;
    pyramid.numlevels = levels.numlevels;
    pyramid.scales = levels.scales;
    pyramid.padx = padx;
    pyramid.pady = pady;
    pyramid.maps.resize(levels.maps.size());
    // The maps are allocated on the calling thread, which frees them: what a
    // worker allocates stays in its own heap, held after it is freed.
    for (int l : only) {
        pyramid.maps[static_cast<size_t>(l)] = paddedMapOf(levels.maps[static_cast<size_t>(l)], pady + 1, padx + 1, 0);
    }
    parallelism.forEach(static_cast<int>(only.size()), [&](int k) {
        const size_t l = static_cast<size_t>(only[static_cast<size_t>(k)]);
        fillPaddedLevel(levels.maps[l], padx, pady, pyramid.maps[l]);
    });
    return pyramid;
}

void buildFeaturePyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                         const PyramidOptions& options, FeaturePyramid& pyramid) {
    requirePadding(padx, pady);
    const std::vector<LevelGeometry> geometry = geometryOf(image, sbin, levelsPerOctave);
    fillPaddedLevels(image, geometry, geometry, levelsPerOctave, padx, pady, options, pyramid);
}

void buildFeatureChains(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                        int padx, int pady, const std::vector<bool>& chains, const PyramidOptions& options,
                        FeaturePyramid& pyramid) {
    requirePadding(padx, pady);
    // The other chains' border-only maps are dropped after.
    fillPaddedLevels(image, geometry, cellsOfChains(geometry, chains), levelsPerOctave, padx, pady, options, pyramid);
    for (size_t l = 0; l < geometry.size(); ++l) {
        if (!chains[static_cast<size_t>(geometry[l].chain)]) {
            pyramid.maps[l] = FeatureMap();
        }
    }
}

std::size_t chainWorkingBytes(int rows, int cols, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                              const std::vector<bool>& chains, std::size_t workingBytes, int tasks) {
    return fastWorkingBytes(rows, cols, cellsOfChains(geometry, chains), levelsPerOctave, workingBytes, tasks);
}

FeaturePyramid buildFeaturePyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                                   const PyramidOptions& options) {
    FeaturePyramid pyramid;
    buildFeaturePyramid(image, sbin, levelsPerOctave, padx, pady, options, pyramid);
    return pyramid;
}

void buildFeatureLevels(const ImageView& image, int sbin, int levelsPerOctave, const PyramidOptions& options,
                        FeatureLevels& levels) {
    const std::vector<LevelGeometry> geometry = geometryOf(image, sbin, levelsPerOctave);
    const std::vector<bool> fresh = allocateLevels(geometry, LevelBorder(), levels.maps);
    levels.scales = scalesOf(geometry);
    levels.numlevels = static_cast<int>(geometry.size());
    fillLevelsFast(image, geometry, levelsPerOctave, LevelBorder(), levels.maps, fresh, options);
}

FeatureLevels buildFeatureLevels(const ImageView& image, int sbin, int levelsPerOctave, const PyramidOptions& options) {
    FeatureLevels levels;
    buildFeatureLevels(image, sbin, levelsPerOctave, options, levels);
    return levels;
}

}  // namespace drovan
