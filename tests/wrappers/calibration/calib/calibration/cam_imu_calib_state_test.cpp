/*
 * Runs the camera-IMU calibration phase on a simulated recording whose true answers are known. A
 * smooth camera path gives both the IMU samples and the corner detections, with noise, biases and
 * a clock offset added, and a state is filled as the camera phase would leave it. The first test
 * takes that state through initial extrinsics, optimiser setup and repeated optimisation steps,
 * then compares the result with the truth. The second removes or limits inputs before the state is
 * built and checks the error of the step that needs them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "calib/calibration.hpp"
#include "calib/calibration/cam_imu_calib_state.hpp"
#include "calib/optimization/spline_optimization.hpp"
#include "tervalo/calibration/argument_checks.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/wrappers/calibration/aprilgrid_recording.hpp"

namespace {

using calib::lie::SE3;
using calib::lie::SO3;

// What the camera-IMU phase reads of a dataset, held in memory.
class MemoryDataset : public calib::VioDataset {
public:
    std::size_t camera_count() const override { return 1; }
    bool has_imu() const override { return true; }
    // With a single camera, the camera, frame and source times are the same list, so one vector
    // serves all three getters.
    const std::vector<std::int64_t> &camera_timestamps(int) const override { return frames; }
    const std::vector<std::int64_t> &frame_timestamps() const override { return frames; }
    const std::vector<std::int64_t> &frame_source_timestamps() const override { return frames; }
    const std::vector<calib::ImuSample> &accel_samples() const override { return accel; }
    const std::vector<calib::ImuSample> &gyro_samples() const override { return gyro; }
    const std::vector<std::int64_t> &ground_truth_timestamps() const override { return mocapTimes; }
    const std::vector<SE3> &ground_truth_poses() const override { return mocapPoses; }
    std::int64_t reserved() const override { return 0; }
    // No images are needed, because the tests put the corner detections straight into the state.
    std::vector<calib::ImageData> image_data(std::int64_t) override { return {}; }
    void resolution(int &width, int &height) const override {
        width = 640;
        height = 480;
    }
    const calib::Calibration *base_calibration() const override { return nullptr; }

    // Public so that the scenario can fill these lists and a test can shorten them, for example by
    // clearing gyro to imitate a recording without gyroscope data.
    std::vector<std::int64_t> frames;
    std::vector<calib::ImuSample> accel, gyro;
    std::vector<std::int64_t> mocapTimes;
    std::vector<SE3> mocapPoses;
};

// A hand-held sweep in front of a 7x6 target: the camera 0.55-0.85 m away,
// turning up to about 17 degrees about every axis.
SE3 cameraInTarget(double t) {
    // Each axis has its own frequency, so the motions do not run in step. Turning about several
    // axes is what makes the lever arm and rotation between camera and IMU observable.
    const double tau = 2.0 * M_PI;
    // The target spans 0.36 by 0.30 m, so the path swings around its middle at (0.18, 0.15).
    // Negative z puts the camera in front of the plane z = 0, looking along +z.
    const Eigen::Vector3d position(0.18 + 0.15 * std::sin(tau * 0.23 * t),
                                   0.15 + 0.12 * std::sin(tau * 0.31 * t + 1.0),
                                   -0.7 + 0.15 * std::sin(tau * 0.17 * t + 2.0));
    const Eigen::Vector3d angles(0.25 * std::sin(tau * 0.41 * t), 0.25 * std::sin(tau * 0.35 * t + 0.5),
                                 0.3 * std::sin(tau * 0.27 * t + 1.0));
    return SE3(SO3::exp(angles), position);
}

// Holds the true values, the simulated measurements made from them and the inputs handed to the
// phase. Everything is generated in the constructor; state() then copies the detections and poses
// out, so a test must alter those maps before it calls state().
struct Scenario {
    // The truth.
    SE3 T_i_c = SE3(SO3::exp(Eigen::Vector3d(0.3, -0.2, 1.2)), Eigen::Vector3d(0.04, -0.015, 0.02));
    // In target coordinates and added to the acceleration below, so it is what an accelerometer at
    // rest reads. Its length is 9.81.
    Eigen::Vector3d gravity = 9.81 * Eigen::Vector3d(0.1, -0.98, 0.15).normalized();
    Eigen::Vector3d accelBias = Eigen::Vector3d(0.05, -0.03, 0.08);
    Eigen::Vector3d gyroBias = Eigen::Vector3d(0.004, -0.002, 0.003);
    // Time to add to a frame's stamp to get the moment it was taken, on the IMU's clock.
    std::int64_t timeOffsetNs = 5'000'000;

    std::shared_ptr<MemoryDataset> datasetPtr = std::make_shared<MemoryDataset>();
    // Members are initialised in the order they are declared, so this reference has to stay below
    // datasetPtr.
    MemoryDataset &dataset = *datasetPtr;
    std::vector<Eigen::Vector4d> corners;
    calib::CornerMap detections;
    calib::InitialPoseMap poses;
    // What the camera phase hands over: the intrinsics and T_i_c = I.
    calib::Calibration cameraCalibration;

    // Going from IMU to camera and then from camera to target gives IMU to target; T_i_c maps
    // camera to IMU, hence the inverse.
    SE3 imuInTarget(double t) const { return cameraInTarget(t) * T_i_c.inverse(); }

    // A fixed seed makes a run repeatable. All noise comes from one generator, IMU samples first
    // and frames after, so a change in the duration also changes the noise on the corners.
    Scenario(double seconds, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> normal;
        cameraCalibration.intrinsics.resize(1);
        cameraCalibration.intrinsics[0].fromName("pinhole");
        cameraCalibration.intrinsics[0].initFromPinhole(Eigen::Vector4d(450, 450, 319.5, 239.5));
        cameraCalibration.T_i_c = {SE3()};
        for (int i = 0; i < 7; ++i) {
            // The position in this list is the corner id, 6 * i + j: i = 1, j = 2 gives id 8 at
            // (0.06, 0.12). The fourth coordinate is the homogeneous 1.
            for (int j = 0; j < 6; ++j) {
                corners.emplace_back(0.06 * i, 0.06 * j, 0.0, 1.0);
            }
        }

        // IMU at 200 Hz with white noise; derivatives by central differences.
        for (std::int64_t t_ns = 0; t_ns <= std::int64_t(seconds * 1e9); t_ns += 5'000'000) {
            const double t = double(t_ns) * 1e-9;
            const SE3 pose = imuInTarget(t);
            const test::PathMotion motion =
                test::pathMotion([this](double time) { return imuInTarget(time); }, t);
            const Eigen::Vector3d &acceleration = motion.acceleration;
            const Eigen::Vector3d &omega = motion.bodyRate;
            const Eigen::Vector3d accelNoise(normal(rng), normal(rng), normal(rng));
            const Eigen::Vector3d gyroNoise(normal(rng), normal(rng), normal(rng));
            // Motion and gravity are in target coordinates and have to be turned into the IMU
            // frame. The bias belongs to the sensor axes, so it is added after the rotation.
            dataset.accel.push_back({t_ns, pose.so3().inverse() * (acceleration + gravity) + accelBias +
                                               0.02 * accelNoise});
            // The rate from pathMotion is already in the IMU frame and needs no rotation.
            dataset.gyro.push_back({t_ns, omega + gyroBias + 0.002 * gyroNoise});
        }

        // Frames at 20 Hz, stamped 5 ms before they were taken; corners with
        // 0.2 px noise, target poses as a camera phase would leave them.
        for (std::int64_t stamp = 100'000'000; stamp + 100'000'000 <= std::int64_t(seconds * 1e9);
             stamp += 50'000'000) {
            // The frame stamped 0.100 s shows the pose at 0.105 s. Leaving 0.1 s free at both ends
            // of the recording keeps the shifted times inside the IMU data.
            const double t = double(stamp + timeOffsetNs) * 1e-9;
            const SE3 T_p_c = cameraInTarget(t);
            const Eigen::Matrix4d T_c_p = T_p_c.inverse().matrix();
            calib::CornerDetection detection;
            for (int id = 0; id < int(corners.size()); ++id) {
                Eigen::Vector2d pixel;
                // Visibility is decided on the exact projection; the noise is added afterwards, so
                // it does not change which corners are seen.
                if (cameraCalibration.intrinsics[0].project(T_c_p * corners[id], pixel) &&
                    pixel.x() > 0 && pixel.y() > 0 && pixel.x() < 639 && pixel.y() < 479) {
                    detection.add(pixel + 0.2 * Eigen::Vector2d(normal(rng), normal(rng)), id, 3.0);
                }
            }
            dataset.frames.push_back(stamp);
            const calib::FrameCameraKey key{stamp, 0};
            calib::InitialTargetPose initial;
            // Multiplying on the right disturbs the pose in the camera's own frame, by about 2
            // mrad and 2 mm per axis, so the optimiser does not start from the exact path.
            initial.camera_to_target =
                T_p_c * SE3(SO3::exp(2e-3 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng))),
                            2e-3 * Eigen::Vector3d(normal(rng), normal(rng), normal(rng)));
            // Every detected corner fits the pose up to noise, so all of them count as inliers.
            initial.inlier_count = detection.corners.size();
            poses[key] = initial;
            detections[key] = detection;
        }
    }

    // A state as the camera phase leaves it.
    std::unique_ptr<calib::CamImuCalibState> state(tervalo::calibration::Args args = {}) const {
        // The constructor needs a valid definition, but its 24 corners are replaced below by the
        // scenario's 42. The ids in the detections index that replaced list.
        args.pattern_definition = tervalo::calibration::patternDefinitionJson("aprilgrid-3x2", 0.05f);
        auto result = std::make_unique<calib::CamImuCalibState>(args);
        result->setDataset(datasetPtr);
        result->pattern->corner_points = corners;
        result->detected_corners = detections;
        result->initial_poses = poses;
        return result;
    }
};

// Angle of the rotation that takes a to b, whatever its axis; equal rotations give 0.
double rotationErrorDegrees(const SE3 &a, const SE3 &b) {
    return (a.so3().inverse() * b.so3()).log().norm() * 180.0 / M_PI;
}

TEST(CalibImuPhase, RecoversExtrinsicsBiasesGravityAndTimeOffset) {
    const Scenario scenario(20.0, 1);
    const auto state = scenario.state();
    calib::CamImuCalibState &phase = *state;
    testing::internal::CaptureStdout();
    phase.initFromCameraCalibration(scenario.cameraCalibration);
    phase.initCamImuExtrinsics(false);
    // The angular-velocity alignment alone gets the rotation close.
    EXPECT_LT(rotationErrorDegrees(phase.calib_opt->calib->T_i_c[0], scenario.T_i_c), 2.0);
    phase.initOptimization();
    calib::CamImuOptimizeOptions options;
    // The frames are stamped 5 ms early, so the offset must be among the estimated values for the
    // check on it below.
    options.opt_cam_time_offset = true;
    bool converged = false;
    // Stops at the first step that reports convergence and after 50 steps at the latest.
    for (int i = 1; i <= 50 && !converged; ++i) {
        converged = phase.optimize(options, false, "Iteration " + std::to_string(i) + "/50. ");
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Initialized optimization. IMU frequency: 200Hz\n"), std::string::npos);
    EXPECT_NE(printed.find("\rIteration 1/50. Mean reprojection error: "), std::string::npos);

    const calib::Calibration &result = *phase.calib_opt->calib;
    // Far tighter than the 2 degrees allowed after the first alignment, so the optimisation itself
    // has to improve the rotation.
    EXPECT_LT(rotationErrorDegrees(result.T_i_c[0], scenario.T_i_c), 0.1);
    EXPECT_LT((result.T_i_c[0].translation() - scenario.T_i_c.translation()).norm(), 0.005);
    // In nanoseconds: the 5 ms offset has to be found to within 0.5 ms.
    EXPECT_NEAR(double(result.camera_time_offset_ns), double(scenario.timeOffsetNs), 0.5e6);
    EXPECT_LT((result.accel_bias_block.bias() - scenario.accelBias).norm(), 0.02);
    EXPECT_LT((result.gyro_bias_block.bias() - scenario.gyroBias).norm(), 5e-4);
    EXPECT_LT((phase.calib_opt->gravity - scenario.gravity).norm(), 0.03);
    EXPECT_NEAR(result.imu_rate, 200.0, 1e-9);
    // Noise-level residuals, and the projections follow the trajectory.
    EXPECT_LT(phase.calib_opt->prev_mean_reprojection_error, 0.4);
    // The 20 s scenario has 397 frames, stamped from 0.1 to 19.9 s in steps of 0.05 s, and 396 of
    // them get projections.
    EXPECT_EQ(phase.pattern_projections.size(), scenario.dataset.frames.size() - 1);
    EXPECT_EQ(phase.pattern_projections.begin()->second.points.size(), scenario.corners.size());

    // The verbose status block.
    testing::internal::CaptureStdout();
    phase.optimize(options, true, "");
    const std::string block = testing::internal::GetCapturedStdout();
    // The exact 450, 450, 319.5 and 239.5 hold only while this phase leaves the intrinsics as
    // given. Eigen pads a column to its widest entry, hence the two spaces before 450.
    for (const char *line : {"[LINEARIZE] Error: ", "\n==================================\nIntrinsics camera0: \n  450\n  450\n319.5\n239.5\nIMU-to-camera0:\n",
                             "\nIMU-camera time offset (s): 0.00", "\nAccelerometer bias additive: [",
                             "\nGravity: [", "], norm: 9.8", " mean reprojection ", "==================================\n\n"}) {
        EXPECT_NE(block.find(line), std::string::npos) << line << "\n" << block;
    }
}

TEST(CalibImuPhase, MissingInputsStopThePhaseWithAnError) {
    {
        Scenario scenario(2.0, 2);
        // Has to happen before the state is used: the extrinsics step aligns angular velocities
        // and cannot work without gyroscope samples.
        scenario.dataset.gyro.clear();
        const auto state = scenario.state();
        calib::CamImuCalibState &phase = *state;
        phase.initFromCameraCalibration(scenario.cameraCalibration);
        EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { phase.initCamImuExtrinsics(false); }),
                  "Tervalo No IMU data found. Use `--visual_only`.");
    }
    {
        Scenario scenario(2.0, 3);
        scenario.poses.clear();
        const auto state = scenario.state();
        calib::CamImuCalibState &phase = *state;
        phase.initFromCameraCalibration(scenario.cameraCalibration);
        EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { phase.initCamImuExtrinsics(false); }),
                  "Tervalo Failed to compute cam-IMU correction.");
        // The same state is used again after the failed step, which shows that the optimiser setup
        // checks for poses by itself.
        EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { phase.initOptimization(); }),
                  "Tervalo No image with corners has a target pose; cannot initialize.");
    }
    {
        Scenario scenario(2.0, 4);
        // Empties each detection but keeps its key, so the map still has entries. The error has to
        // depend on the corners, not on the size of the map.
        for (auto &[key, detection] : scenario.detections) detection.clear();
        const auto state = scenario.state();
        calib::CamImuCalibState &phase = *state;
        phase.initFromCameraCalibration(scenario.cameraCalibration);
        EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { phase.initOptimization(); }), "Tervalo No corners found, cannot initialize.");
    }
    {
        // Corners in every image, but fewer than the minimum.
        Scenario scenario(2.0, 5);
        tervalo::calibration::Args args;
        // The target has 42 corners, so no image can reach 100.
        args.min_corners_imu_phase = 100;
        const auto state = scenario.state(args);
        calib::CamImuCalibState &phase = *state;
        phase.initFromCameraCalibration(scenario.cameraCalibration);
        EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { phase.initOptimization(); }),
                  "Tervalo No image has at least 100 corners; cannot initialize.");
    }
    {
        // Three gyroscope samples: the rate comes from the two intervals there are.
        Scenario scenario(2.0, 7);
        // The remaining samples are at 0, 5 and 10 ms, two intervals of 5 ms, which give 200 Hz.
        scenario.dataset.gyro.resize(3);
        const auto state = scenario.state();
        calib::CamImuCalibState &phase = *state;
        phase.initFromCameraCalibration(scenario.cameraCalibration);
        testing::internal::CaptureStdout();
        // Works without the extrinsics step before it; T_i_c is then still the identity from the
        // camera calibration.
        phase.initOptimization();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized optimization. IMU frequency: 200Hz\n");
        EXPECT_NEAR(phase.calib_opt->calib->imu_rate, 200.0, 1e-9);
    }
    // Without an optimiser there is nothing to do.
    Scenario scenario(1.0, 6);
    // The result is true, the same as for convergence, so a loop like the one in the first test
    // would end at once.
    EXPECT_TRUE(scenario.state()->optimize(calib::CamImuOptimizeOptions{}, false, ""));
}

} // namespace
