/*
 * Checks which settings each named parameter set changes, against golden lists of keys, defaults
 * and set contents. The fixture loads the golden settings and maps every key to its position. The
 * tests turn the expected changes into a map from position to text and hand it, with the parsed
 * Parameters, to one shared check. That check walks the fields of the parsed record and of a
 * default one in step, so a set that changes a setting it does not list fails just like one that
 * misses a listed value.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/parameter_parser.hpp"
#include "config/parameter_table.hpp"
#include "config/parameters.hpp"
#include "parameter_golden.hpp"
#include "tests/support/parameters_from_yaml.hpp"

namespace {

using odometry::Parameters;

class ParameterSets : public testing::Test {
protected:
    void SetUp() override {
        golden = test::loadGoldenDefaults();
        // The position in the golden list also indexes table.settings and the field vectors, so
        // all of them have to keep the same order.
        for (std::size_t i = 0; i < golden.size(); ++i) indexOf[golden[i].key] = i;
        // A fatal failure in SetUp makes googletest skip the test body, so no test indexes the
        // table with a list of another length.
        ASSERT_EQ(golden.size(), table.settings.size());
    }

    // Every setting but the set lists holds its default, or the value listed for it.
    void expectAssignments(const std::string &setList, const Parameters &p,
                           const std::map<std::size_t, std::string> &assigned) {
        // settingFields gives untyped pointers to the fields of its record, so both records must
        // stay alive through the loop.
        Parameters copy = p;
        Parameters defaults;
        const std::vector<void *> fields = odometry::settingFields(copy);
        const std::vector<void *> defaultFields = odometry::settingFields(defaults);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const odometry::SettingKind kind = table.settings[i].kind;
            // This setting holds the list of names itself and differs from call to call, so it is
            // compared with setList instead of its default.
            if (golden[i].key == "parameterSets") {
                EXPECT_TRUE(test::fieldHolds(kind, fields[i], setList)) << setList;
                continue;
            }
            const auto it = assigned.find(i);
            if (it != assigned.end()) {
                EXPECT_TRUE(test::fieldHolds(kind, fields[i], it->second, golden[i].enumValues))
                    << setList << ": " << golden[i].key;
            } else {
                EXPECT_TRUE(test::fieldsEqual(kind, fields[i], defaultFields[i]))
                    << setList << " changed " << golden[i].key << " to "
                    << test::describeField(kind, fields[i]);
            }
        }
    }

    const odometry::ParameterTable &table = odometry::parameterTable();
    std::vector<test::GoldenSetting> golden;
    std::map<std::string, std::size_t> indexOf;
};

TEST_F(ParameterSets, EachSetAssignsExactlyItsValues) {
    const std::vector<test::GoldenSet> sets = test::loadGoldenSets();
    // The fixed counts here and at the end keep a golden file that loads only in part from passing
    // as a smaller, consistent run.
    ASSERT_EQ(sets.size(), 56u);
    ASSERT_EQ(table.sets.size(), sets.size());
    std::size_t assignments = 0;
    for (const test::GoldenSet &set : sets) {
        std::map<std::size_t, std::string> assigned;
        for (const auto &[key, value] : set.assignments) {
            // This must stop the test before indexOf[key] below, which would insert an unknown key
            // as position 0 and check the wrong setting.
            ASSERT_EQ(indexOf.count(key), 1u) << set.name << ": " << key;
            // emplace returns false for a key listed twice in one set; the map keeps the first
            // value, while the count below includes both.
            EXPECT_TRUE(assigned.emplace(indexOf[key], value).second) << set.name << ": " << key;
        }
        assignments += set.assignments.size();
        expectAssignments(set.name, test::parametersFromYaml("parameterSets: [" + set.name + "]"), assigned);
    }
    EXPECT_EQ(assignments, 441u);
    EXPECT_EQ(table.assignments.size(), assignments);
}

TEST_F(ParameterSets, DepthAiNamesChangeNothing) {
    for (const std::string name : {"wrapper-base", "oak-d", "live"}) {
        expectAssignments(name, test::parametersFromYaml("parameterSets: [" + name + "]"), {});
        // A set that changes settings away from their defaults must survive
        // them: offline-mapping turns asyncSlamResults off.
        const Parameters after = test::parametersFromYaml("parameterSets: [offline-mapping, " + name + "]");
        EXPECT_FALSE(after.slam.asyncSlamResults) << name;
        EXPECT_TRUE(after.slam.finalBa) << name;
        EXPECT_EQ(after.slam.globalBaInterval, 10u) << name;
    }
    expectAssignments("wrapper-base,oak-d,live",
                      test::parametersFromYaml("parameterSets: [wrapper-base, oak-d, live]"), {});
}

TEST_F(ParameterSets, NoneEmptyAndRepeatedNames) {
    expectAssignments("none", test::parametersFromYaml("parameterSets: [none]"), {});
    expectAssignments("", test::parametersFromYaml("parameterSets: []"), {});
    expectAssignments("none,none", test::parametersFromYaml("parameterSets: [none, none]"), {});
    // Naming a set twice is accepted: only useAhrs leaves its default, while parameterSets keeps
    // both names.
    const std::map<std::size_t, std::string> ahrs = {{indexOf["useAhrs"], "true"}};
    expectAssignments("ahrs-mode,ahrs-mode", test::parametersFromYaml("parameterSets: [ahrs-mode, ahrs-mode]"),
                      ahrs);
}

TEST_F(ParameterSets, NamesAreCaseSensitive) {
    // None differs from the accepted none in one letter's case, so its rejection shows that names
    // are not folded.
    for (const std::string name : {"Fast-vio", "FAST-VIO", "None", "fast_vio", ""}) {
        ParameterParser parser;
        parser.setValue("parameterSets", name);
        Parameters p;
        // The empty text is an empty list, which applies nothing.
        if (name.empty()) {
            EXPECT_NO_THROW(applyParameterSets(p, parser, "parameterSets"));
            continue;
        }
        try {
            applyParameterSets(p, parser, "parameterSets");
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "Unknown parameter set: " + name);
        }
    }
}

TEST_F(ParameterSets, AbsentKeyDoesNothing) {
    ParameterParser parser;
    parser.setValue("cameraTrailLength", "3");
    Parameters p;
    applyParameterSets(p, parser, "parameterSets");
    applyParameterSets(p, parser, "extendParameterSets");
    expectAssignments("none", p, {});
    // Looking up two absent keys must neither use up the unrelated key nor add entries of its own.
    EXPECT_EQ(parser.unusedKeys(), std::set<std::string>{"cameraTrailLength"});
}

} // namespace
