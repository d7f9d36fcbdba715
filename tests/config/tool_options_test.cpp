/*
 * Checks how tool options are read from their defaults, from ../data/cmd.json and from
 * command-line arguments, and which exceptions bad input raises. The tests build a
 * CommandLineParameters from a made-up argument list, or feed a ParameterParser straight to
 * readToolOptions, and compare the resulting ToolOptions whole or field by field. Two table-driven
 * tests pair each entry of the flag table with the field pointer at the same index. The path of
 * cmd.json is relative, so the working directory set by the fixture decides which file a test
 * sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/command_line_parameters.hpp"
#include "config/parameter_parser.hpp"
#include "config/tool_option_table.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/test_data.hpp"

namespace {

namespace fs = std::filesystem;
using Kind = odometry::SettingKind;
using Options = CommandLineParameters::ToolOptions;

// Copies one field through untyped pointers. The casts are unchecked, so both pointers must refer
// to objects of the type that belongs to kind; an enum is copied as an int. For another kind FAIL
// records the failure and returns, leaving the target as it was.
void copyField(Kind kind, void *to, const void *from) {
    switch (kind) {
    case Kind::String:
        *static_cast<std::string *>(to) = *static_cast<const std::string *>(from);
        return;
    case Kind::Bool: *static_cast<bool *>(to) = *static_cast<const bool *>(from); return;
    case Kind::Int:
    case Kind::Enum: *static_cast<int *>(to) = *static_cast<const int *>(from); return;
    case Kind::Float: *static_cast<float *>(to) = *static_cast<const float *>(from); return;
    case Kind::Double: *static_cast<double *>(to) = *static_cast<const double *>(from); return;
    case Kind::IntList:
        *static_cast<std::vector<int> *>(to) = *static_cast<const std::vector<int> *>(from);
        return;
    default: FAIL() << "unexpected kind";
    }
}

// Every test runs in a fresh temporary folder <tmp>/run, so that ../data/cmd.json
// is <tmp>/data/cmd.json: absent unless the test writes it.
class ToolOptions : public ::testing::Test {
protected:
    // May be called several times in one test: create_directories accepts an existing folder, and
    // ofstream truncates an earlier file. The temporary stream closes at the end of its statement,
    // so the text is on disk before the next parse.
    void writeCmdJson(const std::string &text) {
        fs::create_directories(directory.path() / "data");
        std::ofstream(directory.path() / "data" / "cmd.json") << text;
    }

    // Runs the constructor on a command line with a program name in front, as argv[0]. The
    // pointers refer into the strings of arguments, so they are collected only after the insert,
    // which may move those strings, and they hold until the function returns.
    static CommandLineParameters parse(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "tool");
        std::vector<const char *> argv;
        for (const std::string &a : arguments) argv.push_back(a.c_str());
        return CommandLineParameters(static_cast<int>(argv.size()), argv.data());
    }

    test::TemporaryDirectory directory;
    // Has to stay declared after directory, whose path its initialiser uses. Destruction runs in
    // reverse order, so this member is gone before the folder object is.
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
};

TEST_F(ToolOptions, HelpListingDoesNotExit) {
    const std::string expected =
        test::readFileText(fs::path(test::testDataDirectory()) / "config" / "tool_options_help.txt");
    // With an empty expected text, the comparisons below would also accept a listing that printed
    // nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(toolOptionsHelp(), expected);

    // The listing comes before the unused-key check, so an unknown argument
    // beside -h does not hide it.
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"-help"}, {"-h"}, {"-noSuchOption=1", "-h"}}) {
        ::testing::internal::CaptureStdout();
        // Help reaches the caller as an exception, so the process goes on and the text printed
        // before the throw can be captured.
        EXPECT_THROW(parse(arguments), HelpRequested) << arguments[0];
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected) << arguments[0];
    }

    // A value that does not convert fails before the listing.
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(parse({"-help", "-v=loud"}), std::invalid_argument);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // parseArguments over an existing record signals help the same way.
    CommandLineParameters record;
    const char *argv[] = {"tool", "-help"};
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(record.parseArguments(2, argv), HelpRequested);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST_F(ToolOptions, DefaultsAreTheDefaultTexts) {
    const ToolOptionTable &table = commandLineFlagTable();
    // The count pins the table's size. The loop below runs over the fields and indexes the table,
    // so toolOptionFields has to return its pointers in table order.
    ASSERT_EQ(table.options.size(), 56u);
    Options options;
    const std::vector<void *> fields = toolOptionFields(options);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ToolOptionDefinition &o = table.options[i];
        const std::string text = o.defaultText;
        SCOPED_TRACE(o.flag);
        switch (o.kind) {
        case Kind::String: EXPECT_EQ(*static_cast<std::string *>(fields[i]), text); break;
        case Kind::Bool: EXPECT_EQ(*static_cast<bool *>(fields[i]), text == "true"); break;
        case Kind::Int: EXPECT_EQ(*static_cast<int *>(fields[i]), std::stoi(text)); break;
        // stof rounds the text to float just as the field does, so exact equality works; against
        // stod a default such as 0.1 would differ in the last digits.
        case Kind::Float: EXPECT_EQ(*static_cast<float *>(fields[i]), std::stof(text)); break;
        case Kind::Double: EXPECT_EQ(*static_cast<double *>(fields[i]), std::stod(text)); break;
        // Both enum defaults ("NONE", "BUNDLE_ADJUSTMENT") are value 0.
        case Kind::Enum: EXPECT_EQ(*static_cast<int *>(fields[i]), 0); break;
        case Kind::IntList:
            // The braces are not the form used on the command line, as in -width=1280,640, so the
            // text and the value are checked separately.
            EXPECT_EQ(text, "{-1}");
            EXPECT_EQ(*static_cast<std::vector<int> *>(fields[i]), std::vector<int>{-1});
            break;
        default: ADD_FAILURE() << "unexpected kind";
        }
    }
    // The default constructor reads cmd.json as well, so this equality relies on the fresh folder
    // having none.
    EXPECT_EQ(CommandLineParameters().toolOptions, Options());
}

TEST_F(ToolOptions, EachListedFlagSetsOnlyItsOwnOption) {
    const ToolOptionTable &table = commandLineFlagTable();
    Options defaults;
    for (std::size_t i = 0; i < table.options.size(); ++i) {
        const ToolOptionDefinition &o = table.options[i];
        // Enum values are covered by name below.
        if (o.kind == Kind::Enum) continue;
        // The value has to differ from the option's default, or the check for a change below
        // fails. A Bool therefore takes the opposite of its default text; the fixed values of the
        // other kinds work as long as no option has them as its default.
        std::string value;
        switch (o.kind) {
        case Kind::String: value = "x"; break;
        case Kind::Bool: value = std::string(o.defaultText) == "true" ? "false" : "true"; break;
        case Kind::Int: value = "7"; break;
        case Kind::Float:
        case Kind::Double: value = "0.25"; break;
        case Kind::IntList: value = "7"; break;
        default: FAIL();
        }
        ParameterParser parser;
        // Parser keys carry no dash, so the flag's first character is dropped: -flow is stored as
        // flow.
        parser.setValue(std::string(o.flag).substr(1), value);
        Options options;
        readToolOptions(options, parser);
        // An empty result shows that readToolOptions looked up the name the table lists.
        EXPECT_TRUE(parser.unusedKeys().empty()) << o.flag;
        // With the default of field i put back, nothing else may differ.
        Options copy = options;
        // The two comparisons below work as a pair: the first shows that something changed, the
        // second that it was field i alone. If pointer i belonged to a different option, the copy
        // would still differ from the defaults.
        copyField(o.kind, toolOptionFields(copy)[i], toolOptionFields(defaults)[i]);
        EXPECT_FALSE(options == defaults) << o.flag;
        EXPECT_TRUE(copy == defaults) << o.flag;
    }
}

TEST_F(ToolOptions, ShortAndLongNamesAndEnums) {
    struct Case {
        std::vector<std::string> arguments;
        // The lambdas take auto &, which becomes a reference to const when called through this
        // signature.
        std::function<bool(const CommandLineParameters &)> holds;
        const char *what;
    };
    // When both names of an option are given, the short one wins in either order: -logLevel=2 with
    // -v=5 gives 5 whichever comes first. Enum names are matched without regard to case, so Tracks
    // here and tracks in cmd.json both give 3.
    const Case cases[] = {
        {{"-v=3"}, [](auto &c) { return c.toolOptions.logLevel == 3; }, "short name"},
        {{"-logLevel=3"}, [](auto &c) { return c.toolOptions.logLevel == 3; }, "name"},
        {{"-logLevel=2", "-v=5"},
         [](auto &c) { return c.toolOptions.logLevel == 5; },
         "short wins"},
        {{"-v=5", "-logLevel=2"},
         [](auto &c) { return c.toolOptions.logLevel == 5; },
         "short wins"},
        {{"-i=in.mp4", "-outputPath=o.jsonl"},
         [](auto &c) {
             return c.toolOptions.inputPath == "in.mp4" && c.toolOptions.outputPath == "o.jsonl";
         },
         "texts"},
        {{"-step"}, [](auto &c) { return c.toolOptions.stepMode; }, "bare flag is true"},
        {{"-recordingInitUseVelocity=false"},
         [](auto &c) { return !c.toolOptions.recordingInitUseVelocity; },
         "boolean false"},
        {{"-width=1280,640"},
         [](auto &c) {
             return c.toolOptions.targetFrameWidthUpsample == std::vector<int>{1280, 640};
         },
         "integer list"},
        {{"-frames=10", "-runUntilSeconds=2.5", "-replaySpeed=0.5"},
         [](auto &c) {
             // 2.5 and 0.5 have exact binary forms, so == is reliable for the double and the float
             // field alike.
             return c.toolOptions.maxFrames == 10 && c.toolOptions.runUntilSeconds == 2.5 &&
                    c.toolOptions.replaySpeed == 0.5f;
         },
         "numbers"},
        {{"-flow=primary"}, [](auto &c) { return c.toolOptions.displayOpticalFlow == 1; }, "enum"},
        {{"-displayOpticalFlow=Tracks"},
         [](auto &c) { return c.toolOptions.displayOpticalFlow == 3; },
         "enum"},
        {{"-flow=none"},
         [](auto &c) { return c.toolOptions.displayOpticalFlow == 0; },
         "enum none"},
        {{"-epipolar=failed"},
         [](auto &c) { return c.toolOptions.displayStereoEpipolarCurves == 3; },
         "enum"},
        {{"-mode=bundle_adjustment"}, [](auto &c) { return c.toolOptions.mode == 0; }, "enum"},
        {{"-maxSuccessfulVisualUpdates=10", "-v=2"},
         [](auto &c) {
             // A key that is no tool option can still be a setting and then lands in parameters;
             // one command line may mix the two.
             return c.parameters.odometry.maxSuccessfulVisualUpdates == 10 &&
                    c.toolOptions.logLevel == 2;
         },
         "settings beside tool options"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(c.holds(parse(c.arguments))) << c.what << ": " << c.arguments[0];
    }

    // Arguments given later override earlier values and keep the rest.
    CommandLineParameters record = parse({"-v=4", "-i=a"});
    // Built by hand because parse would make a new record instead of updating this one.
    const char *argv[] = {"tool", "-i=b"};
    record.parseArguments(2, argv);
    EXPECT_EQ(record.toolOptions.logLevel, 4);
    EXPECT_EQ(record.toolOptions.inputPath, "b");
}

TEST_F(ToolOptions, Errors) {
    // The message names the option as it was typed, flow here and the long name in the next case,
    // and shows the value in upper case.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { parse({"-flow=sideways"}); }),
              "Unknown parameter for flow: SIDEWAYS");
    EXPECT_EQ(test::exceptionText<std::invalid_argument>(
                  [] { parse({"-displayStereoEpipolarCurves=all"}); }),
              "Unknown parameter for displayStereoEpipolarCurves: ALL");
    EXPECT_THROW(parse({"-v=three"}), std::invalid_argument);
    EXPECT_THROW(parse({"-width=a,b"}), std::invalid_argument);
    // A key that nothing reads gives runtime_error, while a value that does not convert gives
    // invalid_argument. The valid -v beside it must not appear in the message.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] {
                  parse({"-v=2", "-verbose=1"});
              }),
              "invalid parameter(s): verbose");
}

TEST_F(ToolOptions, CmdJsonInParentDataFolder) {
    // No file: nothing printed, defaults.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CommandLineParameters().toolOptions, Options());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Keys are short or long names without the dash, and numbers are written as JSON strings.
    writeCmdJson(R"({"v": "4", "flow": "tracks", "inputPath": "video.mp4"})");
    ::testing::internal::CaptureStderr();
    const CommandLineParameters fromFile = parse({});
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fromFile.toolOptions.logLevel, 4);
    EXPECT_EQ(fromFile.toolOptions.displayOpticalFlow, 3);
    EXPECT_EQ(fromFile.toolOptions.inputPath, "video.mp4");
    // With a start position of 0, rfind can match only at the beginning, so it returns 0 exactly
    // when the text has this prefix.
    EXPECT_EQ(warning.rfind("Tervalo WARN: ", 0), 0u) << warning;
    EXPECT_NE(warning.find("../data/cmd.json"), std::string::npos) << warning;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;

    // Arguments come after the file.
    const CommandLineParameters overridden = parse({"-logLevel=2"});
    // The long name given as an argument beats the short name in the file, so the rule that the
    // short name wins does not reach across the two sources.
    EXPECT_EQ(overridden.toolOptions.logLevel, 2);
    EXPECT_EQ(overridden.toolOptions.inputPath, "video.mp4");

    // The file holds tool options only.
    writeCmdJson(R"({"v": "4", "maxSuccessfulVisualUpdates": "10"})");
    // The same key is accepted as a command-line argument in the cases above. Here even the
    // default constructor, which gets no arguments, throws because of the file.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { CommandLineParameters(); }),
              "invalid parameter(s): maxSuccessfulVisualUpdates");
    writeCmdJson(R"({"v": "many"})");
    EXPECT_THROW(CommandLineParameters(), std::invalid_argument);
}

} // namespace
