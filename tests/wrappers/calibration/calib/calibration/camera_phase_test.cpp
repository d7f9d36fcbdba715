/*
 * Runs the camera-only calibration phase on corner detections computed from known cameras and
 * poses, with no images involved. syntheticState projects the grid through a rig from 30 views,
 * adds pixel noise and stores the detections in a state; runCameraPhase then goes from initial
 * intrinsics through poses and extrinsics to the optimisation. The tests compare the outcome with
 * the rig, follow the cache files from one state to the next, and check the message of each
 * failing step. One test drives the optimiser directly to see when a step is accepted or rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "calib/calibration/cam_calib_state.hpp"
#include "calib/calibration/corner_cache.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"

namespace {

using calib::CameraVariant;
using calib::lie::SE3;
using calib::lie::SO3;

constexpr int CAMERA_PHASE_WIDTH = 640;
constexpr int CAMERA_PHASE_HEIGHT = 480;
constexpr double TAG = 0.08;
// Half the width of the grid: six tags of 0.08 m and five gaps of 0.024 m make 0.6 m, so the
// middle is at 0.3 m. The subtraction takes off the gap after the last tag.
constexpr double CENTRE = (6 * TAG * 1.3 - 0.3 * TAG) / 2;
// The tag size is written out again here and has to stay equal to TAG, or the views would no
// longer be centred on the grid.
const char *GRID = "{\"kind\": \"aprilgrid\", \"tagCols\": 6, \"tagRows\": 6, \"tagSize\": 0.08, "
                   "\"tagSpacing\": 0.3}";

// Frame times and sizes only: the detections are made directly.
class SyntheticDataset : public calib::VioDataset {
public:
    SyntheticDataset(std::size_t frames, std::size_t cameras) : cameras_(cameras) {
        // Frame i is at i * 0.1 s, starting at 0. Tests below rely on this when they choose frames
        // by time.
        for (std::size_t i = 0; i < frames; ++i) keys_.push_back(std::int64_t(i) * 100'000'000);
    }
    std::size_t camera_count() const override { return cameras_; }
    bool has_imu() const override { return false; }
    // All cameras share one list of times, so the cameras of a rig see each frame at the same
    // moment.
    const std::vector<std::int64_t> &camera_timestamps(int) const override { return keys_; }
    const std::vector<std::int64_t> &frame_timestamps() const override { return keys_; }
    const std::vector<std::int64_t> &frame_source_timestamps() const override { return keys_; }
    const std::vector<calib::ImuSample> &accel_samples() const override { return imu_; }
    const std::vector<calib::ImuSample> &gyro_samples() const override { return imu_; }
    const std::vector<std::int64_t> &ground_truth_timestamps() const override { return keys_; }
    const std::vector<calib::lie::SE3> &ground_truth_poses() const override { return poses_; }
    std::int64_t reserved() const override { return 0; }
    std::vector<calib::ImageData> image_data(std::int64_t) override { return {}; }
    void resolution(int &width, int &height) const override {
        width = CAMERA_PHASE_WIDTH;
        height = CAMERA_PHASE_HEIGHT;
    }
    const calib::Calibration *base_calibration() const override { return nullptr; }

    // Public because syntheticState needs the time of frame f as the key of its detections.
    std::vector<std::int64_t> keys_;

private:
    std::size_t cameras_;
    std::vector<calib::ImuSample> imu_;
    std::vector<calib::lie::SE3> poses_;
};

// 30 views around the grid: distances 0.5 to 0.9 m, tilts up to 0.5 rad, rolls.
std::vector<SE3> views() {
    std::vector<SE3> result;
    for (int i = 0; i < 30; ++i) {
        // Moves the aim point on a circle of 8 cm around the middle of the grid.
        const double a = 0.7 * i;
        // Distance repeats every five views, so i = 3 gives 0.5 + 0.4 * 3 / 4 = 0.8 m, while the
        // angles follow other periods. Tilted views are needed because views straight at a flat
        // target cannot tell focal length from distance.
        result.push_back(test::viewOfTarget(CENTRE + 0.08 * std::cos(a), CENTRE + 0.08 * std::sin(a),
                                            0.5 + 0.4 * (i % 5) / 4.0, 0.5 * std::sin(1.3 * i),
                                            0.5 * std::cos(0.9 * i), 0.3 * std::sin(0.5 * i)));
    }
    return result;
}

// Both lists are indexed by camera and must have the same length. Entry 0 of the transforms is the
// identity, since camera 0 is the reference.
struct Rig {
    std::vector<CameraVariant> cameras;
    // Camera i to camera 0.
    std::vector<SE3> T_c0_c;
};

// A state whose detections are the rig's projections of the grid, with
// Gaussian pixel noise.
std::unique_ptr<calib::CamCalibState> syntheticState(const Rig &rig, const std::string &camModel,
                                                     double noise, std::string cacheFolder = "") {
    tervalo::calibration::Args args;
    args.pattern_definition = GRID;
    // One model name serves all cameras of the rig; a comma-separated list must have one name per
    // camera.
    args.cam_model = camModel;
    args.cache_folder = std::move(cacheFolder);
    auto state = std::make_unique<calib::CamCalibState>(args);
    const std::vector<SE3> poses = views();
    auto dataset = std::make_shared<SyntheticDataset>(poses.size(), rig.cameras.size());
    state->setDataset(dataset);
    // The same seed on every call, so two states built with equal arguments get the same
    // detections. The cache test depends on that.
    std::mt19937 random(7);
    std::normal_distribution<double> pixelNoise(0.0, noise);
    for (std::size_t f = 0; f < poses.size(); ++f) {
        for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
            // The view is camera 0 to target; with camera c to camera 0 on its right it becomes
            // camera c to target.
            calib::CornerDetection detection = test::syntheticDetection(
                rig.cameras[c], poses[f] * rig.T_c0_c[c], state->pattern->corner_points, CAMERA_PHASE_WIDTH, CAMERA_PHASE_HEIGHT);
            for (Eigen::Vector2d &corner : detection.corners) {
                corner += Eigen::Vector2d(pixelNoise(random), pixelNoise(random));
            }
            // A camera that sees no corner in a frame gets no entry at all, not an empty
            // detection.
            if (!detection.corners.empty()) {
                state->detected_corners[{dataset->keys_[f], c}] = detection;
            }
        }
    }
    return state;
}

// The order matters: each step works on what the earlier ones left in the state. The pose step is
// handed the calibration that holds the initial intrinsics, and the optimiser is set up from the
// poses and extrinsics.
void runCameraPhase(calib::CamCalibState &state) {
    state.initCamIntrinsics();
    state.initCamPoses(state.poses_opt->calib);
    state.initCamExtrinsics();
    state.initOptimization();
    calib::CameraOptimizeOptions options;
    for (std::size_t i = 1; i <= 70; ++i) {
        // True means there is nothing more to gain. The limit of 70 steps ends a slow run without
        // an error, and the accuracy checks then decide.
        if (state.optimize(options, false, "")) break;
    }
}

TEST(CalibCameraPhase, OneCameraRecoversItsFocalLengths) {
    Eigen::Matrix<double, 8, 1> kb4;
    // Focal lengths, image centre and four distortion coefficients. The two focal lengths differ
    // so that a mix-up shows: taking 302 for 300 is off by 0.0067, more than the 0.002 allowed.
    kb4 << 300, 302, 322, 238, 0.03, -0.01, 0.002, 0.0;
    const Rig rig{{CameraVariant(calib::KannalaBrandtCamera4(kb4))}, {SE3()}};
    auto state = syntheticState(rig, "kb4", 0.3);
    testing::internal::CaptureStdout();
    runCameraPhase(*state);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("Estimating initial extrinsics.\n"), std::string::npos);
    EXPECT_NE(output.find("\nInitialized optimization.\n"), std::string::npos);
    EXPECT_NE(output.find("\rMean reprojection error: "), std::string::npos);

    const Eigen::VectorXd estimate = state->poses_opt->calib->intrinsics[0].getParam();
    EXPECT_NEAR(estimate[0] / 300.0, 1.0, 0.002);
    EXPECT_NEAR(estimate[1] / 302.0, 1.0, 0.002);
    EXPECT_NEAR(estimate[2], 322.0, 1.0);
    EXPECT_NEAR(estimate[3], 238.0, 1.0);
    // The size is not part of the detections; it comes from the dataset's resolution().
    EXPECT_EQ(state->poses_opt->calib->image_sizes[0], Eigen::Vector2i(CAMERA_PHASE_WIDTH, CAMERA_PHASE_HEIGHT));
    // Every frame has a projection of every target corner.
    EXPECT_EQ(state->pattern_projections.size(), 30u);
    EXPECT_EQ(state->pattern_projections.begin()->second.points.size(),
              state->pattern->corner_points.size());
}

TEST(CalibCameraPhase, TwoCameraRigRecoversItsExtrinsics) {
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(420, 425, 318, 243)));
    const SE3 T_c0_c1(SO3::exp(Eigen::Vector3d(0.01, 0.04, -0.02)), Eigen::Vector3d(0.08, 0.005, -0.01));
    const Rig rig{{pinhole, pinhole}, {SE3(), T_c0_c1}};
    auto state = syntheticState(rig, "pinhole", 0.3);
    testing::internal::CaptureStdout();
    runCameraPhase(*state);
    const std::string output = testing::internal::GetCapturedStdout();
    // Without lens distortion the straight-line guess fails and homographies
    // serve, silently: there is nothing for the user to do about it.
    EXPECT_EQ(output.find("pinhole model"), std::string::npos);

    const SE3 &estimate = state->poses_opt->calib->T_i_c[1];
    // Camera 0 must remain the origin. Only then can the estimate for camera 1 be compared
    // directly with the true transform between the two cameras.
    EXPECT_TRUE(state->poses_opt->calib->T_i_c[0].isApprox(SE3(), 1e-12));
    // One millimetre, against a distance of about 8 cm between the cameras.
    EXPECT_LT((estimate.translation() - T_c0_c1.translation()).norm(), 0.001);
    EXPECT_LT((estimate.so3().inverse() * T_c0_c1.so3()).log().norm() * 180.0 / M_PI, 0.1);
}

TEST(CalibCameraPhase, CacheFilesAndMessages) {
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(420, 425, 318, 243)));
    const Rig rig{{pinhole}, {SE3()}};
    test::TemporaryDirectory folder;
    const std::string cacheFolder = folder.path().string();
    auto state = syntheticState(rig, "pinhole", 0.1, cacheFolder);
    EXPECT_EQ(state->result_folder, cacheFolder + "/");
    // An image with too few corners gets no initial pose, which is then removed.
    calib::CornerDetection few;
    for (int id = 0; id < 5; ++id) few.add(Eigen::Vector2d(100 + 10 * id, 100), id, 3.0);
    // Overwrites the full detection of the first frame, at time 0, with five corners on one image
    // row. That is the single pose out of 30 that gets removed.
    state->detected_corners[{0, 0}] = few;
    // Run before the capture starts, so that its output does not mix with the text compared below.
    state->initCamIntrinsics();
    testing::internal::CaptureStdout();
    state->initCamPoses(state->poses_opt->calib);
    std::string output = testing::internal::GetCapturedStdout();
    const std::string posePath = cacheFolder + "/" + calib::POSE_CACHE_FILE;
    EXPECT_EQ(output, "Removed 1/30 invalid poses.\nSaved initial camera poses to: " + posePath + "\n");
    // Layout: count, then per pose 88 bytes and 16 per reprojected corner.
    std::size_t expectedSize = 8;
    // The size of a pose depends on its corners: one with all 144 corners of the grid takes 88 +
    // 16 * 144 = 2392 bytes. The eight bytes to start with are the count.
    for (const auto &entry : state->initial_poses) expectedSize += 88 + 16 * entry.second.reprojections.size();
    EXPECT_EQ(state->initial_poses.size(), 29u);
    EXPECT_EQ(std::filesystem::file_size(posePath), expectedSize);

    // A second state loads the poses instead of computing them.
    auto second = syntheticState(rig, "pinhole", 0.1, cacheFolder);
    second->initCamIntrinsics();
    testing::internal::CaptureStdout();
    second->initCamPoses(second->poses_opt->calib);
    output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "Loaded initial poses from:    " + posePath + "\n");
    // This state has the full detection of the first frame again, so 29 poses instead of 30 also
    // points to the file as their source.
    EXPECT_EQ(second->initial_poses.size(), 29u);

    // A corner cache of two empty maps (16 bytes) loads as no corners: the run aborts.
    const std::string cornerPath = cacheFolder + "/" + calib::CORNER_CACHE_FILE;
    calib::writeCornerCache(cornerPath, {}, {});
    EXPECT_EQ(std::filesystem::file_size(cornerPath), 16u);
    testing::internal::CaptureStdout();
    // A cache that loads is taken as the result even when it is empty; the zero returned is how
    // the caller learns that there are no corners.
    EXPECT_EQ(second->detectCorners(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded detected corners from: " + cornerPath + "\n");
}

TEST(CalibCameraPhase, FailuresStopWithTheirMessages) {
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(420, 425, 318, 243)));
    {
        // Camera 1 never sees the target.
        auto state = syntheticState(Rig{{pinhole, pinhole}, {SE3(), SE3()}}, "pinhole", 0.1);
        for (auto it = state->detected_corners.begin(); it != state->detected_corners.end();) {
            // erase() makes the iterator invalid and returns the next one, so the loop moves on
            // either through that or through std::next, not in its header.
            it = it->first.camera_index == 1 ? state->detected_corners.erase(it) : std::next(it);
        }
        testing::internal::CaptureStdout();
        // Cameras are counted from 0, so #1 is the second one.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { state->initCamIntrinsics(); }),
                  "Tervalo No corners detected in camera #1, cannot initialize.");
        testing::internal::GetCapturedStdout();
    }
    {
        // No frame has a pose with enough inliers.
        auto state = syntheticState(Rig{{pinhole}, {SE3()}}, "pinhole", 0.1);
        // The grid has only 144 corners, so no pose can have this many inliers. The pose and
        // extrinsics steps still run through, and the error comes only when the optimiser is set
        // up.
        state->min_pose_inliers = 100000;
        testing::internal::CaptureStdout();
        state->initCamIntrinsics();
        state->initCamPoses(state->poses_opt->calib);
        state->initCamExtrinsics();
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { state->initOptimization(); }),
                  "Tervalo Initializing optimization failed: Only invalid frames.");
        testing::internal::GetCapturedStdout();
    }
    {
        // Two model names for one camera are refused in the first step, before any fitting.
        auto state = syntheticState(Rig{{pinhole}, {SE3()}}, "pinhole,ds", 0.1);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { state->initCamIntrinsics(); }),
                  "Tervalo Number of cameras 1 does not match number of camera types 2.");
    }
}

// Optimiser rules that the runs above do not reach.
TEST(CalibCameraPhase, DampingRules) {
    calib::PosesOptimization opt;
    opt.resetCalib(1, {"pinhole"});
    opt.calib->intrinsics[0].initFromPinhole(Eigen::Vector4d(400, 400, 320, 240));
    // The layout has to be computed and linked again whenever poses or observations change, as is
    // done below after the frame is added.
    opt.computeOffsets();
    opt.linkCommonData();
    double error = 1, reprojection = 1;
    // Starts at 1 so that the zero checked below must have been written by the call.
    int points = 1;
    // No observations: a zero step (0/0 quality) is accepted; lambda shrinks by 3.
    EXPECT_FALSE(opt.optimizeStep(true, true, 4.0, 1e-8, error, points, reprojection, false));
    // One accepted step has divided the damping by 3, starting from 1e-6.
    EXPECT_DOUBLE_EQ(opt.lambda, 1e-6 / 3.0);
    EXPECT_EQ(points, 0);
    EXPECT_EQ(opt.rejected_steps, 0u);

    // A non-finite system (here a NaN observation) is never applied: every try
    // is rejected and the state stays as it was.
    opt.calib_corner_pos_3d = {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(0.1, 0, 0, 1)};
    // One metre in front of the target, the first point falls exactly on the centre (320, 240).
    // The second would fall at 320 + 400 * 0.1 = 360, but its observed x is NaN, which spoils the
    // whole system.
    opt.frame_poses[0] = SE3(SO3(), Eigen::Vector3d(0, 0, -1));
    calib::FrameCorners frame;
    frame.cam_id = 0;
    frame.corners = {Eigen::Vector2d(320, 240), Eigen::Vector2d(std::nan(""), 240)};
    frame.corner_ids = {0, 1};
    opt.frame_corners = {frame};
    opt.computeOffsets();
    opt.linkCommonData();
    // A copy, not a pointer, so that the parameters can be compared after the call has worked on
    // the original.
    const calib::Calibration before = *opt.calib;
    EXPECT_TRUE(opt.optimizeStep(true, true, 4.0, 1e-8, error, points, reprojection, false));
    // All ten tries belong to this one call, as the counter was still 0 after the first. The call
    // then returns true, which ends a loop of steps.
    EXPECT_EQ(opt.rejected_steps, 10u);
    // A tolerance of 0 asks for the identical pose, not one that was moved and moved back
    // approximately.
    EXPECT_TRUE(opt.frame_poses[0].isApprox(SE3(SO3(), Eigen::Vector3d(0, 0, -1)), 0.0));
    EXPECT_EQ(opt.calib->intrinsics[0].getParam(), before.intrinsics[0].getParam());
}

TEST(CalibCameraPhase, TargetSeenInFewFramesIsNotOnlyInvalidFrames) {
    // Frames without the target count as invalid; with the target in 12 of
    // 30 frames the run still has 12 valid images to optimise.
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(420, 425, 318, 243)));
    auto state = syntheticState(Rig{{pinhole}, {SE3()}}, "pinhole", 0.1);
    for (auto it = state->detected_corners.begin(); it != state->detected_corners.end();) {
        // Frames are 0.1 s apart, so those numbered 0 to 11 stay, the last at 1.1 s, and the one
        // at exactly 1.2 s is already erased.
        it = it->first.frame_time >= 1'200'000'000 ? state->detected_corners.erase(it) : std::next(it);
    }
    // Stops the test here if the count is wrong, since the check on the optimiser's frames below
    // rests on these 12.
    ASSERT_EQ(state->detected_corners.size(), 12u);
    testing::internal::CaptureStdout();
    runCameraPhase(*state);
    testing::internal::GetCapturedStdout();
    // The optimiser holds just the frames with the target; the 18 others are left out without
    // stopping the run.
    EXPECT_EQ(state->poses_opt->frame_corners.size(), 12u);
    EXPECT_NEAR(state->poses_opt->calib->intrinsics[0].getParam()[0], 420.0, 1.0);
}

} // namespace
