// The command line of spotmodel, read with getopt_long.
#ifndef DROVAN_SPOTMODEL_COMMAND_LINE_H
#define DROVAN_SPOTMODEL_COMMAND_LINE_H

#include <optional>
#include <string>

namespace spotmodel {

enum class Action { Info, Draw, Help, Version, Refuse };

struct CommandLine {
    Action action = Action::Refuse;
    std::string model;
    bool json = false;                // info
    std::string output;               // draw: the picture file
    std::optional<int> component;     // draw: empty for every component
    std::string error;                // Refuse: why
};

// ensures: Info or Draw with their settings when argv holds a command, one
//          model and only that command's options, valid; Help or Version
//          when asked for (they win over everything else); otherwise Refuse
//          with the first reason.
CommandLine readCommandLine(int argc, char** argv);

// The text that --help prints.
std::string helpText();

}  // namespace spotmodel

#endif
