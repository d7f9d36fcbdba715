/*
 * Pins down how ParameterParser takes keys from the command line, YAML and JSON, converts them
 * when they are read, and words its errors. Each test fills a fresh parser through one of the
 * small parse helpers and then queries it. A value gets its type only in get, so one key can be
 * read as several types and a value that does not convert fails there, not while parsing. The
 * parser also remembers which keys were read, and check throws for the rest, so check has to come
 * after the reads.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/parameter_parser.hpp"
#include "tests/support/exception_text.hpp"

namespace {

// The list is taken by value because a program name is put in front of it. The pointers in argv
// point into args and die with this call, so tests that read values afterwards depend on the
// parser holding its own text.
void parseArgs(ParameterParser &parser, std::vector<std::string> args) {
    // Element 0 is the program name and is not parsed as a parameter; "program" has no dash and
    // would otherwise be refused like "plain" in MalformedArguments.
    args.insert(args.begin(), "program");
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    parser.parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

void parseYaml(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseYaml(stream);
}

void parseJson(ParameterParser &parser, const std::string &text) {
    std::istringstream stream(text);
    parser.parseJson(stream);
}

TEST(ParameterParser, ArgumentForms) {
    struct Case {
        std::vector<std::string> args;
        std::string key;
        std::string value;
    };
    // One, two or three leading dashes give the same key. Only the first equals sign separates, so
    // "-k=x=y" holds "x=y", and a bare flag and "-k=" both hold empty text.
    const Case cases[] = {
        {{"-a=1"}, "a", "1"},
        {{"--a=1"}, "a", "1"},
        {{"---a=1"}, "a", "1"},
        {{"-flag"}, "flag", ""},
        {{"-k=x=y"}, "k", "x=y"},
        {{"-k="}, "k", ""},
    };
    for (const Case &c : cases) {
        ParameterParser parser;
        parseArgs(parser, c.args);
        // Asserted rather than expected, because get on an absent key throws. The get that follows
        // also marks the key as read, which is why check passes.
        ASSERT_TRUE(parser.has(c.key)) << c.args[0];
        EXPECT_EQ(parser.get<std::string>(c.key), c.value) << c.args[0];
        EXPECT_NO_THROW(parser.check());
    }
}

TEST(ParameterParser, MalformedArguments) {
    // The explicit std::string type turns each literal into a string, which the concatenation with
    // the expected message needs.
    for (const std::string arg : {"a=1", "-", "--", "plain"}) {
        ParameterParser parser;
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { parseArgs(parser, {arg}); }),
                  "invalid parameter " + arg);
    }
}

TEST(ParameterParser, DuplicateKeys) {
    {
        ParameterParser parser;
        // The dashes are not part of the key, so "-a" and "--a" collide, and the message names the
        // key with a single dash.
        EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parseArgs(parser, {"-a=1", "--a=2"}); }),
                  "Got parameter `-a` multiple times.");
    }
    // The allow key must come before the repeats it permits; the last value then wins.
    for (const std::string allow : {"-allowDuplicateParameters", "-allowDuplicateParameters=true"}) {
        ParameterParser parser;
        parseArgs(parser, {allow, "-a=1", "-a=2"});
        EXPECT_EQ(parser.get<int>("a"), 2);
        EXPECT_NO_THROW(parser.check()) << "the allow key itself is never unused";
    }
    {
        // Only repeats after the key are allowed.
        ParameterParser parser;
        EXPECT_THROW(parseArgs(parser, {"-a=1", "-a=2", "-allowDuplicateParameters"}),
                     std::invalid_argument);
    }
    {
        // With the value false it is an ordinary key, and unread it fails check.
        ParameterParser parser;
        EXPECT_THROW(parseArgs(parser, {"-allowDuplicateParameters=false", "-a=1", "-a=2"}),
                     std::invalid_argument);
        // A new parser is used because the previous one stopped with an exception in the middle of
        // its arguments.
        ParameterParser other;
        parseArgs(other, {"-allowDuplicateParameters=false"});
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { other.check(); }),
                  "invalid parameter(s): allowDuplicateParameters");
    }
}

TEST(ParameterParser, TextConversions) {
    ParameterParser parser;
    // Numbers are read from the front of the text: "12abc" gives 12, and the blank in " 2.25" is
    // skipped. A -1 read as unsigned wraps to 4294967295, that is 2^32 - 1. Only lower-case "true"
    // and "false" or a bare flag are shown as booleans, and "True" is refused.
    parseArgs(parser, {"-i=12abc", "-neg=-1", "-f=1.5x", "-d= 2.25", "-flag", "-no=false",
                       "-bad=True", "-big=3000000000", "-word=hello world", "-empty="});
    EXPECT_EQ(parser.get<int>("i"), 12);
    EXPECT_EQ(parser.get<unsigned>("neg"), 4294967295u);
    EXPECT_FLOAT_EQ(parser.get<float>("f"), 1.5f);
    EXPECT_DOUBLE_EQ(parser.get<double>("d"), 2.25);
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_FALSE(parser.get<bool>("no"));
    EXPECT_EQ(parser.get<std::string>("word"), "hello world");

    struct Case {
        std::string message;
        std::string expected;
    };
    // The lambdas run while this array is built, so every failing read has happened before the
    // loop compares the messages. 3000000000 is above 2147483647, the largest 32-bit int, and the
    // unsigned read refuses it as well.
    const Case errors[] = {
        {test::exceptionText<std::invalid_argument>([&] { parser.get<bool>("bad"); }),
         "invalid boolean value for bad: True"},
        {test::exceptionText<std::invalid_argument>([&] { parser.get<int>("big"); }),
         "invalid integer value for big: 3000000000"},
        {test::exceptionText<std::invalid_argument>([&] { parser.get<unsigned>("big"); }),
         "invalid unsigned value for big: 3000000000"},
        {test::exceptionText<std::invalid_argument>([&] { parser.get<int>("flag"); }),
         "invalid integer value for flag: "},
        {test::exceptionText<std::invalid_argument>([&] { parser.get<float>("word"); }),
         "invalid float value for word: hello world"},
        {test::exceptionText<std::invalid_argument>([&] { parser.get<double>("empty"); }),
         "invalid double value for empty: "},
        {test::exceptionText<std::runtime_error>([&] { parser.get<int>("missing"); }),
         "key missing not found"},
    };
    for (const Case &c : errors) EXPECT_EQ(c.message, c.expected);
    // Keys whose conversion failed still count as read.
    EXPECT_NO_THROW(parser.check());
}

TEST(ParameterParser, TextLists) {
    ParameterParser parser;
    // A trailing comma adds no element, and empty text is an empty list. An empty piece in the
    // middle is an error for numbers but stays as an empty string in a string list, where blanks
    // are kept too.
    parseArgs(parser, {"-a=1,2,", "-b=", "-c=1,,2", "-s=x, y,,z", "-d=0.5,-1e3"});
    EXPECT_EQ(parser.get<std::vector<int>>("a"), (std::vector<int>{1, 2}));
    EXPECT_TRUE(parser.get<std::vector<int>>("b").empty());
    // The message quotes the whole list text, not the piece that failed to convert.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<std::vector<int>>("c"); }),
              "invalid int value for std::vector<c>: 1,,2");
    EXPECT_EQ(parser.get<std::vector<std::string>>("s"),
              (std::vector<std::string>{"x", " y", "", "z"}));
    EXPECT_EQ(parser.get<std::vector<double>>("d"), (std::vector<double>{0.5, -1000.0}));
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<std::vector<double>>("s"); }),
              "invalid double value for std::vector<s>: x, y,,z");
}

TEST(ParameterParser, YamlValues) {
    ParameterParser parser;
    parseYaml(parser, "a: 3\n"
                      "b: [1, 2, 3]\n"
                      "c: 1,2\n"
                      "e:\n"
                      "m: {x: 1}\n"
                      "flag: Yes\n"
                      "a: 4\n"
                      "s: [a, [b]]\n");
    EXPECT_EQ(parser.get<int>("a"), 4) << "a later key replaces an earlier one";
    EXPECT_EQ(parser.get<std::vector<int>>("b"), (std::vector<int>{1, 2, 3}));
    // YAML accepts "Yes" as a boolean, whereas the command line above refuses even "True".
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_TRUE(parser.has("e")) << "an empty value is present";
    // A key with no value reads as the text "null", while the numeric read below reports it as an
    // empty value.
    EXPECT_EQ(parser.get<std::string>("e"), "null");
    // A scalar that does not convert: the error names the setting and the value.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<double>("e"); }),
              "Setting `e`: an empty value is not a valid double value.");
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<int>("flag"); }),
              "Setting `flag`: `Yes` is not a valid integer value.");
    // Comma text is a list on the command line and in JSON, but a YAML list has to be a real
    // sequence.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<std::vector<int>>("c"); }),
              "Failed to parse node `1,2` as vector. Are square brackets missing?");
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<std::vector<double>>("e"); }),
              "Failed to parse node `null` as vector. Are square brackets missing?");
    // A map or a sequence has no text: yaml-cpp's own exception propagates.
    EXPECT_THROW(parser.get<std::vector<int>>("m"), YAML::BadConversion);
    EXPECT_THROW(parser.get<std::vector<std::string>>("s"), YAML::BadConversion);
    // Reading a map as a single string gives the parser's own message, unlike the two vector reads
    // above.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([&] { parser.get<std::string>("m"); }),
              "Setting `m`: a list or map is not a valid string value.");
    // Each key of the text was read at least once, and a read that threw counts too.
    EXPECT_NO_THROW(parser.check());
}

TEST(ParameterParser, YamlDocuments) {
    // Sources without a top-level map add no keys and raise no error, so an empty or fully
    // commented-out file is accepted.
    for (const std::string text : {"", "just a scalar", "# comment only\n"}) {
        ParameterParser parser;
        parseYaml(parser, text);
        EXPECT_TRUE(parser.unusedKeys().empty()) << text;
        EXPECT_NO_THROW(parser.check());
    }
    // A top-level sequence and broken syntax are both refused while parsing, with the exceptions
    // of yaml-cpp passed on unchanged.
    ParameterParser sequence;
    EXPECT_THROW(parseYaml(sequence, "- a\n- b\n"), YAML::InvalidNode);
    ParameterParser broken;
    EXPECT_THROW(parseYaml(broken, "a: [1, 2\n"), YAML::ParserException);
}

TEST(ParameterParser, JsonSource) {
    ParameterParser parser;
    // Values are strings even for numbers and lists. Parsing ends at the closing brace, and a
    // repeated member replaces the earlier one without the duplicate error of the command line.
    parseJson(parser, R"({"b": "2", "a": "1,2", "b": "3"} trailing text ignored)");
    EXPECT_EQ(parser.get<int>("b"), 3) << "the later member wins";
    EXPECT_EQ(parser.get<std::vector<int>>("a"), (std::vector<int>{1, 2}));

    ParameterParser null;
    parseJson(null, "null");
    EXPECT_NO_THROW(null.check());

    // A value that is not a string, a top-level array and broken syntax all fail during parsing,
    // before any get.
    for (const std::string text : {R"({"a": 1})", "[1]", "{broken"}) {
        ParameterParser bad;
        EXPECT_THROW(parseJson(bad, text), std::invalid_argument) << text;
    }
}

TEST(ParameterParser, DigestLookups) {
    ParameterParser parser;
    parseArgs(parser, {"-cameraTrailLength=8"});
    // A digest can replace the key name in findKey, has and get. It depends on case, as the key
    // itself does.
    const auto digest = ParameterParser::digest("cameraTrailLength");
    EXPECT_TRUE(ParameterParser::digestMatches(digest, "cameraTrailLength"));
    EXPECT_FALSE(ParameterParser::digestMatches(digest, "CameraTrailLength"));
    // Asserted, since the next line dereferences the pointer and findKey returns null for a key
    // that is not present.
    ASSERT_NE(parser.findKey(digest), nullptr);
    EXPECT_EQ(*parser.findKey(digest), "cameraTrailLength");
    EXPECT_TRUE(parser.has(digest));
    EXPECT_EQ(parser.get<int>(digest), 8);

    const auto absent = ParameterParser::digest("somethingElse");
    EXPECT_EQ(parser.findKey(absent), nullptr);
    EXPECT_FALSE(parser.has(absent));
    // An absent digest throws the same exception type as an absent name.
    EXPECT_THROW(parser.get<int>(absent), std::runtime_error);
}

TEST(ParameterParser, CheckListsUnreadKeysSorted) {
    ParameterParser parser;
    parseArgs(parser, {"-zeta=1", "-Alpha=2", "-alpha=3", "-used=4"});
    parser.has("zeta");  // presence alone does not count as read
    parser.get<int>("used");
    // The names are sorted by character code, not listed in argument order, so upper case comes
    // first: Alpha, alpha, zeta.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { parser.check(); }),
              "invalid parameter(s): Alpha alpha zeta");

    ParameterParser yaml;
    parseYaml(yaml, "b: 1\na: 2\n");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { yaml.check(); }), "invalid parameter(s): a b");
}

TEST(ParameterParser, DeprecationLine) {
    ParameterParser parser;
    // warnDeprecated prints only for a key that is present, and it marks that key as read. So
    // absentName prints nothing, and check below names only unknown.
    parseArgs(parser, {"-oldName=5", "-unknown"});
    testing::internal::CaptureStderr();
    parser.warnDeprecated("oldName", "");
    parser.warnDeprecated("absentName", "");
    // This ends the capture, which has to happen before the second CaptureStderr below because
    // googletest allows one stderr capture at a time.
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Tervalo WARN: the 'oldName' parameter is deprecated\n");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { parser.check(); }),
              "invalid parameter(s): unknown");

    ParameterParser hinted;
    parseArgs(hinted, {"-oldName"});
    testing::internal::CaptureStderr();
    hinted.warnDeprecated("oldName", "use newName");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: the 'oldName' parameter is deprecated: use newName\n");
}

} // namespace
