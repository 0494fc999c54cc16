// Reading the values of command-line options and naming the options that
// getopt_long refused, alike in every program. Header only, on the standard
// library alone.
#ifndef DROVAN_TOOLS_COMMON_GETOPT_SUPPORT_H
#define DROVAN_TOOLS_COMMON_GETOPT_SUPPORT_H

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace drovan_tools {

// ensures: the finite number that text holds as a whole, if it holds one.
inline std::optional<double> numberIn(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// requires: getopt_long just returned '?' (missingValue false) or ':' (true).
// ensures: the option it refused as the user wrote it. An unknown short
//   option is in optopt, an unknown long one (optopt 0) is the argument just
//   passed; an option without its value is the last argument, long or short.
inline std::string refusedOption(char** argv, bool missingValue) {
    const std::string passed = argv[optind - 1];
    const bool longOption = passed.compare(0, 2, "--") == 0;
    if (missingValue ? longOption : optopt == 0) {
        return passed.substr(0, passed.find('='));
    }
    return std::string("-") + static_cast<char>(optopt);
}

// ensures: what is wrong when getopt_long returned code ('?': an unknown
//   option, ':': an option without its value, for option strings that start
//   with ':'), or "" for any other code.
inline std::string getoptFault(int code, char** argv) {
    if (code == '?') {
        return "unknown option '" + refusedOption(argv, false) + "'";
    }
    if (code == ':') {
        return "option '" + refusedOption(argv, true) + "' needs a value";
    }
    return "";
}

// The fault of a command line that a program reports: the first one, since
// later ones often follow from it.
//     FirstFault refuse(line.error);
//     refuse("no model given");   // kept unless an earlier fault was
class FirstFault {
public:
    // ensures: faults are kept in kept, which holds the first one given.
    explicit FirstFault(std::string& kept) : kept_(kept) {}
    // ensures: kept holds reason when it held no fault before.
    void operator()(const std::string& reason) const {
        if (kept_.empty()) {
            kept_ = reason;
        }
    }

private:
    std::string& kept_;
};

}  // namespace drovan_tools

#endif
