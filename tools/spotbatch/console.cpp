/*
 * Counts finished items against an expected total and keeps one progress line on a terminal, with
 * rate and time left worked out from the steady clock. Finishing an item may redraw the line;
 * messages and the summary first erase it through the shared progressShown_ flag, so that their
 * text starts on an empty line.
 */
#include "console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace spotbatch {

namespace {

// Redrawing more often than this only makes the terminal flicker.
const std::chrono::milliseconds kRedrawInterval(200);

// Rounded to the nearest second, with hours left unpadded: 3725.4 gives 1:02:05.
std::string clockTime(double seconds) {
    const long whole = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

}  // namespace

// start_ is declared before lastDrawn_, so it is already set when lastDrawn_ copies it.
Console::Console(bool showProgress, long inputs)
    : showProgress_(showProgress), total_(inputs), start_(std::chrono::steady_clock::now()), lastDrawn_(start_) {}

void Console::message(const std::string& text) {
    clearProgress();
    // One write for the whole line: decoders running on other threads write
    // their own warnings to the same stream, and must not land inside it.
    std::cerr << ("spotbatch: " + text + "\n") << std::flush;
}

void Console::expectItems(long items) {
    // The video is already in the total as one item: 40 frames on a total of 3 make 42, and an
    // estimate of 0 changes nothing.
    total_ += std::max(0L, items - 1);
}

void Console::itemDone() {
    ++done_;
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total draws whatever the interval, so the line ends on the final figures.
    if (showProgress_ && (now - lastDrawn_ >= kRedrawInterval || done_ >= total_)) {
        lastDrawn_ = now;
        drawProgress();
    }
}

void Console::summary(const Tally& tally) {
    clearProgress();
    std::ostringstream line;
    line.precision(3);
    line << std::fixed << "inputs " << tally.inputs << ", frames " << tally.frames << ", detections "
         << tally.detections << ", errors " << tally.errors << ", seconds " << secondsSinceStart();
    message(line.str());
}

void Console::clearProgress() {
    if (progressShown_) {
        std::cerr << "\r\033[K" << std::flush;
        progressShown_ = false;
    }
}

// "  12/40 done, 3.1 frames/s, 0:00:09 left", redrawn in place.
void Console::drawProgress() {
    const double seconds = secondsSinceStart();
    const double rate = seconds > 0.0 ? static_cast<double>(done_) / seconds : 0.0;
    // A video can give more frames than it announced; the larger count keeps the time left from
    // going negative.
    const long total = std::max(total_, done_);
    char figures[128];
    std::snprintf(figures, sizeof(figures), "  %ld/%ld done, %.1f frames/s", done_, total, rate);
    std::string line = figures;
    if (rate > 0.0) {
        line += ", " + clockTime(static_cast<double>(total - done_) / rate) + " left";
    }
    std::cerr << ("\r\033[K" + line) << std::flush;
    progressShown_ = true;
}

double Console::secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace spotbatch
