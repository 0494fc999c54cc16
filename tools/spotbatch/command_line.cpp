/*
 * Turns the arguments into a CommandLine: the settings, an action and the reason for a refusal.
 * readCommandLine() walks the arguments with getopt_long, giving options to takeOption() and
 * inputs to addOperand(). The readers below store a value only when it is valid and return a
 * reason otherwise, with an empty string meaning success. Reasons are handed to an object built on
 * the line's error, and the scan goes on after a fault, so a later --help still counts. Rules that
 * depend on several options are checked after the scan, when the order of the arguments no longer
 * matters.
 */
#include "command_line.h"

#include "getopt_support.h"

#include <drovan/option_values.hpp>

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace spotbatch {

namespace {

// Codes of the options that have no short form.
enum LongOnly { kEvery = 256, kMaxSide, kDraw, kForce, kList, kVersion, kClip, kFormat, kResume, kRealtime,
                kReconnect, kStreamTimeout, kJobs };

// An option with a short form returns its letter, so takeOption() handles both spellings in one
// case. The others return codes from 256 up, beyond any character, so they cannot clash with a
// letter or with the 1, '?' and ':' that getopt_long returns itself. The row of zeros ends the
// table, and a new option needs a row here as well as a case in takeOption().
const option kOptions[] = {
    {"model", required_argument, nullptr, 'm'},
    {"threshold", required_argument, nullptr, 't'},
    {"overlap", required_argument, nullptr, 'n'},
    {"threads", required_argument, nullptr, 'j'},
    {"output", required_argument, nullptr, 'o'},
    {"recursive", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {"every", required_argument, nullptr, kEvery},
    {"max-side", required_argument, nullptr, kMaxSide},
    {"draw", required_argument, nullptr, kDraw},
    {"force", no_argument, nullptr, kForce},
    {"list", required_argument, nullptr, kList},
    {"version", no_argument, nullptr, kVersion},
    {"clip", no_argument, nullptr, kClip},
    {"format", required_argument, nullptr, kFormat},
    {"resume", no_argument, nullptr, kResume},
    {"realtime", no_argument, nullptr, kRealtime},
    {"reconnect", required_argument, nullptr, kReconnect},
    {"stream-timeout", required_argument, nullptr, kStreamTimeout},
    {"jobs", required_argument, nullptr, kJobs},
    {nullptr, 0, nullptr, 0},
};

// The leading "-" makes getopt_long hand over every input where it stands,
// so inputs and --list files keep their command-line order; the ":" after it
// reports a missing value apart from an unknown option.
const char kShortOptions[] = "-:m:t:n:j:o:rh";

using drovan_tools::numberIn;

// The whole text must be a decimal number: "", "12x" and "0x10" are refused, while a leading blank
// or sign is accepted, as strtol skips them.
std::optional<long> integerIn(const char* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like an overflow.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// An integer option of at least low that fits an int; the reason for
// refusing it otherwise.
std::string readInteger(const char* name, const char* text, long low, int* value) {
    const std::optional<long> read = integerIn(text);
    // The range is compared as long before the cast, so 3000000000 is refused rather than wrapped
    // where long has 64 bits. For --every 0 the reason reads "--every takes an integer from 1 up,
    // not '0'", and value keeps what it held.
    if (!read || *read < low || *read > std::numeric_limits<int>::max()) {
        return std::string("--") + name + " takes an integer from " + std::to_string(low) + " up, not '" + text +
               "'";
    }
    *value = static_cast<int>(*read);
    return "";
}

std::string readThreshold(const char* text, std::optional<float>* threshold) {
    const std::optional<double> read = numberIn(text);
    // The test for an empty result comes first, since reading an empty optional is undefined. The
    // range is checked on the double, before it is narrowed to float.
    if (!read || !drovan::thresholdProblem(*read).empty()) {
        return "--" + drovan::thresholdRefusal(text);
    }
    *threshold = static_cast<float>(*read);
    return "";
}

std::string readOverlap(const char* text, double* overlap) {
    const std::optional<double> read = numberIn(text);
    // Works like readThreshold(), but the value stays a double, as the setting is one.
    if (!read || !drovan::overlapProblem(*read).empty()) {
        return "--" + drovan::overlapRefusal(text);
    }
    *overlap = *read;
    return "";
}

// A -t right after a -m is that model's; one before every -m is everyone's.
std::string takeThreshold(const char* text, Settings* s) {
    // Before the first -m a repeated -t simply replaces the common threshold. "-t 0.1 -m a -t 0.5
    // -m b" gives a common 0.1, 0.5 for a and none for b, which thresholdOf() then resolves to
    // 0.1.
    if (s->models.empty()) {
        return readThreshold(text, &s->threshold);
    }
    // The entry belongs to the model given last, even with other options in between: in "-m a -r
    // -t 0.5" the threshold is still that of a. There is an entry to refer to because takeOption()
    // adds one with each model.
    std::optional<float>& own = s->modelThresholds.back();
    if (own) {
        return "the model " + s->models.back() + " has two thresholds (-t after it), '" + text + "' is the second";
    }
    return readThreshold(text, &own);
}

std::string readFormat(const char* text, RecordFormat* format) {
    // Held as a std::string so that == compares the text and not the pointers. The match is exact,
    // so "CSV" is refused.
    const std::string name = text;
    if (name == "jsonl") {
        *format = RecordFormat::JsonLines;
    } else if (name == "csv") {
        *format = RecordFormat::Csv;
    } else {
        return "--format takes jsonl or csv, not '" + name + "'";
    }
    return "";
}

// A wait of a live stream: longer than a millisecond, at most a day.
std::string readStreamTimeout(const char* text, double* seconds) {
    const std::optional<double> read = numberIn(text);
    // Both limits are themselves accepted. Putting the range inside a negation refuses NaN as
    // well, since each comparison with it is false.
    if (!read || !(*read >= 0.001 && *read <= 86400.0)) {
        return std::string("--stream-timeout takes seconds from 0.001 to 86400, not '") + text + "'";
    }
    *seconds = *read;
    return "";
}

// One option into settings; the reason for refusing it, or "".
std::string takeOption(int code, const char* value, Settings* s) {
    // value may be null for options that take no argument, and their cases do not read it. An
    // option that sets a single field can be repeated and the last one wins, while models and
    // sources add up.
    switch (code) {
        case 'm':
            // The two lists grow together, so that index k means the same model in both; an empty
            // threshold stands for none given.
            s->models.emplace_back(value);
            s->modelThresholds.emplace_back();
            return "";
        case 't': return takeThreshold(value, s);
        case 'n': return readOverlap(value, &s->overlap);
        case 'j': return readInteger("threads", value, 0, &s->threads);
        case 'o': s->output = value; return "";
        case 'r': s->recursive = true; return "";
        // The lower limit of 1 matters: the frame loop takes a remainder by this number and the
        // frame rate is divided by it, so 0 must not get through.
        case kEvery: return readInteger("every", value, 1, &s->every);
        // 0 is refused here because shrunkSize() reads it as no limit; leaving the option out is
        // the way to ask for that.
        case kMaxSide: return readInteger("max-side", value, 1, &s->maxSide);
        case kDraw: s->drawDir = value; return "";
        case kForce: s->force = true; return "";
        // Lists and plain inputs share one sequence, which keeps them in the order of the command
        // line.
        case kList: s->sources.push_back({InputSource::Kind::List, value}); return "";
        case kClip: s->clip = true; return "";
        case kFormat: return readFormat(value, &s->format);
        case kResume: s->resume = true; return "";
        case kRealtime: s->realtime = true; return "";
        case kReconnect: return readInteger("reconnect", value, 0, &s->reconnect);
        case kStreamTimeout: return readStreamTimeout(value, &s->streamTimeout);
        case kJobs: return readInteger("jobs", value, 1, &s->jobs);
        // The codes for help and version are taken by readCommandLine() before this call. What
        // ends here is a code that has no case above.
        default: return "unknown option";
    }
}

// A lone "-" stands for a list on standard input.
void addOperand(const std::string& operand, Settings* s) {
    // Operands after "--" come through here too, so a "-" there is still read as the list, and
    // "--list -" stores the same entry. A file that is really named "-" has to be given as "./-".
    if (operand == "-") {
        s->sources.push_back({InputSource::Kind::List, "-"});
    } else {
        s->sources.push_back({InputSource::Kind::Path, operand});
    }
}

// A resumed run reads its records back from its file, and only JSON Lines
// records tell every input apart (a CSV file has no row for an image without
// detections).
std::string resumeProblem(const Settings& s) {
    if (!s.resume) {
        return "";
    }
    // No -o at all and "-o -" are refused alike. This test comes before the one of the format, so
    // a line with both problems gets the reason about the output.
    if (s.output.empty() || s.output == "-") {
        return "--resume reads back the records of -o FILE; standard output cannot be read back";
    }
    if (s.format == RecordFormat::Csv) {
        return "--resume reads back JSON Lines records; CSV rows do not show the inputs without detections";
    }
    return "";
}

}  // namespace

// k is not checked and must be the index of a given model. An empty result means that neither kind
// of -t was given; the batch then passes no threshold and records the detector's own.
std::optional<float> thresholdOf(const Settings& settings, size_t k) {
    return settings.modelThresholds[k] ? settings.modelThresholds[k] : settings.threshold;
}

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    const drovan_tools::FirstFault refuse(line.error);
    bool help = false;
    bool version = false;
    optind = 0;  // a full reset, so that the command line can be read again
    // Stops getopt_long from printing its own messages, as the faults are worded below and
    // returned in the line's error.
    opterr = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1) {
        if (code == 'h') {
            help = true;
        } else if (code == kVersion) {
            // Help and version are only noted here, so the rest of the line is still read and
            // their order does not matter.
            version = true;
        } else if (code == '?' || code == ':') {
            // '?' stands for an option that is not known or is misused, ':' for one whose value is
            // missing.
            refuse(drovan_tools::getoptFault(code, argv));
        } else if (code == 1) {
            // Code 1 comes from the leading "-" of the short options: the argument is not an
            // option, and optarg holds it.
            addOperand(optarg, &line.settings);
        } else {
            refuse(takeOption(code, optarg, &line.settings));
        }
    }
    for (int i = optind; i < argc; ++i) {  // operands after "--"
        addOperand(argv[i], &line.settings);
    }
    // Returns before the checks for a model and an input, so "-h" alone is enough. Help wins over
    // version when both are given, and either wins over a fault found in the scan.
    if (help || version) {
        line.action = help ? Action::Help : Action::Version;
        return line;
    }
    if (line.settings.models.empty()) {
        refuse("no model given (-m MODEL.mat)");
    }
    if (line.settings.sources.empty()) {
        refuse("no input given");
    }
    // Called without a condition, since the function returns an empty string when there is nothing
    // to refuse.
    refuse(resumeProblem(line.settings));
    // The action depends on the error alone, so a new check only has to hand its reason to
    // refuse() above this line.
    line.action = line.error.empty() ? Action::Run : Action::Refuse;
    return line;
}

// The text is fixed: option names, defaults and limits are written out and not taken from kOptions
// or the readers. A change to a default, to the 0 to 1 of --overlap or to the list of options has
// to be made here by hand too. The same holds for the record fields, the CSV columns and the file
// extensions it lists, which other code decides. The adjacent literals join into one string, so
// each line needs its own "\n".
std::string helpText() {
    return "Usage: spotbatch -m MODEL.mat [-m MODEL2.mat ...] [options] INPUT...\n"
           "Finds the objects of each model's class in images, videos and folders of them and\n"
           "writes one JSON record per image or video frame and model (JSON Lines).\n"
           "\n"
           "Inputs:\n"
           "  INPUT                  an image or a video file, or a folder: its images and videos,\n"
           "                         sorted by name; or a live stream (rtsp://, http://, udp://,\n"
           "                         tcp://, ... URL) or a camera (/dev/videoN)\n"
           "  -                      read input paths from standard input, one per line\n"
           "      --list FILE        read input paths from FILE, one per line\n"
           "  -r, --recursive        take in the folders inside folders too\n"
           "\n"
           "Detection:\n"
           "  -m, --model FILE       a model file (MAT); repeat it for several classes\n"
           "  -t, --threshold T      score threshold: right after a -m, of that model; before\n"
           "                         every -m, of all (default: each model's own)\n"
           "  -n, --overlap O        overlap from 0 to 1 above which the weaker of two boxes is\n"
           "                         dropped (default 0.5)\n"
           "  -j, --threads N        threads of one detection (default 0: every CPU)\n"
           "      --jobs K           detect K images or video frames at once, each with its\n"
           "                         share of the CPUs (default: at most 4 CPUs an image,\n"
           "                         fewer images for large ones; 1: one at a time)\n"
           "      --every K          detect in every K-th frame of a video only (default 1)\n"
           "      --max-side PIXELS  shrink images whose longer side is larger first; boxes stay\n"
           "                         in the original's pixels\n"
           "\n"
           "Live streams and cameras:\n"
           "      --realtime         detect in the newest frame and drop the frames that come in\n"
           "                         meanwhile; each record says how many were dropped before it\n"
           "      --stream-timeout SECONDS\n"
           "                         wait at most this long for a stream to open and for each\n"
           "                         read (default 10)\n"
           "      --reconnect N      open a stream that ended or stalled again, up to N times in\n"
           "                         a row, a second apart (default 3; 0: never)\n"
           "\n"
           "Output:\n"
           "  -o, --output FILE      write the records to FILE (default: standard output)\n"
           "      --format F         jsonl (default): a JSON record per image or frame and model;\n"
           "                         csv: a row per detection, see below\n"
           "      --clip             cut the boxes to the image, in the records and the copies\n"
           "      --draw DIR         write annotated copies of images and videos into DIR: each\n"
           "                         box with its class and score, one colour per class\n"
           "      --force            overwrite existing files in DIR\n"
           "      --resume           go on from the records of a run of the same command line\n"
           "                         that stopped (FILE.partial beside -o FILE), redoing only\n"
           "                         the inputs and frames it had not finished\n"
           "  -h, --help             show this help and exit\n"
           "      --version          show the version and exit\n"
           "\n"
           "Each record: {\"input\", \"frame\" (null for images), \"width\", \"height\", \"class\",\n"
           "\"model\", \"threshold\", \"detections\": [{\"box\": [x1, y1, x2, y2], \"score\",\n"
           "\"component\"}], \"ms\"}, boxes in 1-based pixels, corners inclusive; a video frame's\n"
           "record has \"time\" (seconds from the start) and \"fps\" after \"frame\". An input\n"
           "that fails gives {\"input\", \"error\"} and the run goes on.\n"
           "CSV: a header row, then input,frame,class,score,component,x1,y1,x2,y2 for each\n"
           "detection (frame empty for images), quoted as RFC 4180 says; failures are reported\n"
           "on standard error only.\n"
           "Folders give their files named like images (bmp, jpg, jpeg, jpe, jp2, png, webp,\n"
           "pbm, pgm, ppm, pnm, pfm, sr, ras, tif, tiff, exr, hdr, pic) or videos (avi, mp4,\n"
           "m4v, mov, mkv, webm, mpg, mpeg, wmv, flv, ts, m2ts, 3gp, ogv, gif); hidden files\n"
           "are skipped.\n"
           "While a stream stalls nothing new appears; it ends when its sender ends it or\n"
           "sends nothing for the timeout, and no reconnection gives a frame again: spotbatch\n"
           "then says so on standard error, keeps the records so far and goes on with the\n"
           "next input. With --realtime a frame's record has \"dropped\" after \"fps\": the\n"
           "number of frames not detected in since the one before (with --format csv the\n"
           "dropped frames are listed on standard error).\n"
           "\n"
           "Environment: DROVAN_REFERENCE_PATHS=1 makes every detection take the reference\n"
           "paths (the same results, several times slower); DROVAN_VECTOR_TARGET=baseline,\n"
           "avx2 or avx512 sets the processor target of the vector stages (default: the\n"
           "widest this processor runs; one that it lacks, or another word, is status 2).\n"
           "\n"
           "Exit status: 0 when every input was processed, 1 when some failed, 2 for a bad\n"
           "command line or an unreadable model.\n";
}

}  // namespace spotbatch
