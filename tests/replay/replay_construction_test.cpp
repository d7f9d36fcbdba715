// Building a replay: the folder, the calibration sources and their errors,
// the merge of the folder's configuration with the caller's, and the image
// sizes prepared for the session.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/builder_data.hpp"
#include "api/camera_impl.hpp"
#include "config/command_line_parameters.hpp"
#include "replay/replay_video_setup.hpp"
#include "tests/replay/replay_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/text.hpp"
#include "tracker/camera/camera.hpp"
#include "tests/support/file_text.hpp"

namespace {

} // namespace

// An empty folder path fails in build() with this complete message. The comparison covers the
// whole text, so an addition at either end fails as well.
TEST(ReplayConstruction, NoDataFolder) {
    const std::string text = test::exceptionText<std::runtime_error>(
        [] { tervalo::Replay::builder("", tervalo::Vio::builder()).build(); });
    EXPECT_EQ(text, "Tervalo error: no dataFolder");
}

TEST(ReplayConstruction, CalibrationMessages) {
    test::TemporaryDirectory temporary;
    const std::filesystem::path folder = temporary.path() / "recording";
    test::writeFeatureRecording(folder.string(), {0.1, 0.2});
    const std::filesystem::path calibration = folder / "calibration.json";
    // The generated calibration is kept before the loop deletes its file. It is needed later as
    // the tail of the comment case, as the builder's text and as the file placed one folder up.
    const std::string valid = test::readFileText(calibration);

    // fileText separates a file that is absent (nullopt) from one that exists but holds nothing
    // (""). Both have to end in the same "No calibration found" message.
    struct Case {
        const char *name;
        std::optional<std::string> fileText;  // none: no calibration.json
        std::string builderText;
        std::string expected;  // empty: builds; else the message's start
    };
    // The columns follow from the texts. `{"cameras": [` is 13 characters long, so the parser runs
    // out of input at column 14. The comment case already fails on its first slash, at column 1.
    const Case cases[] = {
        {"no file", std::nullopt, "",
         "Tervalo error: No calibration found. Place `calibration.json` in the data folder."},
        {"empty file", "", "",
         "Tervalo error: No calibration found. Place `calibration.json` in the data folder."},
        {"invalid JSON", "{\"cameras\": [", "",
         "Tervalo error: The calibration is not valid JSON. calibration.json: parse error at line 1, "
         "column 14:"},
        {"comments are not JSON", "// a comment\n" + valid, "",
         "Tervalo error: The calibration is not valid JSON. calibration.json: parse error at line 1, "
         "column 1:"},
        {"the builder's text wins over the file", "{\"cameras\": [", valid, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps the previous row's text out of this one. When there is
        // nothing to delete, as after the "no file" row, remove() returns false and does not
        // throw.
        std::filesystem::remove(calibration);
        if (c.fileText) test::writeFileText(calibration, *c.fileText);
        // A fresh log per row is what gives the null check below its meaning: parameters left by
        // an earlier row would hide that no session was built in this one.
        auto log = std::make_shared<test::SessionLog>();
        tervalo::Vio::Builder vio = tervalo::Vio::builder();
        // An empty builderText leaves the builder untouched, so the calibration has to come from
        // the folder.
        if (!c.builderText.empty()) vio.setCalibrationJSON(c.builderText);
        const std::string text = test::exceptionText<std::runtime_error>([&] {
            test::makeReplay(folder.string(), test::fakeSessionFactory(log), "", vio);
        });
        // In the row that builds, the file holds broken JSON while the builder has valid text.
        // Success therefore shows that the file's content does not matter once the builder
        // supplies one, and the session receives the builder's text unchanged.
        if (c.expected.empty()) {
            EXPECT_EQ(text, "<no exception>");
            EXPECT_EQ(log->calibration, c.builderText);
        } else {
            // The message is cut to the length of the expected start because the parser's own
            // explanation follows the column. A message shorter than expected still fails, since
            // substr then returns the shorter text.
            EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
            // The log's parameters are still null, so the calibration error has to be raised
            // before the session factory is called.
            EXPECT_EQ(log->parameters, nullptr) << "no session may be built";
        }
    }

    // A recording's files come from its own folder, never from the one above.
    std::filesystem::remove(calibration);
    // The same valid text now lies one level above the recording. The result must match that of a
    // missing file, which rules out a search through parent folders.
    test::writeFileText(temporary.path() / "calibration.json", valid);
    auto log = std::make_shared<test::SessionLog>();
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { test::makeReplay(folder.string(), test::fakeSessionFactory(log)); }),
              "Tervalo error: No calibration found. Place `calibration.json` in the data folder.");
}

