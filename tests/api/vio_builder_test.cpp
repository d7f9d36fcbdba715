// tervalo::Vio::Builder: failure texts in their order, the copies written
// into the recording folder, per-camera image scale factors and the front
// end's hand-over.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/builder_data.hpp"
#include "tests/api/session_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tervalo/vio.hpp"
#include "tests/support/file_text.hpp"

namespace {

using tervalo::Vio;

// Checks how a builder turns its texts and front end into a session, or into an exact error text.
// Sessions are built from small calibration and configuration strings inside a temporary folder,
// then fed a few samples or one synthetic frame set. A do-nothing front end writes its configure
// calls and its destruction into a log that the test owns, so the tests can tell who holds it and
// when it goes. Since the front end keeps only a reference, the log has to be declared before the
// builder or session that may own it.
struct FrontendLog {
    std::vector<std::string> configured;
    int destroyed = 0;
};

// Both image methods leave their output vectors untouched, so a session can own this front end but
// gets no features from it.
class LoggingFrontend : public tervalo::Frontend {
public:
    explicit LoggingFrontend(FrontendLog &log) : log(log) {}
    // Counting here rather than in the test reveals the moment ownership ends, whether in a failed
    // build or with the session.
    ~LoggingFrontend() override { ++log.destroyed; }
    void configure(const std::string &yaml) override { log.configured.push_back(yaml); }
    void detectFeatures(int, int, const std::uint8_t *,
                        std::vector<tervalo::PixelCoordinates> &) override {}
    void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *,
                       const std::vector<tervalo::PixelCoordinates> &,
                       std::vector<tervalo::PixelCoordinates> &, std::vector<bool> &,
                       bool) override {}

private:
    FrontendLog &log;
};

class VioBuilder : public ::testing::Test {
protected:
    // The parameter record reads ../data/cmd.json: run where there is none.
    test::TemporaryDirectory directory;
    // Declared after the directory because its initialiser uses that path; members are also
    // destroyed in reverse, so this one goes before the folder does. Running one level down makes
    // ../data resolve inside the temporary directory.
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
};

// A frame set of one GRAY frame per width, every frame `height` rows.
void feedFrameSet(tervalo::Vio &vio, const std::vector<int> &widths, int height) {
    // Owns the image bytes that the entries only point to, so it has to outlive the addFrameSet
    // call.
    std::vector<std::vector<unsigned char>> pixels;
    std::vector<tervalo::InputFrameSetEntry> entries;
    for (int width : widths) {
        // Parentheses-style construction gives a count and a fill value: a width of 64 with 24
        // rows makes 1536 bytes of 100.
        pixels.emplace_back(static_cast<std::size_t>(width * height), 100);
        tervalo::InputFrameSetEntry entry;
        // The pointer survives later growth of the outer vector, because moving an inner vector
        // keeps its heap buffer.
        entry.data = pixels.back().data();
        entry.width = width;
        entry.height = height;
        entry.colorFormat = tervalo::ColorFormat::GRAY;
        entries.push_back(entry);
    }
    const tervalo::InputFrameSet frameSet{entries.data(), entries.size(), 1.0, 0};
    vio.addFrameSet(&frameSet);
}

