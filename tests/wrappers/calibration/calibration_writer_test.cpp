/*
 * Turns two-camera rigs into calibration JSON and checks the keys, the transforms and the
 * refusals. The rigs come from one helper, whose first camera is a plain pinhole and whose second
 * takes the model under test. The JSON text is passed on to the odometry's own reader, so the two
 * formats cannot drift apart unnoticed. Further cases follow where the output lands and what is
 * printed, and compare the field of view with angles worked out by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "calib/calibration.hpp"
#include "calib/camera/camera_names.hpp"
#include "config/calibration_reader.hpp"
#include "config/command_line_parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tervalo/calibration/calibration_report.hpp"
#include "tervalo/calibration/calibration_writer.hpp"

namespace {

using calib::lie::SE3;
using calib::lie::SO3;
using nlohmann::json;
using tervalo::calibration::calibrationToJson;

// The two poses turn about different axes and sit at different offsets, so a swapped camera or a
// forgotten inverse changes the matrices the tests compare.
calib::Calibration twoCameras(const std::string &secondModel) {
    calib::Calibration calibration;
    calibration.intrinsics.push_back(calib::parseCameraType("pinhole"));
    calibration.intrinsics.push_back(calib::parseCameraType(secondModel));
    for (calib::CameraVariant &camera : calibration.intrinsics) {
        camera.initFromPinhole(Eigen::Vector4d(400, 401, 320, 240));
    }
    calibration.T_i_c = {SE3(SO3::exp(Eigen::Vector3d(0.1, 0, 0)), Eigen::Vector3d(0.01, 0, 0)),
                         SE3(SO3::exp(Eigen::Vector3d(0, 0.2, 0)), Eigen::Vector3d(0.1, 0, 0))};
    calibration.image_sizes.assign(2, Eigen::Vector2i(640, 480));
    return calibration;
}

Eigen::Matrix4d matrixOf(const json &rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rows[r][c].get<double>();
    }
    return m;
}

TEST(CalibrationRun, WriterKeysAndTheOdometryReadsThem) {
    for (const char *model : {"kb4", "kb18", "pinhole-radtan8"}) {
        SCOPED_TRACE(model);
        calib::Calibration calibration = twoCameras(model);
        // Raises the twelve gyroscope parameters by 0.5 together; additiveBias must still come out
        // with three values.
        calibration.gyro_bias_block.addIncrement(Eigen::Matrix<double, 12, 1>::Constant(0.5));
        // A calibration as third argument brings in the gyroscope block, and a non-zero last
        // argument the shift key. The call further down passes null and 0.0 and must leave both
        // IMU data and shift out.
        const json written = calibrationToJson(calibration, nullptr, &calibration, -0.5);
        EXPECT_EQ(written["gyroscope"]["additiveBias"], json({0.5, 0.5, 0.5}));
        const json &camera = written["cameras"][1];
        EXPECT_EQ(camera["imuToCameraShiftSeconds"], -0.5);
        EXPECT_FALSE(written["cameras"][0].contains("distortionCoefficients"));
        // T_i_c maps camera to IMU while the file stores IMU to camera, hence the inverse.
        EXPECT_TRUE(matrixOf(camera["imuToCamera"]).isApprox(calibration.T_i_c[1].inverse().matrix(), 1e-12));

        // The odometry's reader takes the file as written.
        CommandLineParameters parameters;
        std::istringstream stream(written.dump(4));
        EXPECT_NO_THROW(readCalibrationJson(parameters, stream));
    }
    // No shift: no key. With a reference, camera i gets E's camera-0-to-i after C's IMU-to-camera-0.
    const calib::Calibration written = twoCameras("kb4");
    calib::Calibration reference = written;
    // Differs from the written pose in rotation too. Camera 0 is the same in both, so its terms
    // cancel and the expected matrix is a pure shift of -0.2 along x; using the written camera 1
    // would leave a rotation in it.
    reference.T_i_c[1] = SE3(SO3(), Eigen::Vector3d(0.2, 0, 0));
    const json value = calibrationToJson(written, &reference, nullptr, 0.0);
    EXPECT_FALSE(value["cameras"][1].contains("imuToCameraShiftSeconds"));
    EXPECT_FALSE(value.contains("accelerometer"));
    const SE3 expected = reference.T_i_c[1].inverse() * reference.T_i_c[0] * written.T_i_c[0].inverse();
    EXPECT_TRUE(matrixOf(value["cameras"][1]["imuToCamera"]).isApprox(expected.matrix(), 1e-12));
}

TEST(CalibrationRun, WriterRefusesWhatTheOdometryCannotLoad) {
    for (const char *model : {"ds", "eucm", "ucm"}) {
        testing::internal::CaptureStderr();
        const std::string text = test::exceptionText<std::runtime_error>(
            [&] { calibrationToJson(twoCameras(model), nullptr, nullptr, 0.0); });
        testing::internal::GetCapturedStderr();
        // rfind with position 0 is a starts-with test: the message may go on after the model name.
        EXPECT_EQ(text.rfind(std::string("Tervalo Camera model conversion not supported: ") + model, 0), 0u)
            << text;
    }
    // A file that cannot be written is a failure, not "written to".
    test::TemporaryDirectory folder;
    tervalo::calibration::Args args;
    // The parent folder is never created, so opening the output has to fail; an explicit output
    // path does not get its folders made.
    args.output = (folder.path() / "missing" / "calibration.json").string();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  tervalo::calibration::writeCalibration(args, twoCameras("kb4"), nullptr, nullptr);
              }),
              "Tervalo Could not write the calibration to " + args.output + ".");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Into the cache folder's output folder otherwise.
    args.output.clear();
    // Here the output folder does not exist yet either, but the writer must create it.
    args.cache_folder = folder.path().string();
    testing::internal::CaptureStdout();
    tervalo::calibration::writeCalibration(args, twoCameras("kb4"), nullptr, nullptr);
    const std::string path = folder.path().string() + "/output/calibration.json";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + path + "\n");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(CalibrationRun, FieldOfView) {
    const calib::Calibration calibration = twoCameras("pinhole");
    const json fov = tervalo::calibration::cameraFieldOfView(calibration, 0);
    // Half the width over the focal length is 320 / 400 = 0.8, so the full angle is 2 atan(0.8),
    // about 77.3 degrees. Vertically 240 / 401 gives about 61.8.
    EXPECT_NEAR(fov["hfov_deg"].get<double>(), 2 * std::atan(640.0 / 800.0) * 180 / M_PI, 0.2);
    EXPECT_NEAR(fov["vfov_deg"].get<double>(), 2 * std::atan(480.0 / 802.0) * 180 / M_PI, 0.2);

    // A fitted distortion that folds before the image's edge (k1 = -0.6: the
    // radius r (1 + k1 r^2) turns at r = 0.745, the edge is at 0.8) covers
    // the field up to the fold, not nothing.
    calib::Calibration folded = twoCameras("pinhole-radtan8");
    Eigen::VectorXd increment = Eigen::VectorXd::Zero(folded.intrinsics[1].getParam().size());
    // Parameters 0 to 3 are the focal lengths and the principal point; 4 is k1.
    increment(4) = -0.6;
    folded.intrinsics[1].addIncrement(increment);
    Eigen::Vector4d ray;
    // Makes sure the case is the intended one: at the fold the distorted radius is 0.745 (1 - 0.6
    // * 0.555), about 0.497, so no ray reaches the left edge at 0.8.
    ASSERT_FALSE(folded.intrinsics[1].unproject(Eigen::Vector2d(0, 240), ray));
    const double hfov = tervalo::calibration::cameraFieldOfView(folded, 1)["hfov_deg"].get<double>();
    // The fold at r = 0.745 lies 36.7 degrees off the axis, about 73.4 for both sides. That fits
    // between these bounds, while a zero result or the undistorted 77.3 does not.
    EXPECT_GT(hfov, 60.0);
    EXPECT_LT(hfov, 2 * std::atan(640.0 / 800.0) * 180 / M_PI);
}

} // namespace
