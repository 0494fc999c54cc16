// The command line of spotbatch: models, inputs and options, read with
// getopt_long.
#ifndef DROVAN_SPOTBATCH_COMMAND_LINE_H
#define DROVAN_SPOTBATCH_COMMAND_LINE_H

#include <drovan/detector.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace spotbatch {

// Where input paths come from, in command-line order.
struct InputSource {
    enum class Kind { Path, List };
    Kind kind;
    std::string value;  // a path, or a list file ("-": standard input)
};

enum class RecordFormat { JsonLines, Csv };

struct Settings {
    std::vector<std::string> models;
    // Entry k: the -t that came right after models[k], if one did.
    std::vector<std::optional<float>> modelThresholds;
    std::vector<InputSource> sources;
    std::optional<float> threshold;  // a -t before every -m; empty: each model's own
    double overlap = drovan::kDefaultOverlap;
    int threads = 0;                 // 0: every CPU the process may use
    int jobs = 0;                    // images or frames in flight; 0: chosen, 1: one at a time
    int every = 1;                   // every K-th video frame
    int maxSide = 0;                 // 0: images keep their size
    std::string output;              // empty: standard output
    std::string drawDir;             // empty: no annotated copies
    bool force = false;
    bool clip = false;               // boxes cut to the image
    RecordFormat format = RecordFormat::JsonLines;
    bool recursive = false;
    bool resume = false;             // go on from what an earlier run wrote
    // Live streams and cameras (see stream_input.h).
    bool realtime = false;           // detect the newest frame, drop the ones not kept up with
    int reconnect = 3;               // attempts in a row to open a stream again once it ended
    double streamTimeout = 10.0;     // seconds a stream may keep a read or its opening waiting
};

enum class Action { Run, Help, Version, Refuse };

struct CommandLine {
    Action action = Action::Refuse;
    Settings settings;
    std::string error;  // why the command line is refused
};

// The threshold that model k is run with: its own -t, else the one of all,
// else (empty) the model's own.
// requires: k < settings.models.size().
std::optional<float> thresholdOf(const Settings& settings, size_t k);

// ensures: Run with the settings when argv names at least one model and one
//          input and every value is valid; Help or Version when asked for
//          (they win over everything else); otherwise Refuse with the reason.
CommandLine readCommandLine(int argc, char** argv);

// The text that --help prints.
std::string helpText();

}  // namespace spotbatch

#endif
