/*
 * Fills a settings record from a parser that holds one source's keys. The stream readers create a
 * parser, let it parse, pass it to the main reader and finish with its check for unread keys, so
 * that check has to come last. The main reader applies the named sets first, then walks the
 * generated table and stores each key that is present. Fields are reached through untyped pointers
 * whose C++ type follows from the table's kind, so the table and the field list must keep the same
 * indexes.
 */
#include "config/parameters.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "config/parameter_parser.hpp"
#include "config/parameter_table.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace odometry {
namespace {

// The cast is unchecked: T must be exactly the type of the field behind the pointer. The kind
// switch in readField makes that choice.
template <typename T> void store(void *field, ParameterParser &parser,
                                 const ParameterParser::KeyDigest &key) {
    *static_cast<T *>(field) = parser.get<T>(key);
}

void readEnum(void *field, ParameterParser &parser, const ParameterParser::KeyDigest &key,
              std::span<const ParameterParser::KeyDigest> valueDigests) {
    // Upper-casing before hashing makes enum texts case-insensitive, so the table's digests must
    // be those of upper-case names.
    const std::string text = util::toUpperCase(parser.get<std::string>(key));
    const ParameterParser::KeyDigest textDigest = ParameterParser::digest(text);
    for (std::size_t i = 0; i < valueDigests.size(); ++i) {
        // The position within the setting's own values is what gets stored: a match on the third
        // digest stores 2.
        if (valueDigests[i] == textDigest) {
            *static_cast<int *>(field) = static_cast<int>(i);
            return;
        }
    }
    // A digest can't be turned back into text, so the message takes the key from the parser.
    // readField has already found the key present, hence the check.
    const std::string *written = parser.findKey(key);
    TERVALO_CHECK(written != nullptr);
    throw std::invalid_argument("Unknown parameter for " + *written + ": " + text);
}

void readSetting(void *field, ParameterParser &parser, const ParameterParser::KeyDigest &key,
                 const SettingDefinition &definition, const ParameterTable &table) {
    // Cuts the setting's own values out of the shared digest list: first 10 and count 3 give
    // entries 10 to 12, and a match on entry 11 stores 1.
    readField(field, definition.kind,
              table.enumValues.subspan(definition.enumFirst, definition.enumCount), parser, key);
}

template <typename Parse> void readFromStream(Parameters &parameters, Parse parse) {
    ParameterParser parser;
    parse(parser);
    readParameters(parameters, parser);
    parser.check();
}

} // namespace

void readField(void *field, SettingKind kind,
               std::span<const ParameterParser::KeyDigest> enumValues, ParameterParser &parser,
               const ParameterParser::KeyDigest &key) {
    // An absent key leaves the field as it is, so defaults and values from sets survive.
    if (!parser.has(key)) return;
    switch (kind) {
    case SettingKind::Bool: store<bool>(field, parser, key); return;
    case SettingKind::Int: store<int>(field, parser, key); return;
    case SettingKind::Unsigned: store<unsigned>(field, parser, key); return;
    case SettingKind::Float: store<float>(field, parser, key); return;
    case SettingKind::Double: store<double>(field, parser, key); return;
    case SettingKind::String: store<std::string>(field, parser, key); return;
    case SettingKind::Enum: readEnum(field, parser, key, enumValues); return;
    case SettingKind::IntList: store<std::vector<int>>(field, parser, key); return;
    case SettingKind::DoubleList: store<std::vector<double>>(field, parser, key); return;
    case SettingKind::StringList: store<std::vector<std::string>>(field, parser, key); return;
    }
    TERVALO_CHECK(false);
}

double Parameters::maxGlobalPoseUncertainty(int kind) const {
    return kind == 0 ? odometry.maxGnssUncertainty : odometry.maxExternalPoseUncertainty;
}

double Parameters::positionCovarianceScale(int kind) const {
    return kind == 0 ? odometry.gnssPositionCovarianceScale
                     : odometry.externalPosePositionCovarianceScale;
}

double Parameters::orientationVarianceScale(int kind) const {
    return kind == 0 ? odometry.gnssOrientationVarianceScale
                     : odometry.externalPoseOrientationVarianceScale;
}

void readParameters(Parameters &parameters, ParameterParser &parser) {
    // Sets first, so that every single setting of the source overrides them.
    applyParameterSets(parameters, parser, "parameterSets");
    // Applied on top of the first list, so its sets win where both assign the same setting.
    applyParameterSets(parameters, parser, "extendParameterSets");

    const ParameterTable &table = parameterTable();
    const std::vector<void *> fields = settingFields(parameters);
    // Item order matters: when the source holds both a setting's key and its alias, the item that
    // comes later overwrites the earlier value.
    for (const ReaderItem &item : table.readerItems) {
        switch (item.type) {
        case ReaderItemType::Setting: {
            const SettingDefinition &definition = table.settings[item.setting];
            readSetting(fields[item.setting], parser, definition.digest, definition, table);
            break;
        }
        case ReaderItemType::Alias:
            readSetting(fields[item.setting], parser, item.aliasDigest,
                        table.settings[item.setting], table);
            break;
        case ReaderItemType::Deprecated:
            parser.warnDeprecated(item.deprecatedName, "");
            break;
        }
    }
}

void readParametersFromJson(Parameters &parameters, std::istream &stream) {
    readFromStream(parameters, [&](ParameterParser &parser) { parser.parseJson(stream); });
}

void readParametersFromYaml(Parameters &parameters, std::istream &stream) {
    readFromStream(parameters, [&](ParameterParser &parser) { parser.parseYaml(stream); });
}

} // namespace odometry
