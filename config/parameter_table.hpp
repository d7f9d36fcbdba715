#ifndef TERVALO_CONFIG_PARAMETER_TABLE_HPP
#define TERVALO_CONFIG_PARAMETER_TABLE_HPP

// The tables behind the parameter reader and the parameter sets, generated
// from codegen/parameter_definitions: one definition per setting of
// odometry::Parameters in record order, the reader's ordered items, the enum
// value digests and the named sets. Keys, enum value names and set names are
// held only as salted digests. The tables are immutable static data, readable
// from any thread; the field addresses belong to the record they were taken from.

#include <cstdint>
#include <span>
#include <vector>

#include "config/parameter_parser.hpp"

namespace odometry {

struct Parameters;

enum class SettingKind : std::uint8_t {
    Bool,
    Int,
    Unsigned,
    Float,
    Double,
    String,
    Enum,
    IntList,
    DoubleList,
    StringList,
};

struct SettingDefinition {
    ParameterParser::KeyDigest digest;
    SettingKind kind;
    // Enum settings: their value digests, in index order, within ParameterTable::enumValues.
    std::uint16_t enumFirst;
    std::uint16_t enumCount;
};

enum class ReaderItemType : std::uint8_t {
    Setting,    // read the setting `setting` under its own key
    Alias,      // read the setting `setting` under the key `aliasDigest`
    Deprecated, // warn about `deprecatedName` when present
};

struct ReaderItem {
    ReaderItemType type;
    std::uint16_t setting;
    const char *deprecatedName;
    ParameterParser::KeyDigest aliasDigest;
};

// One assignment of a set. The value sits in the member that fits the
// setting's kind: bool, int, unsigned and enum in `integer`.
struct SetAssignment {
    std::uint16_t setting;
    std::int64_t integer;
    float real32;
    double real64;
};

struct ParameterSetDefinition {
    // Names that select the set, within ParameterTable::setNames.
    std::uint16_t firstName;
    std::uint16_t nameCount;
    // Within ParameterTable::assignments.
    std::uint16_t firstAssignment;
    std::uint16_t assignmentCount;
};

struct ParameterTable {
    std::span<const SettingDefinition> settings;
    std::span<const ReaderItem> readerItems;
    std::span<const ParameterParser::KeyDigest> enumValues;
    std::span<const ParameterSetDefinition> sets;
    std::span<const ParameterParser::KeyDigest> setNames;
    std::span<const SetAssignment> assignments;
};

const ParameterTable &parameterTable();

// Addresses of the record's setting fields, indexed like ParameterTable::settings.
// Each points to the C++ type of its kind (enum: int; lists: std::vector).
std::vector<void *> settingFields(Parameters &parameters);

// Stores the source's value under `key` into a field of the given kind, when
// the source holds the key. An enum text is upper-cased and matched against
// `enumValues` (the value digests in index order); no match throws
// std::invalid_argument "Unknown parameter for <key as given>: <VALUE>".
// Shared by the settings reader and the tool options reader.
void readField(void *field, SettingKind kind, std::span<const ParameterParser::KeyDigest> enumValues,
               ParameterParser &parser, const ParameterParser::KeyDigest &key);

} // namespace odometry

#endif
