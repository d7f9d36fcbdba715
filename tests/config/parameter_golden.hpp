#ifndef TERVALO_TESTS_CONFIG_PARAMETER_GOLDEN_HPP
#define TERVALO_TESTS_CONFIG_PARAMETER_GOLDEN_HPP

// Test helpers for the settings record: the transcribed tables of defaults and
// parameter sets under tests/data/config, and comparisons of record fields
// (reached through odometry::settingFields) with values written as text.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameter_table.hpp"

namespace test {

struct GoldenSetting {
    std::string block;
    std::string key;
    std::string kind;
    std::string value;                   // enums: the value name
    std::vector<std::string> enumValues; // enums only, in index order
};

struct GoldenSet {
    std::string name;
    std::vector<std::pair<std::string, std::string>> assignments;
};

std::vector<GoldenSetting> loadGoldenDefaults();
std::vector<GoldenSet> loadGoldenSets();

// The kind as the tables write it ("bool", "list<int>", ...).
std::string kindName(odometry::SettingKind kind);

// The field, of the given kind, holds the value written as text: numbers as
// decimal text, booleans true/false, enums by value name, lists comma-separated.
::testing::AssertionResult fieldHolds(odometry::SettingKind kind, const void *field,
                                      const std::string &text,
                                      const std::vector<std::string> &enumValues = {});

// Two fields of the same kind hold equal values.
bool fieldsEqual(odometry::SettingKind kind, const void *a, const void *b);

// The field's value as text, for messages.
std::string describeField(odometry::SettingKind kind, const void *field);

} // namespace test

#endif
