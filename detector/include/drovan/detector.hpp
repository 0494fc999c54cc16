// Drovan's C++ interface: finds objects of one trained class in cv::Mat
// images with a part-based grammar model.
//
//     drovan::Detector person("person_final.mat");      // throws drovan::Error
//     for (const drovan::Detection& d : person.detect(cv::imread("street.jpg")))
//         std::cout << d.x1 << ' ' << d.y1 << ' ' << d.score << '\n';
//
// Thread safety: a Detector is immutable once constructed. detect() and
// detectAll() may be called at the same time from any number of threads, on
// the same detector or on different ones; every call works in storage of its
// own, and its results depend neither on the thread count nor on other calls
// running beside it. Moving from or destroying a detector while another thread
// uses it is not allowed.
//
// Nothing here prints or ends the process: every failure is a drovan::Error.
#ifndef DROVAN_DETECTOR_HPP
#define DROVAN_DETECTOR_HPP

#include "drovan/export.h"

#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovan {

// Every failure of this interface: a model file that cannot be read or
// trusted, an image the detector cannot work on, a detection that would need
// more memory than it may use.
class DROVAN_API Error : public std::runtime_error {
public:
    explicit Error(const std::string& what);
};

// The overlap of non-maximum suppression when none is given (Options,
// drovan.h's facade, the programs' -n and the Python module).
inline constexpr double kDefaultOverlap = 0.5;

// How one call detects. The defaults are those of the console programs.
struct Options {
    // Scores strictly above this are candidates; empty: the model's own.
    std::optional<float> threshold;
    // Non-maximum suppression drops a box when more than this fraction of
    // its area lies inside a better one.
    double overlap = kDefaultOverlap;
    // Threads this call may use, the calling one included; 0: every CPU the
    // process may run on.
    int threads = 0;
    // Bytes of working memory one detection may take; 0: the default, a
    // share of the machine's physical memory (see defaultMemoryLimit()).
    std::size_t memoryLimit = 0;
};

// One detected object. Corners are 1-based pixel coordinates, both
// inclusive, and are not clipped to the image; component is the 1-based
// index of the model component that produced the box.
struct Detection {
    float x1, y1, x2, y2;
    float score;
    int component;
};

// A loaded model, prepared for detection.
class DROVAN_API Detector {
public:
    // ensures: the model file at path is read and prepared.
    // throws: Error, with the reader's message, when the file cannot be
    //         opened, read or trusted.
    explicit Detector(const std::string& path);
    Detector(Detector&& other) noexcept;
    Detector& operator=(Detector&& other) noexcept;
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;
    ~Detector();

    // The model's class name ("-" when the file has none).
    const std::string& className() const;
    // The model's own score threshold.
    float threshold() const;
    // The path the model was read from.
    const std::string& path() const;

    // requires: image is a three-channel BGR image of 8-bit unsigned, 32-bit
    //           float or 64-bit float depth.
    // ensures: the objects found, best score first, after non-maximum
    //          suppression; empty when nothing scores above the threshold.
    // throws: Error for any other image, for a threshold that is not a
    //         finite float or an overlap outside 0 to 1 (in the words of
    //         <drovan/option_values.hpp>), and when the detection would need
    //         more working memory than options.memoryLimit allows.
    std::vector<Detection> detect(const cv::Mat& image, const Options& options = {}) const;

    struct Impl;

private:
    friend void requireMemoryFor(const std::vector<const Detector*>&, int, int, std::size_t, const Options&);
    friend std::vector<std::vector<Detection>> detectAll(const std::vector<const Detector*>&, const cv::Mat&,
                                                         const Options&);
    std::unique_ptr<const Impl> impl_;
};

// Runs every detector on one image. Detectors whose models share a cell size
// and a number of levels per octave share one feature pyramid.
// requires: no entry of detectors is null; image as for Detector::detect.
// ensures: entry k holds what detectors[k]->detect(image, options) returns.
// throws: as Detector::detect.
DROVAN_API std::vector<std::vector<Detection>> detectAll(const std::vector<const Detector*>& detectors,
                                                        const cv::Mat& image, const Options& options = {});

// The pixels of a detection's box as OpenCV addresses them: 0-based, the end
// exclusive, so that image(toRect(d)) is the box and cv::rectangle(image,
// toRect(d), colour, cv::FILLED) paints exactly its pixels. The box's edges
// lie at x1 - 1 and x2 (y1 - 1 and y2) in 0-based pixel units; each is
// rounded to the nearest whole pixel as cvRound rounds (halves to even), so
// a pixel belongs to the rectangle when its centre lies inside the box. The
// Detection itself is left as it is.
// ensures: x = cvRound(x1 - 1), y = cvRound(y1 - 1),
//          width = max(0, cvRound(x2) - x), height = max(0, cvRound(y2) - y):
//          empty for a box whose x2 < x1 - 1 (or y2 < y1 - 1).
// throws: Error when a corner is not a finite number or lies more than 2^30
//         pixels away from the origin, where the rectangle would not fit in
//         int.
DROVAN_API cv::Rect toRect(const Detection& detection);

// A detection whose box is cut to an image of imageSize: each edge is moved
// into the image, the corners staying 1-based and inclusive, so that
// toRect(clip(d, size)) holds the pixels of toRect(d) & cv::Rect(cv::Point(),
// size), and can be taken of any box. A box wholly outside the image becomes
// an empty one (x2 == x1 - 1 or y2 == y1 - 1, on the image's border); score
// and component are kept.
// requires: imageSize.width >= 0 and imageSize.height >= 0.
// ensures: x1 and y1 in [1, width + 1] and [1, height + 1], x2 and y2 in
//          [0, width] and [0, height]; corners already inside are kept
//          exactly; a corner that is not a number stays one.
// throws: Error when imageSize has a negative side.
DROVAN_API Detection clip(const Detection& detection, cv::Size imageSize);

// Draws every detection onto image as the console programs do: a box in a
// colour drawn from rand() after srand(123456) and a label with the score
// and the component.
// requires: image is an 8-bit image of one to four channels.
DROVAN_API void drawDetections(cv::Mat& image, const std::vector<Detection>& detections);

// Text that a model file supplies (a class name, a variable name), made safe
// to print on a line of its own: a file must not be able to start a new
// report line or move a terminal's cursor.
// ensures: text with every control character escaped, readably and as one
//          line: "\n", "\r" and "\t"; other C0 controls and DEL as "\x1b";
//          C1 controls (U+0080 to U+009F) as "\u009b"; bytes that belong to
//          no well-formed UTF-8 sequence as "\xff". Printable UTF-8 text,
//          backslashes included, is kept as it is.
DROVAN_API std::string printable(const std::string& text);

// The working memory a detection may use when Options::memoryLimit is 0:
// half of the machine's physical memory, or of what the process's control
// group or its address-space limit (ulimit -v) allow when that is less.
DROVAN_API std::size_t defaultMemoryLimit();

// The library's version, "major.minor.patch".
DROVAN_API const char* version();

}  // namespace drovan

#endif
