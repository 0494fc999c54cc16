// What the console programs that read their options with getopt_long say
// about an option it refused.
#ifndef DROVAN_TOOLS_COMMON_REFUSED_OPTION_H
#define DROVAN_TOOLS_COMMON_REFUSED_OPTION_H

#include <getopt.h>

#include <string>

namespace tools {

// requires: getopt_long has just returned '?' (missingValue false) or ':'
//           (missingValue true) for argv.
// ensures: the option as the user wrote it, without a value after '='. An
//          unknown short option is in optopt, an unknown long one (optopt 0)
//          is the argument just passed; an option without its value is the
//          last argument, long or short.
inline std::string refusedOption(char** argv, bool missingValue) {
    const std::string passed = argv[optind - 1];
    const bool longOption = passed.compare(0, 2, "--") == 0;
    if (missingValue ? longOption : optopt == 0) {
        return passed.substr(0, passed.find('='));
    }
    return std::string("-") + static_cast<char>(optopt);
}

}  // namespace tools

#endif