TEST(ReplayConstruction, CustomCalibrationPathMustExist) {
    test::TemporaryDirectory temporary;
    const std::filesystem::path folder = temporary.path() / "recording";
    test::writeFeatureRecording(folder.string(), {0.1, 0.2});
    // The recording keeps its own valid calibration.json, so an error below can come from the
    // custom path alone.
    const std::string missing = (temporary.path() / "missing.json").string();
    // The tool options come from ../data/cmd.json of the working directory.
    std::filesystem::create_directories(temporary.path() / "data");
    test::writeFileText(temporary.path() / "data" / "cmd.json",
              nlohmann::json{{"calibrationPath", missing}}.dump());
    // From `work`, `../data/cmd.json` resolves to the file just written. The change of directory
    // has to precede makeReplay, which looks the options up relative to it.
    test::WorkingDirectory working(temporary.path() / "work");
    auto log = std::make_shared<test::SessionLog>();
    // A custom path that does not exist is an error of its own and does not fall back to the
    // folder's valid file.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { test::makeReplay(folder.string(), test::fakeSessionFactory(log)); }),
              "Tervalo error: Custom calibration not found at " + missing + ".");

    // An existing custom calibration replaces the folder's.
    const std::string custom = test::calibrationText(1, 80, 60);
    // The file is created at the very path that was missing, with cmd.json unchanged, so its
    // existence is the one thing that differs between the two runs.
    test::writeFileText(missing, custom);
    test::makeReplay(folder.string(), test::fakeSessionFactory(log));
    EXPECT_EQ(log->calibration, custom);
}

