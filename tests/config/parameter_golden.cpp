/*
 * Reads two tab-separated tables of expected settings into records and compares single fields of a
 * settings record with values written as text. A table file becomes rows of columns in readTable,
 * and the two loaders then give the columns their meaning. Fields arrive as untyped pointers, so
 * the kind passed with each pointer picks the C++ type it is cast to; a kind that does not belong
 * to the pointer is undefined behaviour, and nothing here can detect it.
 */
#include "parameter_golden.hpp"
#include "tests/support/test_data.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {
namespace {

// Empty text gives no pieces, so an empty list value matches an empty vector. Otherwise n
// delimiters give n + 1 pieces, empty ones included: "a,,b" gives "a", "", "b".
std::vector<std::string> split(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(delimiter, start);
        // For the last piece end is npos, and npos - start is at least the length left, so substr
        // returns the rest of the text.
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

std::vector<std::vector<std::string>> readTable(const std::string &file) {
    const std::string path = std::string(test::testDataDirectory()) + "/config/" + file;
    std::ifstream stream(path);
    if (!stream) throw std::runtime_error("cannot open " + path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(stream, line)) {
        // Skipping empty lines also keeps line.back() below valid and gives each row at least one
        // column.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> columns = split(line, '\t');
        // A string default may be empty: keep the column.
        if (line.back() == '\t') columns.push_back("");
        rows.push_back(columns);
    }
    return rows;
}

template <typename T> std::string listText(const std::vector<T> &list) {
    std::ostringstream text;
    text.precision(17);
    for (std::size_t i = 0; i < list.size(); ++i) text << (i ? "," : "") << list[i];
    return "[" + text.str() + "]";
}

} // namespace

std::vector<GoldenSetting> loadGoldenDefaults() {
    std::vector<GoldenSetting> settings;
    for (const auto &row : readTable("parameter_defaults.tsv")) {
        // The check covers the unchecked row[0] to row[3]. Only enum rows need a fifth column, and
        // at(4) throws std::out_of_range when it is absent.
        if (row.size() < 4) throw std::runtime_error("short row for " + row.at(0));
        GoldenSetting setting{row[0], row[1], row[2], row[3], {}};
        // The names stay in table order because fieldHolds uses the enum's integer as an index
        // into them: "a|b|c" makes b index 1.
        if (setting.kind == "enum") setting.enumValues = split(row.at(4), '|');
        settings.push_back(setting);
    }
    return settings;
}

std::vector<GoldenSet> loadGoldenSets() {
    std::vector<GoldenSet> sets;
    for (const auto &row : readTable("parameter_sets.tsv")) {
        GoldenSet set{row.at(0), {}};
        // "a=1;b=2" gives the pairs (a, 1) and (b, 2). Only the first equals sign separates, so a
        // value may hold others but no semicolon.
        for (const std::string &assignment : split(row.at(1), ';')) {
            const std::size_t equals = assignment.find('=');
            set.assignments.emplace_back(assignment.substr(0, equals),
                                         assignment.substr(equals + 1));
        }
        sets.push_back(set);
    }
    return sets;
}

std::string kindName(odometry::SettingKind kind) {
    using K = odometry::SettingKind;
    switch (kind) {
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Unsigned: return "unsigned";
    case K::Float: return "float";
    case K::Double: return "double";
    case K::String: return "string";
    case K::Enum: return "enum";
    case K::IntList: return "list<int>";
    case K::DoubleList: return "list<double>";
    case K::StringList: return "list<string>";
    }
    // Reached only for a value that is none of the enumerators above.
    return "?";
}

::testing::AssertionResult fieldHolds(odometry::SettingKind kind, const void *field,
                                      const std::string &text,
                                      const std::vector<std::string> &enumValues) {
    using K = odometry::SettingKind;
    // Stays false for a kind that no case handles, so such a field is reported as a mismatch.
    bool equal = false;
    switch (kind) {
    case K::Bool:
        if (text != "true" && text != "false") {
            return ::testing::AssertionFailure() << "not a boolean: " << text;
        }
        // Without the check above, a misspelt "True" would count as false and match a false field.
        equal = *static_cast<const bool *>(field) == (text == "true");
        break;
    // Parsing as long long lets a table value beyond the int range compare unequal instead of
    // wrapping into a match.
    case K::Int: equal = *static_cast<const int *>(field) == std::stoll(text); break;
    case K::Unsigned:
        equal = static_cast<long long>(*static_cast<const unsigned *>(field)) == std::stoll(text);
        break;
    // Exact comparison with the text converted the way a compiler reads a literal.
    case K::Float: equal = *static_cast<const float *>(field) == std::strtof(text.c_str(), nullptr); break;
    case K::Double:
        equal = *static_cast<const double *>(field) == std::strtod(text.c_str(), nullptr);
        break;
    case K::String: equal = *static_cast<const std::string *>(field) == text; break;
    case K::Enum: {
        const int index = *static_cast<const int *>(field);
        // The bounds are tested before the lookup. With the default empty enumValues no index is
        // valid, so an enum check then fails.
        equal = index >= 0 && index < static_cast<int>(enumValues.size()) &&
                enumValues[index] == text;
        break;
    }
    case K::IntList: {
        std::vector<int> expected;
        for (const std::string &piece : split(text, ',')) expected.push_back(std::stoi(piece));
        equal = *static_cast<const std::vector<int> *>(field) == expected;
        break;
    }
    case K::DoubleList: {
        std::vector<double> expected;
        for (const std::string &piece : split(text, ',')) {
            expected.push_back(std::strtod(piece.c_str(), nullptr));
        }
        equal = *static_cast<const std::vector<double> *>(field) == expected;
        break;
    }
    case K::StringList:
        equal = *static_cast<const std::vector<std::string> *>(field) == split(text, ',');
        break;
    }
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "holds " << describeField(kind, field) << ", expected " << text;
}

// Comparing descriptions avoids a second switch over the kinds. Unlike ==, it treats two NaNs that
// print alike as equal, and 0 and -0 as different.
bool fieldsEqual(odometry::SettingKind kind, const void *a, const void *b) {
    return describeField(kind, a) == describeField(kind, b);
}

std::string describeField(odometry::SettingKind kind, const void *field) {
    using K = odometry::SettingKind;
    std::ostringstream text;
    // 17 significant digits tell any two distinct doubles apart, which fieldsEqual depends on; the
    // default of 6 would print 0.1 and 0.10000001 alike.
    text.precision(17);
    switch (kind) {
    case K::Bool: text << (*static_cast<const bool *>(field) ? "true" : "false"); break;
    case K::Int:
    // Enums print as their index, since no list of value names is passed in.
    case K::Enum: text << *static_cast<const int *>(field); break;
    case K::Unsigned: text << *static_cast<const unsigned *>(field); break;
    case K::Float: text << *static_cast<const float *>(field); break;
    case K::Double: text << *static_cast<const double *>(field); break;
    case K::String: text << '"' << *static_cast<const std::string *>(field) << '"'; break;
    case K::IntList: return listText(*static_cast<const std::vector<int> *>(field));
    case K::DoubleList: return listText(*static_cast<const std::vector<double> *>(field));
    case K::StringList: return listText(*static_cast<const std::vector<std::string> *>(field));
    }
    return text.str();
}

} // namespace test
