// Pieces of the console programs that spotpic2 and spotclip share: the
// command line, the report lines that both print in the same words, the
// detections file, the check for a window system and the report of what was
// found.
#ifndef DROVAN_TOOLS_REPORT_H
#define DROVAN_TOOLS_REPORT_H

#include <opencv2/core/core_c.h>

#include <functional>
#include <string>

// The threshold that makes the library use the model's own (2 to the 31st).
const float kAutoThreshold = 2147483648.0f;

// The invalid-arguments message, ending with its own newline.
extern const char* const kInvalidArguments;

// Takes one option and its value; returns false for an option it does not
// know.
using OptionTaker = std::function<bool(const std::string& option, const char* value)>;

// Walks argv[1..] in pairs (option, value). A last option without a value is
// ignored. take is called for each pair in order.
// ensures: false as soon as take refuses an option, true otherwise.
bool parseOptionPairs(int argc, char** argv, const OptionTaker& take);

// What both programs read from their command lines.
struct RunSettings {
    std::string modelPath;
    std::string inputPath;  // the image or the video
    float threshold = kAutoThreshold;
    std::string detectionsPath;
    bool writeDetections = false;
    bool display = true;
};

// Reads the command line of a program whose input path follows inputOption
// ("-i", "-v"): -m, -o, -d, -t and inputOption go into settings, any other
// option to takeOwn (when given), which refuses those it does not know.
// Fewer than four arguments print usage on standard output; an option nobody
// takes prints kInvalidArguments, a missing input or model path its error
// line, both on standard error.
// ensures: 0 when settings hold an input and a model path; otherwise the
//          program's exit status, -1 after usage and 1 after an error.
int readCommandLine(int argc, char** argv, const char* usage, const std::string& inputOption,
                    RunSettings* settings, const OptionTaker& takeOwn = nullptr);

// The -d reading: display is on when the value's leading integer is not 0.
bool readDisplay(const char* value);

// The -t reading: the value's leading number (0 when there is none).
float readThreshold(const char* value);

// Four empty lines, "  Model: ...", "  Image: ...", the threshold line
// ("auto" at or above kAutoThreshold, or for NaN) and an empty line.
void printHeader(const std::string& modelPath, const std::string& imageName, float threshold);

// "Elapsed time: <seconds> seconds" and an empty line.
void printElapsed(double seconds);

// The line of 46 hyphens and an empty line.
void printSeparator();

// An empty line, "  >> No objects found" and an empty line.
void printNoObjects();

// An empty line, "* End of detection process." and an empty line.
void printEndOfDetection();

// Writes one block of the detections file at path, emptying the file first
// unless append is set (a missing file is created either way). A file that
// cannot be opened is reported as "WARNING: cannot create output file." and
// one that cannot be written to the end as "WARNING: cannot write output
// file.", both on standard error.
// requires: detections has at least count rows.
// ensures: true when the whole block reached the file.
bool writeDetectionsFile(const std::string& path, bool append, const CvMat* detections, int count);

// The detections file of one run. The first block that reaches the file
// empties it (creating it when missing), whichever frame it comes from; every
// later block is added after the earlier ones. A run that writes no block
// leaves the file alone.
class DetectionsFile {
public:
    explicit DetectionsFile(std::string path);

    // Writes one block, warning on standard error as writeDetectionsFile
    // does when it cannot.
    // requires: detections has at least count rows.
    // ensures: true when the whole block reached the file.
    bool write(const CvMat* detections, int count);

    // ensures: true when a block could not be written during this run.
    bool failed() const;

private:
    std::string path_;
    bool started_ = false;  // a whole block of this run is in the file
    bool failed_ = false;
};

// Whether windows can be shown: the process names a Qt platform of its own,
// has a Wayland display, or has an X11 display that accepts a connection.
// OpenCV's window backend aborts the process when it finds none, also when
// DISPLAY names a server that cannot be reached.
bool windowSystemAvailable();

// Whether a run that asked for display (wanted) can have it.
// ensures: wanted && windowSystemAvailable(); when display was wanted but no
//          window system exists, a warning on standard error says that the
//          run goes on with display off.
bool displayPossible(bool wanted);

// Reports the detections found in image: adds them to file (when there is
// one), draws them on image with draw and lists them. With display on, the
// save menu then serves them under the name basePath, its cut images taken
// from image as it was before drawing; with display off the report ends.
// requires: detections has at least one row.
void reportDetections(const RunSettings& settings, IplImage* image, const std::string& basePath,
                      const CvMat* detections, DetectionsFile* file,
                      const std::function<void(IplImage* image)>& draw);

// Keeps the video decoder's own diagnostics off standard error, so that the
// programs report a bad file in their own words. Must run before the first
// video is opened; a log level the user set in the environment is kept.
void quietVideoDecoder();

#endif
