// What spotbatch tells the person running it, all on standard error: errors
// and warnings, a progress line while it works (only on a terminal, where
// it is redrawn in place) and the closing summary.
#ifndef DROVAN_SPOTBATCH_CONSOLE_H
#define DROVAN_SPOTBATCH_CONSOLE_H

#include <chrono>
#include <cstddef>
#include <string>

namespace spotbatch {

// The figures of the closing summary.
struct Tally {
    long inputs = 0;
    long frames = 0;      // still images and video frames detected in
    long detections = 0;  // over every model
    long errors = 0;      // inputs and frames that failed, pictures not written
};

class Console {
public:
    // showProgress: draw the progress line (standard error is a terminal).
    // inputs: how many inputs the run has; each counts as one item until a
    //         video says how many frames it will give.
    Console(bool showProgress, long inputs);

    // One line on standard error, "spotbatch: " first, above the progress.
    void message(const std::string& text);

    // A video will give about this many items instead of the one it counted
    // for.
    void expectItems(long items);
    // An image, a frame or a failed input is done.
    void itemDone();

    // The summary line: "spotbatch: inputs I, frames F, detections D,
    // errors E, seconds S", after clearing the progress line.
    void summary(const Tally& tally);

private:
    void clearProgress();
    void drawProgress();
    double secondsSinceStart() const;

    bool showProgress_;
    bool progressShown_ = false;
    long total_;
    long done_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace spotbatch

#endif