TEST_F(VioBuilder, FailureTextsInBuildOrder) {
    const std::string calibration = test::calibrationText(1);
    const std::string scaledMessage =
        "Tervalo error: setCalibrationJSONScaled() requires image dimensions to be specified in "
        "the calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
        "\"imageWidth\": 1920";
    // Lacks both image dimensions, while the next text lacks only the height; both must give the
    // same message, so one dimension alone is not enough for scaling.
    const std::string noWidth =
        "{\"cameras\": [{\"focalLengthX\": 30, \"focalLengthY\": 30, \"principalPointX\": 16, "
        "\"principalPointY\": 12, \"model\": \"pinhole\", \"imuToCamera\": [[1, 0, 0, 0], [0, 1, "
        "0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}";
    const std::string widthOnly =
        "{\"cameras\": [{\"focalLengthX\": 30, \"focalLengthY\": 30, \"principalPointX\": 16, "
        "\"principalPointY\": 12, \"imageWidth\": 32, \"model\": \"pinhole\", \"imuToCamera\": "
        "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]}";
    FrontendLog frontendLog;
    // The builder is held as a function so that it is created only on its turn, inside the call
    // that catches exceptions. An error therefore counts whether a setter or build() throws it.
    struct Case {
        const char *name;
        std::function<Vio::Builder()> builder;
        std::string message;
    };
    const Case cases[] = {
        {"YAML and JSON", [&] {
             return Vio::builder()
                 .setConfigurationYAML("useStereo: false\n")
                 .setConfigurationJSON("{\"useStereo\": \"false\"}")
                 .setCalibrationJSON(calibration);
         },
         "Tervalo error: must have either calibration YAML or JSON"},
        {"front end with JSON only, no calibration", [&] {
             // Calibration is left out here as well, so getting the front end's message shows that
             // this check comes before the one for missing calibration.
             return Vio::builder()
                 .setConfigurationJSON("{\"useStereo\": \"false\"}")
                 .setFrontend(std::make_unique<LoggingFrontend>(frontendLog));
         },
         "Tervalo error: must use YAML config with frontend"},
        {"no calibration", [&] { return Vio::builder().setConfigurationYAML("useStereo: false"); },
         "Tervalo error: no calibration JSON data"},
        {"no cameras", [&] { return Vio::builder().setCalibrationJSON("{\"cameras\": []}"); },
         "Tervalo error: No cameras defined in calibration file."},
        {"scaled without image width",
         [&] { return Vio::builder().setCalibrationJSONScaled(noWidth, 16, 12); }, scaledMessage},
        {"scaled with a width but no height",
         [&] { return Vio::builder().setCalibrationJSONScaled(widthOnly, 16, 12); },
         scaledMessage},
        {"Python-only components", [&] {
             // The calibration is valid in this case and the next, which leaves the requested
             // component as the reason for the failure.
             return Vio::builder()
                 .setConfigurationYAML("vpsEnabled: true\nvpsModelKind: VPS_MODEL_5\n")
                 .setCalibrationJSON(calibration);
         },
         "Tervalo error: Compiled without Python backend support."},
        {"Python-only SLAM descriptors", [&] {
             return Vio::builder()
                 .setConfigurationYAML("slamDescriptorType: FLOAT256\n")
                 .setCalibrationJSON(calibration);
         },
         "Tervalo error: Compiled without Python backend support."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Google Test allows one stderr capture at a time, so each turn has to end its own with
        // GetCapturedStderr below; the captured text is dropped.
        testing::internal::CaptureStderr();
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { c.builder().build(); }),
                  c.message);
        testing::internal::GetCapturedStderr();
    }
    // The front end was taken out and destroyed by the failed build.
    EXPECT_EQ(frontendLog.destroyed, 1);
    // The build failed before it reached configure().
    EXPECT_TRUE(frontendLog.configured.empty());

    // With both texts the YAML reader speaks first.
    const std::string invalid = test::exceptionText<std::exception>([&] {
        // The same pairing of YAML and JSON as in the first case, but with an unknown YAML key.
        // The key's error replaces the one about having both, so the YAML is parsed before that
        // check.
        Vio::builder()
            .setConfigurationYAML("noSuchSetting: 1\n")
            .setConfigurationJSON("{\"useStereo\": \"false\"}")
            .setCalibrationJSON(calibration)
            .build();
    });
    EXPECT_NE(invalid.find("invalid parameter(s): noSuchSetting"), std::string::npos) << invalid;

    // A builder whose record was moved away fails its internal check.
    Vio::Builder builder = Vio::builder();
    Vio::Builder moved = std::move(builder);
    // Only the start of the message is compared: rfind with position 0 can match nowhere but at
    // the beginning.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { builder.setRecordingOnly(true); })
                  .rfind("Tervalo error: x:", 0),
              0u);
}

// The results of the chained setters are discarded, yet build() on the original must see all three
// settings. The front end is the exception to this sharing: the first build takes it, and later
// builds do without.
TEST_F(VioBuilder, CopiesShareTheRecordAndTheFrontEndGoesToOneBuild) {
    FrontendLog log;
    Vio::Builder builder = Vio::builder();
    // Setters on a copy are seen by the original.
    builder.setCalibrationJSON(test::calibrationText(1))
        .setConfigurationYAML("useStereo: false\n")
        .setFrontend(std::make_unique<LoggingFrontend>(log));
    std::unique_ptr<Vio> first = builder.build();
    ASSERT_TRUE(first);
    ASSERT_EQ(log.configured.size(), 1u);
    EXPECT_EQ(log.configured[0], "useStereo: false\n");
    // The first session is still alive here, so an unchanged configure count and no destruction
    // show that the second build neither reused nor replaced its front end.
    std::unique_ptr<Vio> second = builder.build();
    EXPECT_TRUE(second);
    EXPECT_EQ(log.configured.size(), 1u);
    EXPECT_EQ(log.destroyed, 0);
    // The builder still exists at this point, so the destruction that follows proves that the
    // session was the sole owner.
    first.reset();
    EXPECT_EQ(log.destroyed, 1);

    // A front end without any configuration text is accepted and not configured.
    FrontendLog quiet;
    EXPECT_TRUE(Vio::builder()
                    .setCalibrationJSON(test::calibrationText(1))
                    .setFrontend(std::make_unique<LoggingFrontend>(quiet))
                    .build());
    EXPECT_TRUE(quiet.configured.empty());
}

