// The padded multi-scale feature pyramid of one image.
//
// Levels 0 .. I-1 hold cells of sbin / 2 pixels of the image reduced by
// sc^i (sc = 2^(1/I)), levels I .. 2I-1 cells of sbin pixels of the same
// images, and every further level cells of sbin pixels of the image one
// octave finer halved once more. Every map is padded with border cells, in
// which the boundary plane 31 is 1.
#ifndef DROVAN_FEATURES_PYRAMID_H
#define DROVAN_FEATURES_PYRAMID_H

#include "features/geometry.h"
#include "numeric/aligned_array.h"
#include "numeric/cpu_target.h"
#include "numeric/feature_map.h"
#include "numeric/image_view.h"
#include "numeric/problems.h"
#include "numeric/parallel.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace drovan {

// The working memory of the fast path, kept from one construction to the
// next: one arena for the images, resampling passes and histograms, laid out
// in advance by their lifetimes, and scratch lanes for the tasks. A
// construction of the same image size and settings then allocates nothing,
// and touches no page it has not touched before. The memory stays held until
// the workspace is destroyed or released.
class PyramidWorkspace {
public:
    PyramidWorkspace() = default;
    PyramidWorkspace(const PyramidWorkspace&) = delete;
    PyramidWorkspace& operator=(const PyramidWorkspace&) = delete;

    // ensures: the arena, of at least count floats: the kept one when it is
    //          large enough, else a new one (*fresh tells which); its values
    //          are unspecified.
    // throws: std::bad_alloc when a new one cannot be had.
    float* arena(std::size_t count, bool* fresh);
    // ensures: scratch of at least count floats, of unspecified values: a
    //          kept one when one is large enough. Safe from several threads.
    // throws: std::bad_alloc when a new one cannot be had.
    AlignedArray<float> takeScratch(std::size_t count);
    // ensures: the scratch is kept for a later take. Safe from several
    //          threads.
    void giveScratch(AlignedArray<float>&& scratch);

    // ensures: the bytes held.
    std::size_t bytes() const;
    // ensures: everything held is freed.
    void release();

private:
    mutable std::mutex mutex_;
    AlignedArray<float> arena_;
    std::vector<AlignedArray<float>> scratch_;
};

// Work that waits for levels of the pyramid being built and may run on the
// threads its construction leaves idle: the filters of a level read only
// that level's features, so they can be applied while coarser levels are
// still being computed.
class LevelFollower {
public:
    virtual ~LevelFollower() = default;
    // requires: every value of the maps of the given levels is final.
    // ensures: their work may be taken by runOne from now on.
    // Called by the construction on its own thread, between its parallel
    // loops, when no runOne is running.
    virtual void levelsDone(const std::vector<int>& levels) = 0;
    // ensures: one piece of the work of the levels done so far has run, on
    //          the calling thread; false when none was left. Safe from every
    //          thread of the construction's budget at once.
    virtual bool runOne() = 0;
};

// How the pyramid is built: gradients of the first octave computed once for
// both cell sizes, every stage split over the thread budget, the chains of
// the first octave side by side, features written straight into their
// padded place. The same maps, bit for bit, as the straightforward
// construction of reference/pyramid.h.
struct PyramidOptions {
    Parallelism parallelism = Parallelism();  // the thread budget
    ProblemReport problems = ProblemReport();  // an image that is not in colour, a scale that gives nothing
    // The fast path's working arrays, used by one construction at a time;
    // none: arrays of the construction alone, freed when it ends.
    PyramidWorkspace* workspace = nullptr;
    // The fast path starts the scales of the first octave side by side as
    // long as their working arrays stay within about this many bytes; a
    // scale that needs more on its own runs alone.
    std::size_t workingBytes = std::size_t(128) << 20;
    // The widest instructions of the fast path's loops.
    VectorTarget target = widestTarget();
    // None: the construction's loops run its own tasks alone. Otherwise the
    // fast path tells it of every level once the level's map is final, and
    // a thread that finds no task of the construction left while other
    // threads still finish theirs runs the follower's work meanwhile.
    LevelFollower* follower = nullptr;
};

struct FeaturePyramid {
    std::vector<FeatureMap> maps;  // padded map of every level, 32 planes
    std::vector<float> scales;     // one cell of level l spans sbin / scales[l] pixels
    int numlevels = 0;
    int padx = 0;  // every map has padx + 1 border columns on each side
    int pady = 0;  // and pady + 1 border rows at the top and bottom
};