TEST(ReplayConstruction, FolderConfigurationMerge) {
    test::TemporaryDirectory temporary;
    const std::string folder = (temporary.path() / "recording").string();
    test::writeFeatureRecording(folder, {0.1, 0.2});
    // Each key tests a different rule: useStereo comes from the folder alone, maxTrackedFeatures
    // competes with the caller's value, vioThread with the replay's forced value, and
    // skipUntilSeconds with setStartTime.
    const std::string folderYaml =
        "useStereo: false\nmaxTrackedFeatures: 77\nvioThread: true\nskipUntilSeconds: 5\n";
    test::writeFileText(folder + "/vio_config.yaml", folderYaml);
    const std::string callerYaml = "maxTrackedFeatures: 88\n";

    {
        // Through the public builder and the live session.
        tervalo::Vio::Builder vio = tervalo::Vio::builder().setConfigurationYAML(callerYaml);
        auto replay =
            tervalo::Replay::builder(folder, vio).setStartTime(2.0).setStopTime(9.0).build();
        // The data is read through the caller's own `vio` after build(), so the merged text, the
        // parameters and the calibration have to be visible there and not just inside the replay.
        const api::BuilderData &data = api::builderData(vio);
        // The folder's text comes first and the caller's after it. For a repeated key the later
        // line wins: maxTrackedFeatures is 77, then 88, and ends as 88.
        EXPECT_EQ(data.configurationYaml, folderYaml + "\n" + callerYaml);
        ASSERT_TRUE(data.parameters);
        const odometry::Parameters &p = data.parameters->parameters;
        // The caller says nothing about stereo, so false can come from the folder alone. The next
        // block shows that the value is true without the folder's text.
        EXPECT_FALSE(p.tracker.useStereo);
        EXPECT_EQ(p.tracker.maxTrackedFeatures, 88);
        // The replay feeds the session from its own worker.
        EXPECT_FALSE(p.odometry.vioThread);
        EXPECT_FALSE(p.odometry.useOutputThreads);
        // The configuration is read after the start time was set.
        EXPECT_EQ(p.odometry.skipUntilSeconds, 5.0);
        // No configuration line competes with the stop time, so the 9.0 from setStopTime stays.
        EXPECT_EQ(data.parameters->toolOptions.runUntilSeconds, 9.0);
        EXPECT_EQ(data.calibrationJson, test::readFileText(folder + "/calibration.json"));
        // The public pointer has to refer to an InternalReplay. dynamic_cast gives null otherwise,
        // and the assertion stops the test before the pointer is used.
        auto *internal = dynamic_cast<api::InternalReplay *>(replay.get());
        ASSERT_NE(internal, nullptr);
        // This compares addresses: the replay works on the same parameters object that the builder
        // data owns, not on a copy.
        EXPECT_EQ(internal->getParameters(), data.parameters.get());
        EXPECT_NE(internal->getVio(), nullptr);
    }
    {
        // Ignoring the folder: the caller's text stays as it was.
        tervalo::Vio::Builder vio = tervalo::Vio::builder().setConfigurationYAML(callerYaml);
        tervalo::Replay::Builder builder =
            tervalo::Replay::builder(folder, vio).setIgnoreFolderConfiguration(true).setStartTime(
                2.0);
        auto log = std::make_shared<test::SessionLog>();
        // The returned replay is discarded at once. The checks below work on what the factory
        // recorded in the log, which this scope shares.
        api::InternalReplay::create(api::replayBuilderData(builder),
                                    test::fakeSessionFactory(log));
        EXPECT_EQ(log->configurationYaml, callerYaml);
        const odometry::Parameters &p = log->parameters->parameters;
        // The folder's file still says useStereo: false, so true shows that it was not read.
        EXPECT_TRUE(p.tracker.useStereo);
        EXPECT_EQ(p.tracker.maxTrackedFeatures, 88);
        // With no skipUntilSeconds line left to replace it, the start time of 2.0 stands.
        EXPECT_EQ(p.odometry.skipUntilSeconds, 2.0);
    }
    {
        // A JSON configuration is read after the threads are forced off;
        // replayWithThreads turns them on again.
        tervalo::Vio::Builder vio = tervalo::Vio::builder().setConfigurationJSON(
            "{\"vioThread\": \"true\", \"maxTrackedFeatures\": \"99\"}");
        auto log = std::make_shared<test::SessionLog>();
        test::makeReplay(folder, test::fakeSessionFactory(log), "", vio);
        // The folder's YAML is merged here too, and its vioThread: true is forced off as before.
        // The JSON text, whose values are strings, is applied afterwards and sets it to true
        // again, just as its "99" beats the folder's 77.
        EXPECT_TRUE(log->parameters->parameters.odometry.vioThread);
        EXPECT_EQ(log->parameters->parameters.tracker.maxTrackedFeatures, 99);
        // The JSON does not name useOutputThreads, so the forced false remains.
        EXPECT_FALSE(log->parameters->parameters.odometry.useOutputThreads);

        auto threaded = std::make_shared<test::SessionLog>();
        test::makeReplay(folder, test::fakeSessionFactory(threaded), "replayWithThreads: true\n");
        // One option switches on three settings, including the asynchronous SLAM that no text here
        // names.
        EXPECT_TRUE(threaded->parameters->parameters.odometry.vioThread);
        EXPECT_TRUE(threaded->parameters->parameters.odometry.useOutputThreads);
        EXPECT_TRUE(threaded->parameters->parameters.slam.asyncSlam);
    }
}

