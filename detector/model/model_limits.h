// The ranges that the reader accepts for the values that size a detection.
//
// Every released model lies far inside them: filters, model sizes and
// detection windows of at most 15 cells, 10 levels per octave, a cell size of
// 8 pixels, anchor offsets of 0 to 24 cells and scale steps of 0 or 1. A file
// outside them describes no model anyone trained, yet its values would drive
// sizes, indices and loops of a detection towards the limits of 32-bit
// arithmetic; within them every size computed from a model stays small:
//   - a pyramid level of an image W pixels wide is W / sbin cells wide plus
//     2 * (maxsize + 1) <= 202 cells of padding;
//   - a pyramid has at most kMaxLevelsPerOctave levels per octave, so an
//     image of 2^31 pixels gives at most 3200 levels;
//   - a structural rule reads its child at position * 2^step + offset, at
//     most 16 times a padded level's size plus 1600 cells;
//   - a box is a detection window of at most 100 cells times the cell size
//     and the scale, so it stays within a small multiple of the image.
// Detection still computes its sizes in checked or wide arithmetic: these
// ranges keep the reader from accepting nonsense, they do not replace those
// checks for records built by hand.
#ifndef DROVAN_MODEL_MODEL_LIMITS_H
#define DROVAN_MODEL_MODEL_LIMITS_H

#include <cstdint>

namespace drovan {

// Largest height or width in cells of maxsize, minsize, a filter's size and
// weights, and a rule's detection window (released models: 15).
constexpr int32_t kMaxModelCells = 100;

// Largest number of pyramid levels per octave, the file's interval
// (released models: 10).
constexpr int32_t kMaxLevelsPerOctave = 100;

// Largest feature cell size in pixels, sbin (released models: 8). Small cell
// sizes are valid and only cost memory, which detection bounds.
constexpr int32_t kMaxCellSize = 64;

// Largest anchor scale step: a part may sit up to 2^4 times finer than its
// parent (released models: 0 or 1).
constexpr int32_t kMaxScaleStep = 4;

// Largest anchor offset in cells either way: a part anchored further away
// than the largest window at the finest scale step lies outside every
// window (released models: 0 to 24).
constexpr int32_t kMaxAnchorOffset = (1 << kMaxScaleStep) * kMaxModelCells;

}  // namespace drovan

#endif
