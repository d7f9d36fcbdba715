// tervalo_replay over recordings whose settings, numbers or calibration no
// device or real use produces: each ends in exit 1 naming the setting, the
// field or the reason, or in a run that names what it ignored; none crashes,
// stalls or trips a sanitizer (float-to-integer conversions included).

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "tests/support/malformed_recording.hpp"
#include "tests/support/recording_fixture.hpp"

namespace malformed_settings_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::malformed::Base;
using test::malformed::Case;
using test::malformed::Outcome;
namespace malformed = test::malformed;

// Each row of settingsCases() pairs a base recording with a mutation, the outcome to expect and a
// piece of the message to look for. The helpers above that table return callables that hold copies
// of their arguments and touch no file until they are called with the recording's folder. A test
// parameter is an index into the table. The table is built anew for the count, for a test's name
// and for its run, so it must give the same rows in the same order on every call.
std::function<void(const fs::path &)> setting(const char *yaml) {
    // The capture copies the pointer, not the text, so the argument must outlive the returned
    // function; the string literals of the table do.
    return [=](const fs::path &f) { malformed::addSetting(f, yaml); };
}

// Sets one field of one entry of the calibration's "cameras" array, replacing the value or adding
// the key when it is absent. The index must name a camera the base recording has, since indexing a
// JSON array past its end would grow it.
std::function<void(const fs::path &)> cameraValue(int camera, const char *key, const json &value) {
    // Capturing by value stores a copy of the JSON value itself, although the parameter is a
    // reference, so temporaries such as the braced lists in the table may be passed.
    return [=](const fs::path &f) {
        malformed::editCalibration(f, [&](json &c) { c["cameras"][camera][key] = value; });
    };
}

// Despite the general name it writes one field, `additiveBias`, of the named sensor's object. A
// missing sensor object is created by the assignment.
std::function<void(const fs::path &)> calibrationValue(const char *sensor, const json &value) {
    return [=](const fs::path &f) {
        malformed::editCalibration(f, [&](json &c) { c[sensor]["additiveBias"] = value; });
    };
}

std::function<void(const fs::path &)> blackVideo() {
    return [](const fs::path &f) {
        // The 60 Mat headers share one zeroed pixel buffer, because copying a cv::Mat does not
        // copy its pixels. That is enough for frames that are merely written out. zeros() takes
        // rows first, so 96, 128 gives frames 128 wide and 96 high.
        test::writeRawVideo((f / "data.bin").string(),
                            std::vector<cv::Mat>(60, cv::Mat::zeros(96, 128, CV_8UC1)), "gray", 30);
    };
}

// A colour video (rgb_video.mp4) beside the recording, whose camera the
// calibration's "auxiliary" list then describes.
std::function<void(const fs::path &)> rgbCamera(const json &auxiliary) {
    // The JSON value is captured as a copy, so it need not outlive the call that builds the table
    // row.
    return [=](const fs::path &f) {
        test::encodeVideo((f / "rgb_video.mp4").string(), test::makeTestFrames(60, 128, 96, CV_8UC3),
                          "rgb24", 30, {"-c:v", "mpeg4"});
        // The whole field is replaced by what was given, whatever its type; the case with the
        // object {"a": 1} relies on this to store something that is not a list.
        malformed::editCalibration(f, [&](json &c) { c["auxiliary"] = auxiliary; });
    };
}

