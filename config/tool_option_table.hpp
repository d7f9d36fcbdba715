#ifndef TERVALO_CONFIG_TOOL_OPTION_TABLE_HPP
#define TERVALO_CONFIG_TOOL_OPTION_TABLE_HPP

// The table of the tool options of CommandLineParameters, generated from
// codegen/tool_option_definitions: one row per option in struct order, with
// the name and short name as salted digests, the kind, the enum value digests
// and the texts of the help listing. Immutable static data, readable from any
// thread; field addresses belong to the options record they were taken from.

#include <cstdint>
#include <span>
#include <vector>

#include "config/parameter_parser.hpp"
#include "config/parameter_table.hpp"

struct CommandLineToolOptions;

struct ToolOptionDefinition {
    ParameterParser::KeyDigest name;
    ParameterParser::KeyDigest shortName; // meaningful when hasShortName
    bool hasShortName;
    odometry::SettingKind kind;
    // Enum options: their value digests, in index order, within ToolOptionTable::enumValues.
    std::uint16_t enumFirst;
    std::uint16_t enumCount;
    // Help listing: the flag as shown ("-" + short name, else name), the default and the help.
    const char *flag;
    const char *defaultText;
    const char *helpText;
};

struct ToolOptionTable {
    std::span<const ToolOptionDefinition> options;
    std::span<const ParameterParser::KeyDigest> enumValues;
};

const ToolOptionTable &commandLineFlagTable();

// Addresses of the options' fields, indexed like ToolOptionTable::options.
std::vector<void *> toolOptionFields(CommandLineToolOptions &options);

#endif