// The unpadded levels of one image for one cell size and number of levels
// per octave: models that share those pad them each with their own padding.
struct FeatureLevels {
    std::vector<FeatureMap> maps;  // unpadded, plane 31 zero
    std::vector<float> scales;
    int numlevels = 0;
};

// requires: image is a valid view of at least one pixel; sbin >= 1;
//           levelsPerOctave >= 1; padx, pady >= -1.
// ensures: pyramid holds every level, padded (unpadded cell (y, x) at
//          (y + pady + 1, x + padx + 1)), plane 31 exactly 1 in the border
//          cells and 0 elsewhere; the sizes and scales are those of
//          pyramidGeometry. A level without cells is a map of border cells
//          only. An image without three channels gives such levels only,
//          after one kImageNotColour per scale of the first octave. The
//          storage of a map of the pyramid passed in is reused for the level
//          of the same index when it holds as many values.
// throws: std::invalid_argument when a requirement does not hold;
//         std::length_error when the pyramid's sizes leave the int range;
//         std::bad_alloc when its memory cannot be had.
void buildFeaturePyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                         const PyramidOptions& options, FeaturePyramid& pyramid);
// ensures: as above, into a new pyramid.
FeaturePyramid buildFeaturePyramid(const ImageView& image, int sbin, int levelsPerOctave, int padx, int pady,
                                   const PyramidOptions& options = {});

// requires: as buildFeaturePyramid; image has three channels; geometry is
//           pyramidGeometry of its size, sbin and levelsPerOctave; chains
//           has levelsPerOctave entries; options.path is Fast.
// ensures: pyramid.maps[l] is the map buildFeaturePyramid gives level l
//          when chains[geometry[l].chain] is set, and empty otherwise; the
//          scales and padding are those of the whole pyramid. A detection
//          builds its pyramid chain by chain this way, so that it need not
//          hold every level at once.
// throws: as buildFeaturePyramid.
void buildFeatureChains(const ImageView& image, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                        int padx, int pady, const std::vector<bool>& chains, const PyramidOptions& options,
                        FeaturePyramid& pyramid);

// requires: geometry is pyramidGeometry of an image of rows x cols pixels;
//           chains has levelsPerOctave entries; tasks >= 1.
// ensures: the bytes of the working arrays that buildFeatureChains of those
//          chains takes in its workspace with options.workingBytes equal to
//          workingBytes, when at most `tasks` of its tasks run at once.
std::size_t chainWorkingBytes(int rows, int cols, const std::vector<LevelGeometry>& geometry, int levelsPerOctave,
                              const std::vector<bool>& chains, std::size_t workingBytes, int tasks);

// requires, throws: as buildFeaturePyramid (without the padding).
// ensures: every level unpadded (the maps reference/hog.h gives), reusing
//          the storage of the maps passed in as buildFeaturePyramid does.
void buildFeatureLevels(const ImageView& image, int sbin, int levelsPerOctave, const PyramidOptions& options,
                        FeatureLevels& levels);
// ensures: as above, into new levels.
FeatureLevels buildFeatureLevels(const ImageView& image, int sbin, int levelsPerOctave,
                                 const PyramidOptions& options = {});

// throws: std::invalid_argument when padx or pady is below -1.
void requirePadding(int padx, int pady);

// requires: padx, pady >= -1.
// ensures: the pyramid buildFeaturePyramid gives for the image of levels.
// throws: as buildFeaturePyramid.
FeaturePyramid padFeatureLevels(const FeatureLevels& levels, int padx, int pady,
                                const Parallelism& parallelism = Parallelism());

// requires: padx, pady >= -1; the given levels lie in [0, levels.numlevels)
//           and their maps are built.
// ensures: the pyramid of padFeatureLevels with the maps of the given levels
//          alone, the others empty (the scales and padding of every level).
// throws: as buildFeaturePyramid.
FeaturePyramid padFeatureLevels(const FeatureLevels& levels, const std::vector<int>& only, int padx, int pady,
                                const Parallelism& parallelism = Parallelism());

// requires: level has 32 planes; padx, pady >= -1.
// ensures: level padded by pady + 1 rows and padx + 1 columns of border
//          cells on each side, plane 31 set to 1 in them.
// throws: std::length_error when a padded side leaves the int range.
FeatureMap padLevel(const FeatureMap& level, int padx, int pady);

// requires: p0, p1, p2 >= 0.
// ensures: src grown by 2*p0 rows, 2*p1 columns and 2*p2 planes, the new
//          cells set to value and src copied at offset (p0, p1, p2).
// throws: std::length_error when a padded size leaves the int range.
FeatureMap padFeatureMap(const FeatureMap& src, int p0, int p1, int p2, float value);

}  // namespace drovan

#endif
