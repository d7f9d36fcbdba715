// Application of the named parameter sets (the set table is generated).

#include <stdexcept>
#include <string>
#include <vector>

#include "config/parameter_parser.hpp"
#include "config/parameter_table.hpp"
#include "config/parameters.hpp"
#include "util/error.hpp"

namespace {

using odometry::SetAssignment;
using odometry::SettingKind;

void assign(void *field, SettingKind kind, const SetAssignment &assignment) {
    switch (kind) {
    case SettingKind::Bool: *static_cast<bool *>(field) = assignment.integer != 0; return;
    case SettingKind::Int:
    case SettingKind::Enum: *static_cast<int *>(field) = static_cast<int>(assignment.integer); return;
    case SettingKind::Unsigned:
        *static_cast<unsigned *>(field) = static_cast<unsigned>(assignment.integer);
        return;
    case SettingKind::Float: *static_cast<float *>(field) = assignment.real32; return;
    case SettingKind::Double: *static_cast<double *>(field) = assignment.real64; return;
    default: break;
    }
    // The generator admits only scalar and enum settings in sets.
    TERVALO_CHECK(false);
}

// "none", and the names the DepthAI plugin puts in every configuration it
// generates: accepted, and they change nothing (an earlier set survives them).
bool selectsNothing(const std::string &name) {
    return name == "none" || name == "wrapper-base" || name == "oak-d" || name == "live";
}

} // namespace

void applyParameterSets(odometry::Parameters &parameters, ParameterParser &parser,
                        const std::string &key) {
    if (!parser.has(key)) return;
    const std::vector<std::string> names = parser.get<std::vector<std::string>>(key);
    const odometry::ParameterTable &table = odometry::parameterTable();
    std::vector<void *> fields;
    for (const std::string &name : names) {
        // Set names are compared as given: case-sensitive.
        const ParameterParser::KeyDigest nameDigest = ParameterParser::digest(name);
        bool matched = false;
        for (const odometry::ParameterSetDefinition &set : table.sets) {
            bool selected = false;
            for (int i = 0; i < set.nameCount; ++i) {
                selected = selected || table.setNames[set.firstName + i] == nameDigest;
            }
            if (!selected) continue;
            matched = true;
            if (fields.empty()) fields = odometry::settingFields(parameters);
            for (int i = 0; i < set.assignmentCount; ++i) {
                const SetAssignment &assignment = table.assignments[set.firstAssignment + i];
                assign(fields[assignment.setting], table.settings[assignment.setting].kind,
                       assignment);
            }
        }
        if (!matched && !selectsNothing(name)) {
            throw std::invalid_argument("Unknown parameter set: " + name);
        }
    }
}
