/*
 * Follows settings from source text into a Parameters record and checks which value wins when
 * several compete. Named sets are applied first, those of parameterSets before those of
 * extendParameterSets, and single settings override them wherever they stand in the source. Keys
 * that nothing reads make the YAML and JSON readers throw. Most tests compare a few fields
 * directly; differences compares whole records through the settings table, to show that nothing
 * else changed.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/parameter_parser.hpp"
#include "config/parameter_table.hpp"
#include "config/parameters.hpp"
#include "parameter_golden.hpp"
#include "tests/support/parameters_from_yaml.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using odometry::Parameters;

// The record comes in by value and is read into, so settings absent from the text keep what the
// caller passed, or the defaults. Any exception of the reader passes through, including the one
// for unknown keys.
Parameters fromJson(const std::string &text, Parameters p = Parameters()) {
    std::istringstream stream(text);
    odometry::readParametersFromJson(p, stream);
    return p;
}

// Settings whose values differ between the two records.
std::vector<std::size_t> differences(Parameters a, Parameters b) {
    // The records are copies because settingFields hands out non-const pointers into them. Entry i
    // of the table describes pointer i of both lists, which is how each pair gets its kind; the
    // result holds those indices.
    const odometry::ParameterTable &table = odometry::parameterTable();
    const std::vector<void *> fa = odometry::settingFields(a);
    const std::vector<void *> fb = odometry::settingFields(b);
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        if (!test::fieldsEqual(table.settings[i].kind, fa[i], fb[i])) result.push_back(i);
    }
    return result;
}

TEST(ParameterReader, EnumValuesByNameCaseFolded) {
    struct Case {
        std::string yaml;
        int trackSamplingMethod;
        int vpsMode2;
    };
    // Each case also checks the enum it does not mention, which must keep its default: 1 for
    // trackSamplingMethod and 2 for vpsMode2.
    const Case cases[] = {
        {"trackSamplingMethod: random", 0, 2},
        {"trackSamplingMethod: Random", 0, 2},
        {"trackSamplingMethod: RANDOM", 0, 2},
        {"trackSamplingMethod: fixed_weight", 3, 2},
        {"vpsMode2: vps_mode2_1", 1, 1},
    };
    for (const Case &c : cases) {
        const Parameters p = test::parametersFromYaml(c.yaml);
        EXPECT_EQ(p.odometry.trackSamplingMethod, c.trackSamplingMethod) << c.yaml;
        EXPECT_EQ(p.odometry.vpsMode2, c.vpsMode2) << c.yaml;
    }
    // The message shows NEAREST because the name is folded to upper case before it is looked up.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { test::parametersFromYaml("trackSamplingMethod: nearest"); }),
              "Unknown parameter for trackSamplingMethod: NEAREST");
    // A bare index is not a value name.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { fromJson(R"({"vpsMatchKind": "1"})"); }),
              "Unknown parameter for vpsMatchKind: 1");
}

TEST(ParameterReader, LaterSetWins) {
    // Both sets change cameraTrailLength, to 8 in aft-slam and 6 in short-trail-slam, so the
    // result shows which was applied last.
    EXPECT_EQ(test::parametersFromYaml("parameterSets: [aft-slam, short-trail-slam]").odometry.cameraTrailLength, 6);
    EXPECT_EQ(test::parametersFromYaml("parameterSets: [short-trail-slam, aft-slam]").odometry.cameraTrailLength, 8);
    // extendParameterSets comes after parameterSets, wherever it stands in the source.
    const Parameters p = test::parametersFromYaml("extendParameterSets: [aft-slam]\n"
                                  "parameterSets: [short-trail-slam]");
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
    // The record keeps the two lists apart, as they were given, and does not merge them.
    EXPECT_EQ(p.odometry.parameterSets, std::vector<std::string>{"short-trail-slam"});
    EXPECT_EQ(p.odometry.extendParameterSets, std::vector<std::string>{"aft-slam"});
}

TEST(ParameterReader, SettingsOverrideSets) {
    for (const std::string yaml : {"parameterSets: [april-tags]\nuseSlam: false",
                                   "useSlam: false\nparameterSets: [april-tags]"}) {
        // Only the setting that is named is overridden; the other values of the set stay in force.
        const Parameters p = test::parametersFromYaml(yaml);
        EXPECT_FALSE(p.slam.useSlam) << yaml;
        EXPECT_TRUE(p.slam.aprilTagsEnabled) << yaml;
        EXPECT_TRUE(p.slam.useLandmarks) << yaml;
    }
    // The counterpart: the set alone turns useSlam on, so the false above does come from the
    // single setting.
    EXPECT_TRUE(test::parametersFromYaml("parameterSets: [april-tags]").slam.useSlam);
}

TEST(ParameterReader, UnknownSetName) {
    // Set names are matched by exact case, unlike enum value names.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { test::parametersFromYaml("parameterSets: [Aft-slam]"); }),
              "Unknown parameter set: Aft-slam");
    // Sets before the unknown name are applied; the record keeps them.
    Parameters p;
    // Read directly into a local record, because the helper returns no record when the reader
    // throws.
    std::istringstream stream("parameterSets: [aft-slam, nonsense]");
    EXPECT_THROW(odometry::readParametersFromYaml(p, stream), std::invalid_argument);
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
}

// A document marker must not hide the settings that follow it.
TEST(ParameterReader, ReadsEveryYamlDocumentInOrder) {
    const Parameters p = test::parametersFromYaml("cameraTrailLength: 9\nmaxTrackedFeatures: 50\n...\n"
                                  "---\nmaxTrackedFeatures: 60\n---\n---\nuseSlam: true\n");
    // Three documents carry settings and an empty one lies between them. The 9 survives from the
    // first, while maxTrackedFeatures goes from 50 to 60 because the later document wins.
    EXPECT_EQ(p.odometry.cameraTrailLength, 9);
    EXPECT_EQ(p.tracker.maxTrackedFeatures, 60);
    EXPECT_TRUE(p.slam.useSlam);
}

TEST(ParameterReader, DeprecatedKeyWarnsOnce) {
    testing::internal::CaptureStderr();
    const Parameters p = test::parametersFromYaml("trackingStatusMaxFailureRate: 3\ncameraTrailLength: 9");
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "Tervalo WARN: the 'trackingStatusMaxFailureRate' parameter is deprecated\n");
    // The one difference is cameraTrailLength, so the deprecated key changes no setting.
    EXPECT_EQ(differences(p, Parameters()).size(), 1u);
    EXPECT_EQ(p.odometry.cameraTrailLength, 9);
}

TEST(ParameterReader, UnknownKeysFailCheck) {
    // The misspelt key is reported instead of being dropped, which would leave the default in
    // place unnoticed.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] { test::parametersFromYaml("cameraTrailLenght: 5"); }),
              "invalid parameter(s): cameraTrailLenght");
    // Keys are case-sensitive; a deprecated key is not reported.
    testing::internal::CaptureStderr();
    // The deprecated gnssOrigin prints a warning, and the capture around this call keeps it out of
    // the test output.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([] {
                  fromJson(R"({"CameraTrailLength": "5", "gnssOrigin": "x", "zeta": "1"})");
              }),
              "invalid parameter(s): CameraTrailLength zeta");
    // Ends the capture and drops its text; left open, it would make the next CaptureStderr abort.
    testing::internal::GetCapturedStderr();
    // An empty source changes nothing and passes the check.
    EXPECT_TRUE(differences(test::parametersFromYaml(""), Parameters()).empty());
    EXPECT_TRUE(differences(fromJson("{}"), Parameters()).empty());
}

TEST(ParameterReader, JsonStringsReadLikeYaml) {
    // The same settings as in the YAML below, with each value as a string and lists as comma text
    // without brackets. Several value types and both kinds of list are covered, since each
    // converts in its own way.
    const std::string json = R"({
        "parameterSets": "aft-slam,low-latency",
        "cameraTrailLength": "12",
        "maxQueuedFrames": "7",
        "depthErrorScale": "0.5",
        "visualNoisePixels": "3.25",
        "useSlam": "false",
        "trackSamplingMethod": "value_score",
        "initialPosition": "1,2.5,-3",
        "aeAllowedExposureValues": "100,200",
        "featureDetector": "GFTT",
        "slamDescriptorType": "opencv_sift",
        "fixedCameraIds": "0,1"
    })";
    const std::string yaml = "parameterSets: [aft-slam, low-latency]\n"
                             "cameraTrailLength: 12\n"
                             "maxQueuedFrames: 7\n"
                             "depthErrorScale: 0.5\n"
                             "visualNoisePixels: 3.25\n"
                             "useSlam: false\n"
                             "trackSamplingMethod: value_score\n"
                             "initialPosition: [1, 2.5, -3]\n"
                             "aeAllowedExposureValues: [100, 200]\n"
                             "featureDetector: GFTT\n"
                             "slamDescriptorType: opencv_sift\n"
                             "fixedCameraIds: [0, 1]\n";
    const Parameters fromJsonText = fromJson(json);
    const Parameters fromYamlText = test::parametersFromYaml(yaml);
    // Equal records alone would not show that the values are right, as both sources could go wrong
    // in the same way, so some fields are also compared with literals.
    EXPECT_TRUE(differences(fromJsonText, fromYamlText).empty());
    EXPECT_EQ(fromJsonText.odometry.cameraTrailLength, 12);
    EXPECT_FALSE(fromJsonText.slam.useSlam);
    EXPECT_EQ(fromJsonText.odometry.trackSamplingMethod, 2);
    EXPECT_EQ(fromJsonText.slam.slamDescriptorType, 2);
    EXPECT_EQ(fromJsonText.odometry.initialPosition, (std::vector<double>{1, 2.5, -3}));
    EXPECT_EQ(fromJsonText.odometry.parameterSets,
              (std::vector<std::string>{"aft-slam", "low-latency"}));
    EXPECT_TRUE(fromJsonText.odometry.outputOnImuSamples);
}

TEST(ParameterReader, CommandLineSource) {
    // Five elements, matching the count given to parseCommandLine: the program name and four
    // arguments. The bare --useSlam reads as true.
    const char *argv[] = {"tool", "-cameraTrailLength=9", "--useSlam", "-parameterSets=fast-vio",
                          "-targetFrameWidth=640,480"};
    ParameterParser parser;
    parser.parseCommandLine(5, argv);
    Parameters p;
    odometry::readParameters(p, parser);
    // Passes only if the reader has read every key given, parameterSets included.
    EXPECT_NO_THROW(parser.check());
    EXPECT_EQ(p.odometry.cameraTrailLength, 9); // over the set's 8
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.tracker.maxTrackedFeatures, 90);
    EXPECT_EQ(p.tracker.targetFrameWidth, (std::vector<int>{640, 480}));
}

TEST(ParameterReader, SeveralSourcesIntoOneRecord) {
    const Parameters first = test::parametersFromYaml("cameraTrailLength: 9\nuseSlam: true");
    // The first record is the starting point, so cameraTrailLength keeps its 9, which this text
    // does not mention, and only useSlam is replaced.
    const Parameters second = fromJson(R"({"useSlam": "false"})", first);
    EXPECT_EQ(second.odometry.cameraTrailLength, 9);
    EXPECT_FALSE(second.slam.useSlam);
}

TEST(ParameterReader, DepthAiConfiguration) {
    // The keys and set names the DepthAI plugin writes.
    const Parameters p = test::parametersFromYaml("useStereo: False\n"
                                  "useSlam: True\n"
                                  "mapSavePath: /tmp/map.bin\n"
                                  "computeStereoPointCloud: True\n"
                                  "stereoPointCloudMaxDepth: 3.0\n"
                                  "stereoPointCloudStride: 10\n"
                                  "parameterSets: [wrapper-base,oak-d,live,low-latency]\n");
    EXPECT_TRUE(p.tracker.keyFrameStereoDepth);
    EXPECT_EQ(p.tracker.pointCloudMaxDepth, 3.0f);
    // The key in the text is stereoPointCloudStride, an alias that ends up in the field of
    // pointCloudStride.
    EXPECT_EQ(p.tracker.pointCloudStride, 10u);
    EXPECT_FALSE(p.tracker.frameStereoDepth);
    EXPECT_EQ(p.slam.mapSavePath, "/tmp/map.bin");
    EXPECT_TRUE(p.odometry.outputOnImuSamples);
    // The setting's own key wins over its alias.
    const Parameters both = test::parametersFromYaml("pointCloudStride: 4\nstereoPointCloudStride: 10");
    // The alias stands later in the text and still loses, so the choice does not depend on
    // position.
    EXPECT_EQ(both.tracker.pointCloudStride, 4u);
}

TEST(ParameterReader, FailureStopsReading) {
    // trackSamplingMethod fails: settings before it are stored, later ones and the
    // later deprecated name are not reached.
    Parameters p;
    // The local record is needed to look at what was stored before the exception.
    std::istringstream stream("visualNoisePixels: 3.5\n"
                              "trackSamplingMethod: nearest\n"
                              "maxQueuedFrames: 3\n"
                              "maxLeadingImuCount: 1\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(odometry::readParametersFromYaml(p, stream), std::invalid_argument);
    // Empty output shows that the warning for the deprecated maxLeadingImuCount was never reached.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p.odometry.visualNoisePixels, 3.5);
    // 10 is the default; the 3 in the text was not stored.
    EXPECT_EQ(p.odometry.maxQueuedFrames, 10u);

    // Conversion failures of the two sources.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { fromJson(R"({"cameraTrailLength": "x"})"); }),
              "invalid integer value for cameraTrailLength: x");
    // The same unusable value as in the JSON case above, but YAML words the message differently
    // and puts the setting name first.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { test::parametersFromYaml("cameraTrailLength: x"); }),
              "Setting `cameraTrailLength`: `x` is not a valid integer value.");
    // A single set name still needs brackets in YAML, whereas JSON and the command line take it as
    // plain text.
    EXPECT_EQ(test::exceptionText<std::invalid_argument>([] { test::parametersFromYaml("parameterSets: aft-slam"); }),
              "Failed to parse node `aft-slam` as vector. Are square brackets missing?");
}

} // namespace
