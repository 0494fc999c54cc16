/*
 * Reads the arguments into a CommandLine in two stages. The getopt loop gathers options and
 * operands in whatever order they come; only then are the command, its options and the model
 * checked against one another. A fault does not stop the reading: it is noted in the error text,
 * and a text there at the end turns the action into Refuse. The parser works on getopt's global
 * variables, so it must not run in two threads at once.
 */
#include "command_line.h"

#include "getopt_support.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace spotmodel {

namespace {

// Starts above the range of a char, so the code cannot be taken for a short option's letter.
enum LongOnly { kVersion = 256 };

// getopt_long finds the end of the table by the entry of zeros, which must stay last.
const option kOptions[] = {
    {"json", no_argument, nullptr, 'j'},
    {"output", required_argument, nullptr, 'o'},
    {"component", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The leading "-" hands over the command and the model where they stand;
// the ":" after it reports a missing value apart from an unknown option.
const char kShortOptions[] = "-:jo:c:h";

// Accepts a whole decimal number from 1 to INT_MAX. "3x" fails because reading stops at the x, ""
// because nothing was read, and "0" by the range.
std::optional<int> componentIn(const char* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    // Bound to line.error, so faults from the loop and from the later checks end up in one place.
    const drovan_tools::FirstFault refuse(line.error);
    bool help = false;
    bool version = false;
    bool outputGiven = false;
    std::vector<std::string> operands;
    // Zero makes GNU getopt start afresh and read the leading "-" of the option string again, so
    // the function can be called more than once in a process.
    optind = 0;
    // Keeps getopt from printing its own messages; the caller gets the reason in line.error.
    opterr = 0;
    int code = 0;
    while ((code = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1) {
        switch (code) {
            // With the leading "-", getopt returns each operand as the value of an option with
            // code 1.
            case 1: operands.emplace_back(optarg); break;
            case 'j': line.json = true; break;
            // The flag is needed beside the text: -o "" leaves output empty, yet info must still
            // refuse it as given.
            case 'o': line.output = optarg; outputGiven = true; break;
            case 'c':
                line.component = componentIn(optarg);
                if (!line.component) {
                    refuse(std::string("--component takes a component number from 1 up, not '") + optarg + "'");
                }
                break;
            case 'h': help = true; break;
            case kVersion: version = true; break;
            default: refuse(drovan_tools::getoptFault(code, argv)); break;
        }
    }
    // After "--" getopt ends the loop and leaves optind at the first argument it has not handed
    // over.
    for (int i = optind; i < argc; ++i) {  // operands after "--"
        operands.emplace_back(argv[i]);
    }
    // Comes before the operand checks and ignores faults already noted, so "draw --bogus --help"
    // still shows the help. Help wins over version.
    if (help || version) {
        line.action = help ? Action::Help : Action::Version;
        return line;
    }
    if (operands.empty()) {
        refuse("no command given: info or draw");
    } else if (operands[0] == "info") {
        line.action = Action::Info;
        // This can only be checked after the loop, since an option may stand before the command.
        if (outputGiven || line.component) {
            refuse("info takes no --output or --component; they belong to draw");
        }
    } else if (operands[0] == "draw") {
        line.action = Action::Draw;
        if (line.json) {
            refuse("draw takes no --json; it belongs to info");
        }
        if (!outputGiven || line.output.empty()) {
            refuse("draw needs the picture file: -o PICTURE.png");
        }
    } else {
        refuse("unknown command '" + operands[0] + "': info or draw");
    }
    // Runs whatever the command was; operands[0] is the command, so exactly two operands are
    // right.
    if (operands.size() < 2) {
        refuse("no model file given");
    } else if (operands.size() > 2) {
        refuse("one model file at a time; also given: '" + operands[2] + "'");
    } else {
        line.model = operands[1];
    }
    // The action may already be Info or Draw by now, so a fault has to override it last.
    if (!line.error.empty()) {
        line.action = Action::Refuse;
    }
    return line;
}

std::string helpText() {
    return "Usage: spotmodel info MODEL.mat [--json]\n"
           "       spotmodel draw MODEL.mat -o PICTURE.png [--component K]\n"
           "Shows what a part model holds: its settings, and each component's root filter,\n"
           "parts, anchors and deformation costs (info), or a picture of its filters as\n"
           "gradient-orientation glyphs with the parts on their root (draw).\n"
           "\n"
           "  -j, --json           info: write the description as one JSON object\n"
           "  -o, --output FILE    draw: the picture file; its extension names the format (.png)\n"
           "  -c, --component K    draw: component K only (from 1); default: every component\n"
           "  -h, --help           show this help and exit\n"
           "      --version        show the version and exit\n"
           "\n"
           "Exit status: 0 done, 1 the picture cannot be drawn or written,\n"
           "2 a bad command line or a model file that cannot be read.\n";
}

}  // namespace spotmodel