TEST_F(VioBuilder, RecordingFolderReceivesTheTexts) {
    const std::string calibration = test::calibrationText(1);
    struct Case {
        const char *name;
        std::string yaml;
        std::string json;
    };
    const Case cases[] = {
        {"yaml", "useStereo: false\n# a comment kept verbatim", ""},
        {"json", "", "{\"useStereo\": \"false\"}"},
        {"none", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps files written by one case from satisfying or breaking the
        // existence checks of another.
        const std::filesystem::path folder = directory.path() / "recording" / c.name;
        {
            // The inner scope destroys the session and the builder before the files are read back.
            Vio::Builder builder =
                Vio::builder().setCalibrationJSON(calibration).setRecordingFolder(folder.string());
            if (!c.yaml.empty()) builder.setConfigurationYAML(c.yaml);
            if (!c.json.empty()) builder.setConfigurationJSON(c.json);
            std::unique_ptr<Vio> vio = builder.build();
            vio->addGyro(0.5, {0.1, 0.2, 0.3});
        }
        // Each text is stored verbatim plus one newline, which is why the YAML comment has to come
        // back too.
        EXPECT_EQ(test::readFileText(folder / "calibration.json"), calibration + "\n");
        EXPECT_EQ(std::filesystem::exists(folder / "vio_config.yaml"), !c.yaml.empty());
        EXPECT_EQ(std::filesystem::exists(folder / "configuration.json"), !c.json.empty());
        if (!c.yaml.empty()) {
            EXPECT_EQ(test::readFileText(folder / "vio_config.yaml"), c.yaml + "\n");
        }
        if (!c.json.empty()) {
            EXPECT_EQ(test::readFileText(folder / "configuration.json"), c.json + "\n");
        }
        // The session's own recorder starts data.jsonl afresh.
        const std::vector<nlohmann::json> lines = test::readRecordedLines(folder.string());
        // Fatal on purpose, as the next line indexes the first element. The single gyroscope
        // sample must be the only line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["sensor"]["type"], "gyroscope");
    }

    // Recording-only without a folder: nothing is recorded, nothing fails.
    std::unique_ptr<Vio> silent =
        Vio::builder().setCalibrationJSON(calibration).setRecordingOnly(true).build();
    // There is nothing to compare afterwards; the test passes as long as neither call throws.
    silent->addAcc(0.0, {0.0, 0.0, 9.8});
    silent->recordJsonString("{\"a\":1}");
}

// Each camera's width is settled on its own: a positive image width wins, then a positive
// per-camera factor, then the common scaled width, then the calibrated size. With widths {0, 64}
// and factors {0.75}, camera 0 expects 0.75 * 64 = 48 and camera 1 expects 64. Lists shorter than
// the camera count are allowed, and the missing entries fall through in the same way.
TEST_F(VioBuilder, ScaleFactorsSetTheExpectedWidths) {
    // Two cameras calibrated 64 x 48.
    const std::string calibration = test::calibrationText(2, 64, 48);
    struct Case {
        const char *name;
        int scaledWidth;  // setCalibrationJSONScaled, or -1
        std::vector<int> imageWidths;
        std::vector<double> scaleFactors;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"no scaling", -1, {}, {}, {64, 64}},
        {"scaled calibration for every camera", 32, {}, {}, {32, 32}},
        {"actual image widths", -1, {32, 64}, {}, {32, 64}},
        {"image width 0 falls back to the replay's factor", -1, {0, 64}, {0.75}, {48, 64}},
        {"then to the common factor", 16, {-1, 64}, {-1.0}, {16, 64}},
        {"then to 1", -1, {0}, {-2.0}, {64, 64}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every feed gets a new session, so a rejected frame set cannot influence the next check
        // and the fixed timestamp can be reused.
        const auto build = [&] {
            Vio::Builder builder = Vio::builder().setConfigurationYAML("useStereo: true\n");
            if (c.scaledWidth > 0) {
                // The height of 999 matches none of the frames, yet the expected widths still
                // pass, so the common factor follows from the width alone: 32 / 64 = 0.5.
                builder.setCalibrationJSONScaled(calibration, c.scaledWidth, 999);
            } else {
                builder.setCalibrationJSON(calibration);
            }
            // These two lists are written straight into the builder's record, after the
            // calibration setter and before build() reads them.
            api::BuilderData &data = api::builderData(builder);
            data.cameraImageWidths = c.imageWidths;
            data.cameraScaleFactors = c.scaleFactors;
            return builder.build();
        };
        // The expected widths pass; one pixel more fails for that camera.
        EXPECT_NO_THROW(feedFrameSet(*build(), c.expected, 24));
        for (int camera = 0; camera < 2; ++camera) {
            std::vector<int> widths = c.expected;
            // Only one camera is made wrong at a time, so the number in the message has to be that
            // camera's. For the scaled calibration, camera 1 sends 33x24 against an inputWidth of
            // 32.
            widths[camera] += 1;
            char message[200];
            std::snprintf(message, sizeof(message),
                          "Tervalo error: Camera #%d frame resolution %dx24 does not match scaled "
                          "calibration.json inputWidth: %d.",
                          camera, widths[camera], c.expected[camera]);
            EXPECT_EQ(test::exceptionText<std::runtime_error>(
                          [&] { feedFrameSet(*build(), widths, 24); }),
                      message);
        }
    }
}

} // namespace