TEST(ReplayConstruction, RecordingsDoNotChooseOutputPaths) {
    test::TemporaryDirectory temporary;
    const std::string folder = (temporary.path() / "recording").string();
    test::writeFeatureRecording(folder, {0.1, 0.2});
    test::writeFileText(folder + "/vio_config.yaml",
              "mapSavePath: /tmp/elsewhere/map.bin\nposeTrailPath: trail.jsonl\n"
              "reconstructionMeshPath: mesh.obj\n");

    auto log = std::make_shared<test::SessionLog>();
    // Capturing starts before makeReplay because the warnings are written while the replay is
    // built; runReplay is not called in this test.
    testing::internal::CaptureStderr();
    test::makeReplay(folder, test::fakeSessionFactory(log), "poseTrailPath: mine.jsonl\n");
    const std::string warnings = testing::internal::GetCapturedStderr();
    const odometry::ParametersSlam &slam = log->parameters->parameters.slam;
    // Paths that only the folder names are reset to empty, whether absolute like mapSavePath or
    // relative like the mesh path.
    EXPECT_EQ(slam.mapSavePath, "");
    EXPECT_EQ(slam.reconstructionMeshPath, "");
    // The caller's own path is kept, although the folder set the same key.
    EXPECT_EQ(slam.poseTrailPath, "mine.jsonl");
    EXPECT_EQ(test::countOccurrences(warnings, "Tervalo WARN: Ignoring `mapSavePath`"), 1);
    EXPECT_EQ(test::countOccurrences(warnings, "Tervalo WARN: Ignoring `reconstructionMeshPath`"),
              1);
    // The folder's poseTrailPath is replaced by the caller's, so no warning may mention it.
    EXPECT_EQ(test::countOccurrences(warnings, "poseTrailPath"), 0);
}

TEST(ReplayConstruction, ImageSizesForTheSession) {
    test::TemporaryDirectory temporary;
    test::RecordingSpec setup;
    setup.frameCount = 3;
    setup.stereo = true;
    const std::string stereo = (temporary.path() / "stereo").string();
    test::writeRecording(stereo, setup);
    const std::string features = (temporary.path() / "features").string();
    test::writeFeatureRecording(features, {0.1, 0.2});

    // scales and widths hold one entry per camera prepared for the session, so their length also
    // states how many cameras are in use.
    struct Case {
        const char *name;
        std::string folder;
        std::string yaml;
        std::vector<double> scales;
        std::vector<int> widths;
    };
    // The recorded images are 64 pixels wide. A target of 32 gives 32 / 64 = 0.5; a target of 128
    // would give 2 but is held at 1.0, which leaves the width at 64. A recording without video
    // yields empty lists.
    const Case cases[] = {
        {"stereo", stereo, "", {1.0, 1.0}, {64, 64}},
        {"camera 0 only without useStereo", stereo, "useStereo: false\n", {1.0}, {64}},
        {"one target width for every camera", stereo, "targetFrameWidth: [32]\n", {0.5, 0.5},
         {32, 32}},
        {"no upsampling", stereo, "targetFrameWidth: [128]\n", {1.0, 1.0}, {64, 64}},
        {"no video", features, "", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<test::SessionLog>();
        test::makeReplay(c.folder, test::fakeSessionFactory(log), c.yaml);
        // Exact comparison of doubles works here because 0.5 and 1.0 have exact binary
        // representations. The sizes are known once the replay is built, without running it.
        EXPECT_EQ(log->scaleFactors, c.scales);
        EXPECT_EQ(log->imageWidths, c.widths);
    }
}

// A stereo recording that lost its second video still replays, as mono, and says so.
TEST(ReplayConstruction, MissingSecondVideoIsNamed) {
    test::TemporaryDirectory temporary;
    test::RecordingSpec setup;
    setup.frameCount = 3;
    setup.stereo = true;
    const std::string folder = (temporary.path() / "stereo").string();
    test::writeRecording(folder, setup);
    // The return value carries the warnings, so the widths go out through the reference. Each call
    // builds a new replay from the folder as it is at that moment.
    const auto replayWarnings = [&](std::vector<int> &widths) {
        auto log = std::make_shared<test::SessionLog>();
        testing::internal::CaptureStderr();
        test::makeReplay(folder, test::fakeSessionFactory(log), "");
        widths = log->imageWidths;
        return testing::internal::GetCapturedStderr();
    };
    std::vector<int> widths;
    // The intact recording is checked first, so the warning counted later can be put down to the
    // missing file.
    EXPECT_EQ(test::countOccurrences(replayWarnings(widths), "camera 0 only"), 0);
    EXPECT_EQ(widths, (std::vector<int>{64, 64}));

    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        // rfind with start position 0 is a prefix test. It matches the second video whatever its
        // extension and leaves names such as data.jsonl alone.
        if (entry.path().filename().string().rfind("data2", 0) == 0)
            std::filesystem::remove(entry.path());
    }
    const std::string warnings = replayWarnings(widths);
    EXPECT_EQ(test::countOccurrences(warnings, "has the video of camera 0 only"), 1) << warnings;
    // The assignment in the lambda replaced the earlier {64, 64}, so a single entry means that one
    // camera is left.
    EXPECT_EQ(widths, (std::vector<int>{64}));
}