// Builds a complete camera entry and then overrides a single field, so that a failing case can be
// put down to that field.
json rgbCameraEntry(const char *key, const json &value) {
    // The starting entry is consistent in itself: an identity rotation, and a principal point of
    // (64, 48), the centre of a 128x96 image.
    json entry = {{"rgbToPrimary", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
                  {"imageWidth", 128},
                  {"imageHeight", 96},
                  {"focalLengthX", 100},
                  {"focalLengthY", 100},
                  {"principalPointX", 64},
                  {"principalPointY", 48}};
    // The override comes last so that it wins over the default. Overriding `imageWidth` with 128,
    // its default, leaves the entry as it was, which is how the valid camera's case is made.
    entry[key] = value;
    // json::array() forces a list of one element; a bare {entry} can be read as a plain copy of
    // the entry, depending on the compiler.
    return json::array({entry});
}

// The RGB-D recording's depth video (camera 1, raw 16-bit) with the given
// depth maps at 65535 everywhere.
std::function<void(const fs::path &)> saturatedDepth(int first, int count) {
    // The range [first, first + count) must lie within the 60 depth maps, as nothing below checks
    // it: the table uses (0, 60) for all of them and (20, 1) for the map of frame 20 alone.
    return [=](const fs::path &f) {
        std::string depth = malformed::readText(f / "data2.bin");
        // Two bytes a pixel: 128 * 96 * 2 = 24576 bytes for one depth map.
        constexpr std::size_t FRAME_BYTES = 128 * 96 * 2;
        // The offsets below hold for exactly 60 maps of this size, 1474560 bytes. On a mismatch
        // ASSERT_EQ returns from this function before anything is filled or written.
        ASSERT_EQ(depth.size(), 60 * FRAME_BYTES);
        // Two 0xff bytes make 65535 in either byte order. For first 20 and count 1 this fills the
        // bytes from 491520 up to, but not including, 516096.
        std::fill_n(depth.begin() + static_cast<std::ptrdiff_t>(first * FRAME_BYTES),
                    count * FRAME_BYTES, '\xff');
        malformed::writeText(f / "data2.bin", depth);
    };
}

// The expected texts quote the offending value as the program prints it, so they depend on its
// number type and formatting. For `maxMonoTrackShare` the text is 1.000000015e+30, which is 1e30
// rounded to a float, while `trackObservationSubsetFraction` is expected as 1e+30.
std::vector<Case> settingsCases() {
    return {
        // Shares and fractions that become counts.
        {"negative mono track share", Base::STEREO, setting("maxMonoTrackShare: -1"), Outcome::ERROR,
         "`maxMonoTrackShare` is -1; it must lie in [0, 1]"},
        {"NaN mono track share", Base::STEREO, setting("maxMonoTrackShare: .nan"), Outcome::ERROR,
         "`maxMonoTrackShare` is nan"},
        {"huge mono track share", Base::STEREO, setting("maxMonoTrackShare: 1e30"), Outcome::ERROR,
         "`maxMonoTrackShare` is 1.000000015e+30"},
        {"NaN row budget", Base::MONO, setting("visualUpdateRowBudgetFactor: .nan"), Outcome::ERROR,
         "`visualUpdateRowBudgetFactor` is nan"},
        {"huge observation subset", Base::MONO, setting("trackObservationSubsetFraction: 1e30"),
         Outcome::ERROR, "`trackObservationSubsetFraction` is 1e+30"},
        {"zero ORB scale factor", Base::MONO, setting("orbScaleFactor: 0"), Outcome::ERROR,
         "`orbScaleFactor` is 0; it must lie in [1, 4]"},
        // Numbers beyond the integer types.
        {"frame number 1e300", Base::MONO,
         [](const fs::path &f) {
             // 1e300 is a valid JSON number and a finite double, but far beyond any 64-bit
             // integer, so it has to be refused before a conversion, which would be undefined
             // behaviour.
             malformed::editLines(f, malformed::onFramesLine(3, [](json &l) { l["number"] = 1e300; }));
         },
         Outcome::ERROR, "field `number`: 1e+300 is not a whole number"},
        {"image width 1e10", Base::MONO, cameraValue(0, "imageWidth", 1e10), Outcome::ERROR,
         "camera 0 image size 1e+10x96"},
        // A preloaded video is indexed from frame 0, as the recorder counts.
        {"negative frame number with preloading", Base::MONO,
         [](const fs::path &f) {
             // Unlike 1e300, -3 fits the integer types, so the lower bound of the range is what
             // must catch it.
             malformed::editLines(f, malformed::onFramesLine(5, [](json &l) { l["number"] = -3; }));
             malformed::addSetting(f, "preloadVideo: true");
         },
         Outcome::ERROR, "field `number`: -3 is not a whole number in [0, 2147483647]"},
        {"tracker mask beyond the image", Base::MONO, setting("trackerMasks: '0,0,0.4,1e300'"),
         Outcome::RUNS, ""},
        // Costs no real use needs.
        {"1001-pixel flow window", Base::MONO, setting("opticalFlowWindow: 1001"), Outcome::ERROR,
         "`opticalFlowWindow` is 1001; it must lie in [3, 101]"},
        {"costly optical flow", Base::MONO,
         setting("opticalFlowWindow: 101\nopticalFlowIterations: 1000\nmaxTrackedFeatures: 20000"),
         Outcome::ERROR, "`maxTrackedFeatures` (20000), `opticalFlowWindow` (101)"},
        {"huge filter state", Base::MONO, setting("cameraTrailLength: 200\nekfPointCount: 200"),
         Outcome::ERROR, "`cameraTrailLength` (200) and `ekfPointCount` (200) make a filter state"},
        {"a million RANSAC iterations", Base::STEREO, setting("stereoPoseRansacMaxIterations: 1000000"),
         Outcome::ERROR, "`stereoPoseRansacMaxIterations` is 1000000"},
        // Settings that ended without naming themselves.
        {"NaN time shift", Base::MONO, setting("timeShiftSeconds: .nan"), Outcome::ERROR,
         "`timeShiftSeconds` is nan"},
        {"endless IMU leader", Base::MONO, setting("imuSyncLeaderSamples: 4294967295"), Outcome::ERROR,
         "`imuSyncLeaderSamples` is 4294967295"},
        {"negative gravity", Base::MONO, setting("gravity: -9.81"), Outcome::ERROR, "`gravity` is -9.81"},
        {"negative FAST threshold", Base::MONO, setting("fastThreshold: -10"), Outcome::ERROR,
         "`fastThreshold` is -10"},
        // Cameras that contribute nothing.
        {"black video", Base::MONO, blackVideo(), Outcome::ERROR, "every camera frame is uniform"},
        {"no features", Base::MONO, setting("maxTrackedFeatures: 0"), Outcome::ERROR,
         "no features were detected (setting `maxTrackedFeatures` is 0)"},
        // Calibrations no device has.
        {"Kannala-Brandt coefficients of -10", Base::MONO,
         [](const fs::path &f) {
             malformed::editCalibration(f, [](json &c) {
                 c["cameras"][0]["model"] = "kannala-brandt4";
                 // All four coefficients are out of range; the expected text names index 0, the
                 // first of them.
                 c["cameras"][0]["distortionCoefficients"] = {-10, -10, -10, -10};
             });
         },
         Outcome::ERROR, "camera 0 `distortionCoefficients`[0] is -10"},
        {"distortion coefficient 1e20", Base::MONO,
         [](const fs::path &f) {
             malformed::editCalibration(f, [](json &c) {
                 c["cameras"][0]["model"] = "pinhole";
                 // A single coefficient is extreme and the others are zero, so the index in the
                 // message has one possible value.
                 c["cameras"][0]["distortionCoefficients"] = {1e20, 0, 0};
             });
         },
         Outcome::ERROR, "camera 0 `distortionCoefficients`[0] is 1e+20"},
        {"negative xi", Base::MONO,
         [](const fs::path &f) {
             malformed::editCalibration(f, [](json &c) {
                 c["cameras"][0]["model"] = "omnidir";
                 // The negative number stands at index 3, which the message calls xi; the zeros
                 // around it keep the other coefficients from being the cause.
                 c["cameras"][0]["distortionCoefficients"] = {0, 0, 0, -1, 0, 0};
             });
         },
         Outcome::ERROR, "camera 0 `distortionCoefficients`[3] (xi) is -1"},
        {"subnormal focal length", Base::MONO, cameraValue(0, "focalLengthX", 5e-324), Outcome::ERROR,
         "camera 0 `focalLengthX` is 4.94066e-324"},
        {"zero stereo baseline", Base::STEREO,
         [](const fs::path &f) {
             // With the same `imuToCamera` both cameras share position and orientation, hence the
             // expected distance of 0 m.
             malformed::editCalibration(
                 f, [](json &c) { c["cameras"][1]["imuToCamera"] = c["cameras"][0]["imuToCamera"]; });
         },
         Outcome::ERROR, "cameras 0 and 1 are 0 m apart"},
        {"accelerometer bias 1e9", Base::MONO, calibrationValue("accelerometer", {1e9, 0, 0}),
         Outcome::ERROR, "`accelerometer.additiveBias` is (1e+09, 0, 0)"},
        {"camera time shift 1e6", Base::MONO, cameraValue(0, "imuToCameraShiftSeconds", 1e6),
         Outcome::ERROR, "camera 0 `imuToCameraShiftSeconds` is 1e+06"},
        {"focal length as text", Base::MONO, cameraValue(0, "focalLengthY", "wide"), Outcome::ERROR,
         "camera 0 `focalLengthY` is \"wide\""},
        {"calibrated size of another aspect", Base::MONO, cameraValue(0, "imageWidth", 256),
         Outcome::WARNING, "no whole-number binning"},
        {"stereo recording with one calibrated camera", Base::STEREO,
         [](const fs::path &f) { malformed::editCalibration(f, [](json &c) { c["cameras"].erase(1); }); },
         Outcome::ERROR, "calibration.json describes 1 camera(s), but the videos of 2 cameras"},
        {"calibration that is a list", Base::MONO,
         [](const fs::path &f) { malformed::writeText(f / "calibration.json", "[1, 2]"); },
         Outcome::ERROR, "The calibration holds [1,2]; it must be a JSON object"},
        // The colour camera of the calibration's "auxiliary" list.
        {"RGB camera with a 2x2 rgbToPrimary", Base::MONO,
         rgbCamera(rgbCameraEntry("rgbToPrimary", {{1, 0}, {0, 1}})), Outcome::ERROR,
         "`rgbToPrimary` must be 3 rows of 3 numbers or 4 rows of 4"},
        {"RGB camera with a ragged rgbToPrimary", Base::MONO,
         rgbCamera(rgbCameraEntry("rgbToPrimary", {{1, 0, 0}, {0, 1, 0}, {0, 0}})), Outcome::ERROR,
         "`rgbToPrimary` must be 3 rows of 3 numbers or 4 rows of 4"},
        {"RGB camera list that is an object", Base::MONO, rgbCamera({{"a", 1}}), Outcome::ERROR,
         "Field `auxiliary` must be an array"},
        {"RGB camera focal length as text", Base::MONO,
         rgbCamera(rgbCameraEntry("focalLengthX", "wide")), Outcome::ERROR,
         "`focalLengthX` is \"wide\", which is not of the expected kind"},
        {"RGB camera of zero focal length", Base::MONO, rgbCamera(rgbCameraEntry("focalLengthY", 0)),
         Outcome::ERROR, "`focalLengthY` is 0; a focal length must lie in [1, 1e+07]"},
        {"valid RGB camera", Base::MONO, rgbCamera(rgbCameraEntry("imageWidth", 128)), Outcome::RUNS, ""},
        // Depth maps at the largest value everywhere hold no depth.
        {"depth maps at 65535 everywhere", Base::RGBD, saturatedDepth(0, 60), Outcome::ERROR,
         "60 depth maps of camera 1 held 65535 at every pixel"},
        {"one depth map at 65535 everywhere", Base::RGBD, saturatedDepth(20, 1), Outcome::RUNS,
         "Frame #20 of camera #1: the depth map holds 65535 at every pixel"},
        {"subnormal depth scale", Base::MONO,
         [](const fs::path &f) {
             malformed::editLines(f, malformed::onFramesLine(2, [](json &l) {
                 // 5e-324 rounds to the smallest positive double, printed as 4.94066e-324. It is
                 // greater than zero, so a test for a positive scale alone would let it through.
                 l["frames"][0]["depthScale"] = 5e-324;
             }));
         },
         Outcome::ERROR, "field `depthScale`: 4.94066e-324 is no depth unit"},
    };
}

// Holds no state of its own; the parameter is a row's index, not the row.
class MalformedRecordingsSettings : public testing::TestWithParam<std::size_t> {};

TEST_P(MalformedRecordingsSettings, EndsInAClearErrorOrAWarnedRun) {
    // The table is a temporary that lives until the end of this full expression, so the reference
    // from at() stays valid throughout runCase. An index out of range throws instead of reading
    // past the end.
    malformed::runCase(settingsCases().at(GetParam()), malformed::replayProgram());
}

// Range leaves out its end, so the indexes run from 0 to size() - 1 and a new row becomes a test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedRecordingsSettings,
                         testing::Range<std::size_t>(0, settingsCases().size()),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             // GoogleTest needs unique names of letters, digits and underscores,
                             // so two row names must still differ after testName has converted
                             // them.
                             return malformed::testName(settingsCases().at(info.param).name);
                         });

} // namespace
} // namespace malformed_settings_test
