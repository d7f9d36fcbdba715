/*
 * Feeds small hand-written inputs to the two text readers behind the datasets and checks what they
 * deliver. The line reader hands frames, poses and IMU samples to callbacks, which a helper
 * gathers into one result; the tests then look at selection, defaults and the exceptions for
 * malformed lines. The base calibration loader gets whole JSON documents and fills a calibration,
 * with lists that hold entries just for the cameras that supplied them. Its error cases each start
 * from one good camera and change a single thing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calib/calibration.hpp"
#include "tervalo/calibration/base_calibration.hpp"
#include "tervalo/calibration/jsonl_reader.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using tervalo::calibration::JsonlReader;
using tervalo::calibration::loadBaseCalibration;

// What the callbacks received. Frames and poses are kept in order of arrival; IMU samples are
// merely counted.
struct ReadResult {
    std::vector<std::vector<JsonlReader::FrameParameters>> frames;
    std::vector<JsonlReader::Pose> poses;
    int gyroscope = 0;
    int accelerometer = 0;
};

// The callbacks must be set before read(), which calls them while it runs. They write into the
// local result by reference, and everything is copied out, so nothing returned depends on the
// temporary file.
ReadResult readLines(const std::string &text, const std::string &poseName = "") {
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / "data.jsonl").string();
    test::writeTextFile(path, text);
    ReadResult result;
    JsonlReader reader;
    reader.onFrames = [&](const std::vector<JsonlReader::FrameParameters> &f) { result.frames.push_back(f); };
    reader.onPose = [&](const JsonlReader::Pose &p) { result.poses.push_back(p); };
    reader.onGyroscope = [&](double, double, double, double) { ++result.gyroscope; };
    reader.onAccelerometer = [&](double, double, double, double) { ++result.accelerometer; };
    reader.read(path, poseName);
    return result;
}

TEST(CalibDatasets, JsonlFrameLines) {
    // The first line has no known key and the empty frame list gives no callback, so one set of
    // frames is expected. In that set the cameras arrive as 1, 0, 0: they must come out sorted by
    // index, and the second entry for camera 0 must be dropped.
    const ReadResult r = readLines(
        "{\"version\":1}\n"
        "{\"time\":1,\"number\":7,\"frames\":[{\"cameraInd\":1,\"cameraParameters\":{\"focalLength\":500}},"
        "{\"cameraInd\":0,\"missingBitmap\":true,\"cameraParameters\":{\"focalLengthX\":400,"
        "\"focalLengthY\":410,\"focalLength\":500,\"principalPointX\":320}},{\"cameraInd\":0}]}\n"
        "{\"time\":2,\"frames\":[]}\n"
        "{\"time\":3,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\n");
    ASSERT_EQ(r.frames.size(), 1u);
    ASSERT_EQ(r.frames[0].size(), 2u);
    const JsonlReader::FrameParameters &camera0 = r.frames[0][0];
    const JsonlReader::FrameParameters &camera1 = r.frames[0][1];
    EXPECT_EQ(camera0.cameraInd, 0);
    // Proves that the first entry for camera 0 won: the later duplicate does not have
    // missingBitmap set.
    EXPECT_FALSE(camera0.hasBitmap);
    // The per-axis focal lengths 400 and 410 take precedence over the common focalLength of 500 in
    // the same object.
    EXPECT_EQ(camera0.focalLengthX, 400);
    EXPECT_EQ(camera0.focalLengthY, 410);
    EXPECT_EQ(camera0.principalPointX, 320);
    // A parameter that the line does not give is reported as -1.
    EXPECT_EQ(camera0.principalPointY, -1);
    EXPECT_EQ(camera0.number, 7);
    EXPECT_EQ(camera1.cameraInd, 1);
    EXPECT_TRUE(camera1.hasBitmap);
    // With focalLength alone, the one value serves both axes.
    EXPECT_EQ(camera1.focalLengthX, 500);
    EXPECT_EQ(camera1.focalLengthY, 500);
    EXPECT_EQ(camera1.time, 1.0);
    EXPECT_EQ(r.gyroscope, 1);

    // Camera indices must run from 0 without a gap; 0 and 2 leave out 1.
    EXPECT_THROW(readLines("{\"time\":1,\"frames\":[{\"cameraInd\":0},{\"cameraInd\":2}]}\n"),
                 std::out_of_range);
    EXPECT_THROW(readLines("{\"time\":1,\"frames\":[{\"number\":0}]}\n"), nlohmann::json::exception);
    // Blank lines are not skipped: an empty line is no JSON document, even between two valid ones.
    EXPECT_THROW(readLines("{\"time\":1}\n\n{\"time\":2}\n"), nlohmann::json::parse_error);
    // An IMU sample needs three values. Two are refused instead of being padded.
    EXPECT_THROW(readLines("{\"time\":1,\"sensor\":{\"type\":\"accelerometer\",\"values\":[1,2]}}\n"),
                 std::out_of_range);
    EXPECT_EQ(test::exceptionText([] { JsonlReader().read("/nonexistent/data.jsonl", ""); }),
              "Tervalo data.jsonl file not found");
}

TEST(CalibDatasets, JsonlPoseSelection) {
    const std::string position = "\"position\":{\"x\":1,\"y\":2,\"z\":3}";
    const std::string orientation = "\"orientation\":{\"w\":1,\"x\":0,\"y\":0,\"z\":0}";
    // The closing brace is left off on purpose, so that each line below can either close the
    // object or add a name first.
    const std::string entry = "{" + position + "," + orientation;
    // The five lines are: ground truth plus a pose named "a", a numeric name, no name, a pose
    // without orientation, and ground truth beside a sensor type that has no callback.
    const std::string text =
        "{\"time\":1,\"groundTruth\":" + entry + "},\"pose\":" + entry + ",\"name\":\"a\"}}\n" +
        "{\"time\":2,\"pose\":" + entry + ",\"name\":7}}\n" +
        "{\"time\":3,\"pose\":" + entry + "}}\n" +
        "{\"time\":4,\"pose\":{" + position + "}}\n" +
        "{\"time\":5,\"sensor\":{\"type\":\"magnetometer\",\"values\":[0,0,0]},\"groundTruth\":" + entry + "}}\n";
    const auto times = [](const ReadResult &r) {
        std::vector<double> t;
        for (const JsonlReader::Pose &p : r.poses) t.push_back(p.time);
        return t;
    };
    // A line with both keys gives the ground truth first; a pose whose
    // "name" is no string never matches a name.
    EXPECT_EQ(times(readLines(text, "a")), (std::vector<double>{1, 1, 5}));
    EXPECT_EQ(times(readLines(text, "7")), (std::vector<double>{1, 5}));
    // Without a name to match, the poses at 2 and 3 pass as well. The one at 4 still does not,
    // because it lacks an orientation.
    EXPECT_EQ(times(readLines(text, "")), (std::vector<double>{1, 1, 2, 3, 5}));
    const JsonlReader::Pose pose = readLines(text, "a").poses[0];
    EXPECT_EQ(pose.px, 1);
    EXPECT_EQ(pose.pz, 3);
    EXPECT_EQ(pose.qw, 1);
}

// The file name is fixed, so a second call with the same directory replaces the first file. Load
// one calibration before writing the next.
std::string writeJson(const test::TemporaryDirectory &directory, const nlohmann::json &content) {
    const std::string path = (directory.path() / "calibration.json").string();
    test::writeTextFile(path, content.dump());
    return path;
}

nlohmann::json imuToCamera() {
    // Camera 0.1 m along the IMU's x axis, turned a quarter about z.
    return {{0, 1, 0, 0}, {-1, 0, 0, 0.1}, {0, 0, 1, 0}, {0, 0, 0, 1}};
}

Eigen::Matrix4d imuToCameraMatrix() {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = imuToCamera()[r][c].get<double>();
    }
    return m;
}

TEST(CalibDatasets, BaseCalibration) {
    test::TemporaryDirectory directory;
    // The cameras differ in what they supply: the first has no extrinsics, the second has
    // distortion, extrinsics and a vignette, and the third gives xi and alpha as fields of their
    // own.
    const nlohmann::json content = {
        {"cameras",
         {{{"model", "pinhole"}, {"focalLengthX", 400}, {"focalLengthY", 401.5}, {"principalPointX", 320},
           {"principalPointY", 240}, {"imageWidth", 640}},
          {{"model", "brown-conrady"}, {"focalLengthX", 500}, {"focalLengthY", 500},
           {"principalPointX", 320}, {"principalPointY", 240},
           {"distortionCoefficients", {-0.4, 0.05, 0.001, 0.002, 0.01, 0, 0, 0}},
           {"imuToCamera", imuToCamera()}, {"vignette", {1.0, 0.9}}},
          {{"model", "doublesphere"}, {"focalLengthX", 300}, {"focalLengthY", 300}, {"principalPointX", 320},
           {"principalPointY", 240}, {"xi", -0.2}, {"alpha", 0.6}, {"imuToCamera", imuToCamera()}}}},
        {"gyroscope", {{"updateRate", 400}, {"noiseStd", {1, 2, 3}}}},
        {"accelerometer", {{"calibrationBias", {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {"additiveBias", {9, 9, 9}}}},
    };
    calib::Calibration calibration;
    loadBaseCalibration(writeJson(directory, content), calibration);

    ASSERT_EQ(calibration.intrinsics.size(), 3u);
    EXPECT_EQ(calibration.intrinsics[0].getName(), "pinhole");
    EXPECT_EQ(calibration.intrinsics[0].getParam(), Eigen::Vector4d(400, 401.5, 320, 240));
    EXPECT_EQ(calibration.intrinsics[1].getName(), "pinhole-radtan8");
    // Model-specific parameters follow the four pinhole ones, so index 4 is the first distortion
    // coefficient here and xi for the double sphere below.
    EXPECT_DOUBLE_EQ(calibration.intrinsics[1].getParam()(4), -0.4);
    const auto &radtan = std::get<calib::PinholeRadtan8Camera>(calibration.intrinsics[1].model);
    // rpmax is stored in the camera but derived from its distortion. The loader has to compute it
    // after setting the coefficients, or the limit would belong to other values.
    EXPECT_EQ(radtan.rpmax(), radtan.computeRpmax());
    EXPECT_GT(radtan.rpmax(), 0.0);
    EXPECT_EQ(calibration.intrinsics[2].getName(), "ds");
    EXPECT_DOUBLE_EQ(calibration.intrinsics[2].getParam()(4), -0.2);
    EXPECT_EQ(calibration.intrinsics[2].optimized_param_count, -1);

    // Only the cameras with extrinsics add one: the first entry is camera 1's.
    ASSERT_EQ(calibration.T_i_c.size(), 2u);
    // The inverse of the file's matrix puts the camera at -R^T t. With t = (0, 0.1, 0) and the
    // quarter turn this is (0.1, 0, 0); a matrix taken over without inversion would give (0, 0.1,
    // 0).
    const Eigen::Vector3d cameraInImu = calibration.T_i_c[0].translation();
    EXPECT_TRUE(cameraInImu.isApprox(Eigen::Vector3d(0.1, 0, 0), 1e-12)) << cameraInImu.transpose();
    EXPECT_TRUE((calibration.T_i_c[0].matrix() * imuToCameraMatrix()).isIdentity(1e-12));
    // Without imuToOutput the output frame is the first camera with extrinsics.
    EXPECT_TRUE(calibration.T_i_out.isApprox(calibration.T_i_c[0], 0.0));
    // The vignette list is filled like the extrinsics: its one entry belongs to camera 1, so its
    // index is no camera index.
    ASSERT_EQ(calibration.vignette.size(), 1u);
    EXPECT_EQ(calibration.vignette[0].spacing_ns, 50'000'000'000);
    EXPECT_EQ(calibration.vignette[0].knots, (std::vector<double>{1.0, 0.9}));

    EXPECT_EQ(calibration.imu_rate, 400);
    EXPECT_EQ(calibration.gyro_noise_std, Eigen::Vector3d(1, 2, 3));
    // The file gives no bias deviation for the gyroscope, so the default of a fresh calibration
    // must survive.
    EXPECT_EQ(calibration.gyro_bias_std, calib::Calibration().gyro_bias_std);
    // calibrationBias fills the block up to its ninth value, 9 at index 8. The three values of
    // additiveBias could not reach that far.
    EXPECT_EQ(calibration.accel_bias_block.getParam()(8), 9);
    EXPECT_TRUE(calibration.gyro_bias_block.getParam().isZero());
}

TEST(CalibDatasets, BaseCalibrationErrors) {
    const nlohmann::json pinhole = {{"model", "pinhole"},     {"focalLengthX", 400},
                                    {"focalLengthY", 400},    {"principalPointX", 320},
                                    {"principalPointY", 240}, {"imuToCamera", imuToCamera()}};
    // Builds a calibration with one camera from the good pinhole and the changes. In a merge patch
    // a null value removes the key, which is how the cases below drop a field; other values
    // replace or add one.
    const auto withCamera = [&](const nlohmann::json &changes) {
        nlohmann::json camera = pinhole;
        camera.merge_patch(changes);
        return nlohmann::json{{"cameras", {camera}}};
    };
    // One faulty document. Where the message is null, the text is not compared, just that
    // something was thrown.
    struct Case {
        const char *name;
        nlohmann::json content;
        const char *message;  // null: any exception
    };
    // Each entry breaks one rule. The double sphere case shows that its two values are not
    // accepted as distortionCoefficients, the gyroscope case that three values are too few for
    // calibrationBias. A camera without extrinsics is fine beside others that have them, as tested
    // above, but not when no camera has any.
    const Case cases[] = {
        {"unknown model", withCamera({{"model", "omnidir"}}), "Tervalo Unknown camera model: omnidir"},
        {"missing field", withCamera({{"focalLengthY", nullptr}}), "Tervalo Calibration is missing field `focalLengthY`"},
        {"short distortion", withCamera({{"model", "kannala-brandt4"}, {"distortionCoefficients", {1, 2, 3, 4, 5}}}),
         "Tervalo Array `distortionCoefficients` length is 5, expected 4."},
        {"no distortion", withCamera({{"model", "kannala-brandt18"}}),
         "Tervalo Calibration is missing field `distortionCoefficients`"},
        {"writer's double sphere", withCamera({{"model", "doublesphere"}, {"distortionCoefficients", {-0.2, 0.6}}}),
         "Tervalo Calibration is missing field `xi`"},
        {"no model", withCamera({{"model", nullptr}}), nullptr},
        {"text for a number", withCamera({{"focalLengthX", "400"}}), nullptr},
        {"short gyroscope bias", {{"cameras", {pinhole}}, {"gyroscope", {{"calibrationBias", {1, 2, 3}}}}}, nullptr},
        {"no extrinsics at all", withCamera({{"imuToCamera", nullptr}}), nullptr},
    };
    test::TemporaryDirectory directory;
    for (const Case &c : cases) {
        const std::string path = writeJson(directory, c.content);
        // A new object for each case, so that whatever a failed load has already filled in cannot
        // influence the next.
        calib::Calibration calibration;
        testing::internal::CaptureStderr();
        const std::string text = test::exceptionText([&] { loadBaseCalibration(path, calibration); });
        testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_EQ(text, c.message) << c.name;
        } else {
            // This is the text the helper returns when the call did not throw.
            EXPECT_NE(text, "<no exception>") << c.name;
        }
    }
    // The line break ends the comment, so the braces would balance if comments were skipped. The
    // failure is therefore due to the comment itself.
    test::writeTextFile((directory.path() / "comment.json").string(), "{\"cameras\": [] // no\n}");
    calib::Calibration calibration;
    EXPECT_THROW(loadBaseCalibration((directory.path() / "comment.json").string(), calibration),
                 nlohmann::json::parse_error);
}

} // namespace