TEST(ReplayConstruction, AuxiliaryCameraFromCalibration) {
    // `extra` is inserted before the closing brackets of the camera object, so it has to be empty
    // or start with a comma.
    const auto calibration = [](const std::string &matrix, const std::string &extra) {
        return nlohmann::json::parse(
            "{\"auxiliary\": [{\"rgbToPrimary\": " + matrix +
            ", \"imageWidth\": 40, \"imageHeight\": 30, \"focalLengthX\": 35, "
            "\"focalLengthY\": 36, \"principalPointX\": 20, \"principalPointY\": 15" +
            extra + "}]}");
    };
    Eigen::Matrix4d rgbToPrimary;
    std::shared_ptr<api::InternalAPI::CameraImpl> camera;

    ASSERT_TRUE(odometry::readAuxiliaryCamera(
        calibration("[[0,1,0,0.5],[1,0,0,1],[0,0,1,2],[0,0,0,1]]", ""), rgbToPrimary, camera));
    Eigen::Matrix4d expected;
    // Eigen fills the matrix row by row, in the order of the JSON rows. The translation 0.5, 1, 2
    // belongs in the last column; a transposed read would put it in the bottom row.
    expected << 0, 1, 0, 0.5, 1, 0, 0, 1, 0, 0, 1, 2, 0, 0, 0, 1;
    EXPECT_EQ(rgbToPrimary, expected);
    ASSERT_TRUE(camera);
    const tracker::Camera::Parameters model = camera->model()->getParameters();
    // Without distortionCoefficients the model is 0; the same camera with the eight coefficients
    // below gets 2.
    EXPECT_EQ(model.model, 0);
    EXPECT_EQ(model.focalLengthY, 36.0);

    // A rotation only: the rest of an identity.
    ASSERT_TRUE(odometry::readAuxiliaryCamera(
        calibration("[[0,1,0],[1,0,0],[0,0,1]]",
                    ", \"distortionCoefficients\": [0.1, 0.01, 0, 0, 0, 0, 0, 0]"),
        rgbToPrimary, camera));
    // rgbToPrimary still holds the translation 0.5, 1, 2 from the first call. The zeros in the
    // last column show that a 3x3 input overwrites the whole matrix and not just its upper left
    // block.
    expected << 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1;
    EXPECT_EQ(rgbToPrimary, expected);
    EXPECT_EQ(camera->model()->getParameters().model, 2);

    // A calibration without an auxiliary entry is a normal case, reported by false and not by an
    // exception.
    EXPECT_FALSE(odometry::readAuxiliaryCamera(nlohmann::json::parse("{\"cameras\": []}"),
                                               rgbToPrimary, camera));
    // An entry that is present but has a 2x2 matrix fits neither accepted shape and throws.
    EXPECT_THROW(odometry::readAuxiliaryCamera(calibration("[[1,0],[0,1]]", ""), rgbToPrimary,
                                               camera),
                 std::runtime_error);
}
