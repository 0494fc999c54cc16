// The frames of a video detected several at once through the C++
// interface, each handed back in frame order as the facade's detection
// matrix, so that the report of every frame stays what one frame at a time
// gives.
#ifndef DROVAN_TOOLS_FRAMES_IN_FLIGHT_H
#define DROVAN_TOOLS_FRAMES_IN_FLIGHT_H

#include "drovan.h"
#include "frame_reader.h"
#include "report.h"

#include <drovan/detector.hpp>
#include <drovan/in_flight.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

// The working memory the frames in flight may need together, by the
// detector's own estimates: three 640 x 480 frames with the INRIA person
// model (146 MB each), two with person_final (224 MB), so that the peak
// stays about 2.5 times that of one frame at a time (228 MB) where four
// frames of their own workspace took it to 651 MB; frames that each need
// more than half of it are detected one at a time, on every thread.
inline constexpr std::size_t kSpotclipFlightMemory = std::size_t{512} << 20;

class FramesInFlight {
public:
    // ensures: a window for the run, or null when its frames are detected
    //          one at a time: with the display on (each frame is shown
    //          before it is searched), when the environment variable
    //          DROVAN_SPOTCLIP_ONE_AT_A_TIME is "1" (the reference that the
    //          window is compared with), and for a model the C++ interface
    //          refuses, whose messages only the facade gives.
    static std::unique_ptr<FramesInFlight> startFor(const RunSettings& settings);

    FramesInFlight(std::unique_ptr<drovan::Detector> detector, float threshold);
    // ensures: the frames still in flight are stopped and waited for.
    ~FramesInFlight();
    FramesInFlight(const FramesInFlight&) = delete;
    FramesInFlight& operator=(const FramesInFlight&) = delete;

    bool full() const { return window_->full(); }
    // ensures: the frames of rows x cols detected at once, at most, and
    //          the threads of each.
    drovan::FlightShape shapeFor(int rows, int cols) const { return window_->shapeFor(rows, cols); }
    bool empty() const { return frames_.empty(); }

    // ensures: the window counts on frames more to come (the video's
    //          announced length), so that the first frames, submitted one
    //          by one as they are decoded, take the threads they will have
    //          beside the next ones; a wrong count changes no result.
    void expect(long long frames) { window_->expect(static_cast<long>(std::min<long long>(frames, 1L << 30))); }

    // requires: !full().
    void submit(ImagePtr frame);

    // requires: !empty().
    // ensures: the oldest frame submitted; its detections are the next
    //          detectOldest() gives.
    ImagePtr takeOldestFrame();

    // requires: takeOldestFrame() gave frame, and detectOldest() was not
    //           called for it yet.
    // ensures: what fallback.detect(frame, threshold, result) gives, its
    //          report included: the window's detections when they came, or
    //          else fallback's own detection, which says why it failed.
    float detectOldest(IplImage* frame, Drovan& fallback, CvMat** result);

private:
    std::unique_ptr<drovan::Detector> detector_;
    float threshold_;
    drovan::StopSource stop_;
    std::unique_ptr<drovan::DetectionsInFlight> window_;
    std::deque<ImagePtr> frames_;
};

#endif
