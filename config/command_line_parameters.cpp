#include "config/command_line_parameters.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/parameter_parser.hpp"
#include "config/tool_option_table.hpp"
#include "util/error.hpp"

namespace {

// Tool options a developer keeps beside the build folder, so that a tool run
// from there picks them up without arguments.
constexpr const char *CMD_JSON_PATH = "../data/cmd.json";

constexpr std::size_t HELP_FLAG_WIDTH = 25;

void readCmdJson(CommandLineParameters::ToolOptions &options) {
    std::ifstream file(CMD_JSON_PATH);
    if (!file.is_open()) return;
    // Name the file, so that a stray one never changes a run silently.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(CMD_JSON_PATH, error);
    util::warn("Reading tool options from %s (%s).", CMD_JSON_PATH,
               error ? CMD_JSON_PATH : resolved.c_str());
    ParameterParser parser;
    parser.parseJson(file);
    readToolOptions(options, parser);
    // Only tool options belong in the file.
    parser.check();
}

} // namespace

CommandLineParameters::CommandLineParameters(int argc, const char *const *argv) {
    readCmdJson(toolOptions);
    parseArguments(argc, argv);
}

void CommandLineParameters::parseArguments(int argc, const char *const *argv) {
    ParameterParser parser;
    parser.parseCommandLine(argc, argv);
    odometry::readParameters(parameters, parser);
    readToolOptions(toolOptions, parser);
    // After the readers, so that a value that does not convert fails first,
    // and before the unused-key check, so that -help works beside anything else.
    if (parser.has("h") || parser.has("help")) {
        const std::string help = toolOptionsHelp();
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fflush(stdout);
        throw HelpRequested();
    }
    parser.check();
}

void readToolOptions(CommandLineParameters::ToolOptions &options, ParameterParser &parser) {
    const ToolOptionTable &table = commandLineFlagTable();
    const std::vector<void *> fields = toolOptionFields(options);
    for (std::size_t i = 0; i < table.options.size(); ++i) {
        const ToolOptionDefinition &option = table.options[i];
        const auto enumValues = table.enumValues.subspan(option.enumFirst, option.enumCount);
        odometry::readField(fields[i], option.kind, enumValues, parser, option.name);
        if (option.hasShortName) {
            odometry::readField(fields[i], option.kind, enumValues, parser, option.shortName);
        }
    }
}

std::string toolOptionsHelp() {
    std::string text = "Supported arguments\n";
    for (const ToolOptionDefinition &option : commandLineFlagTable().options) {
        const std::string flag = option.flag;
        if (flag.size() < HELP_FLAG_WIDTH) text.append(HELP_FLAG_WIDTH - flag.size(), ' ');
        text += flag + "   " + option.helpText + " [" + option.defaultText + "]\n";
    }
    text += "\n ... or any of the values in codegen/parameter_definitions\n";
    text += " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n";
    text += "\n";
    return text;
}
