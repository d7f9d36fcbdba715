#ifndef TERVALO_CONFIG_COMMAND_LINE_PARAMETERS_HPP
#define TERVALO_CONFIG_COMMAND_LINE_PARAMETERS_HPP

// CommandLineParameters: the settings record, the tool options of the
// command-line tools and the replay, and the calibration's cameras, as a
// session is configured from files and arguments. Held by std::shared_ptr by
// its owner (the replay or the API builder); filled on one thread before the
// session is built, read-only afterwards.

#include <exception>
#include <string>

#include "config/camera_calibration.hpp"
#include "config/generated_tool_options.hpp"
#include "config/parameters.hpp"

class ParameterParser;

// Thrown by CommandLineParameters after the help listing was printed for -h or
// -help: the caller stops (a program's main exits with status 0). Not an error,
// so it is no std::runtime_error; a library never ends the host process itself.
class HelpRequested : public std::exception {
public:
    const char *what() const noexcept override { return "help requested"; }
};

struct CommandLineParameters {
    using ToolOptions = CommandLineToolOptions;

    odometry::Parameters parameters;
    ToolOptions toolOptions;
    api::CameraCalibrations cameras;

    // Defaults, then the tool options of ../data/cmd.json (relative to the
    // working directory) when that file exists, then the arguments. argv[0] is
    // the program name; argc 0 means no arguments.
    explicit CommandLineParameters(int argc = 0, const char *const *argv = nullptr);

    // Applies arguments of the form -name=value (settings, parameter sets and
    // tool options) over the current values. Throws HelpRequested after printing
    // the help listing for -h or -help; an argument that nothing reads throws
    // std::runtime_error "invalid parameter(s): ...".
    void parseArguments(int argc, const char *const *argv);
};

// For each tool option in table order, takes the source's value under its name
// and then under its short name (so the short name wins when both are given).
void readToolOptions(CommandLineParameters::ToolOptions &options, ParameterParser &parser);

// The "Supported arguments" listing printed for -h and -help.
std::string toolOptionsHelp();

#endif
