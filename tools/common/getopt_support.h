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

}  // namespace drovan_tools

#endif
