// Whether a detection fits its memory limit, asked before the caller spends
// memory of its own on it (a copy of the image in another layout, say).
#ifndef DROVAN_MEMORY_CHECK_HPP
#define DROVAN_MEMORY_CHECK_HPP

#include <drovan/detector.hpp>

#include <cstddef>
#include <vector>

namespace drovan {

// requires: no entry of detectors is null; rows, cols > 0.
// ensures: returns when detecting in a rows x cols image with every one of
//          detectors, with extraBytes of the caller's own counted in, fits
//          the working memory options.memoryLimit allows.
// throws: Error, in the words of a detection beyond its limit, otherwise.
DROVAN_API void requireMemoryFor(const std::vector<const Detector*>& detectors, int rows, int cols,
                                 std::size_t extraBytes, const Options& options);

}  // namespace drovan

#endif
