/*
 * Checks the starting values of a camera calibration against synthetic detections whose cameras
 * and poses are known. Target corners are projected through a chosen camera at a chosen pose, and
 * the estimators must recover that pose or those intrinsics from the pixels. Intrinsics are tried
 * in two ways, from the bent lines of a single image and from homographies over several. The
 * estimators are also given input they cannot answer, and the tests then look at what the outputs
 * hold. One grid and one list of views are shared between the tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "calib/calibration.hpp"
#include "calib/calibration/initial_intrinsics.hpp"
#include "calib/calibration/initial_poses.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"

namespace {

using calib::CalibrationPattern;
using calib::CameraVariant;
using calib::CornerDetection;

constexpr int INITIAL_ESTIMATES_WIDTH = 640;
constexpr int INITIAL_ESTIMATES_HEIGHT = 480;
// The least number of corners, handed to the estimators that take such a limit. The first test
// below shows that eight corners stay without an estimate.
constexpr std::size_t MIN_COUNT = 9;

const CalibrationPattern &aprilGrid() {
    // Built on the first call and then shared by reference, so the definition is parsed once. The
    // 36 tags give 144 corner points.
    static const CalibrationPattern pattern(
        "{\"kind\": \"aprilgrid\", \"tagCols\": 6, \"tagRows\": 6, \"tagSize\": 0.04, \"tagSpacing\": 0.3}");
    return pattern;
}

constexpr double INITIAL_ESTIMATES_GRID_CENTRE = (6 * 0.04 * 1.3 - 0.3 * 0.04) / 2;

// Views of the grid from several directions and distances.
std::vector<calib::lie::SE3> estimateViews() {
    // Some tests take view 0 or 1 by index and others use all four, so a change of order or values
    // here reaches several tests.
    return {test::viewOfTarget(INITIAL_ESTIMATES_GRID_CENTRE, INITIAL_ESTIMATES_GRID_CENTRE, 0.5, 0.3, -0.2, 0.2),
            test::viewOfTarget(INITIAL_ESTIMATES_GRID_CENTRE, INITIAL_ESTIMATES_GRID_CENTRE, 0.4, -0.35, 0.1, -0.4),
            test::viewOfTarget(0.1, 0.12, 0.6, 0.1, 0.45, 1.0),
            test::viewOfTarget(0.2, 0.1, 0.45, -0.2, -0.4, 2.5)};
}

TEST(CalibInit, InitialPosesOnNoiseFreeDetections) {
    calib::Calibration calibration;
    // A camera's place in this list is the camera number in the detection keys: 0 is the pinhole
    // and 1 the fisheye model added below.
    calibration.intrinsics.emplace_back(calib::PinholeCamera(Eigen::Vector4d(500, 500, 320, 240)));
    Eigen::Matrix<double, 8, 1> kb4;
    kb4 << 380, 381, 322, 238, 0.05, -0.01, 0.002, -0.0005;
    calibration.intrinsics.emplace_back(calib::KannalaBrandtCamera4(kb4));

    const std::vector<calib::lie::SE3> poses = estimateViews();
    calib::CornerMap detections;
    for (std::size_t v = 0; v < poses.size(); ++v) {
        for (std::uint64_t c = 0; c < 2; ++c) {
            detections[{static_cast<std::int64_t>(v), c}] = test::syntheticDetection(
                calibration.intrinsics[c], poses[v], aprilGrid().corner_points, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT);
        }
    }
    // Eight corners are too few; a camera without intrinsics gets no estimate.
    CornerDetection eight = detections.at({0, 0});
    // The three lists run in parallel, one item per corner, so they have to be cut together.
    eight.corners.resize(8);
    eight.corner_ids.resize(8);
    eight.corner_radii.resize(8);
    detections[{100, 0}] = eight;
    detections[{100, 5}] = detections.at({0, 0});

    calib::InitialPoseMap initial;
    initial[{-5, 0}];
    calib::computeInitialPoses(calibration, aprilGrid(), detections, initial, MIN_COUNT);
    // Four views with two cameras make eight entries, and the two under frame 100 bring the total
    // to ten. A detection without an estimate thus still gets an entry, while the stale key -5 is
    // dropped.
    ASSERT_EQ(initial.size(), detections.size());
    EXPECT_EQ(initial.count({-5, 0}), 0u);
    for (std::size_t v = 0; v < poses.size(); ++v) {
        for (std::uint64_t c = 0; c < 2; ++c) {
            const calib::InitialTargetPose &pose = initial.at({static_cast<std::int64_t>(v), c});
            const std::size_t seen = detections.at({static_cast<std::int64_t>(v), c}).corners.size();
            ASSERT_GE(seen, MIN_COUNT);
            // The corners carry no noise, so each one agrees with the right pose and has to count
            // as an inlier.
            EXPECT_EQ(pose.inlier_count, seen) << v << " " << c;
            EXPECT_TRUE(pose.camera_to_target.isApprox(poses[v], 1e-6)) << v << " " << c;
            // Every target corner, seen or not.
            const std::vector<Eigen::Vector2d> expected =
                test::projectTargetPoints(calibration.intrinsics[c], poses[v], aprilGrid().corner_points);
            ASSERT_EQ(pose.reprojections.size(), aprilGrid().corner_points.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_LT((pose.reprojections[i] - expected[i]).norm(), 1e-4);
            }
        }
    }
    for (const calib::FrameCameraKey key : {calib::FrameCameraKey{100, 0}, calib::FrameCameraKey{100, 5}}) {
        const calib::InitialTargetPose &pose = initial.at(key);
        // An unanswered detection is recognised by zero inliers. Its pose is exactly the default
        // one, so a reader of the map must look at the count before using the pose.
        EXPECT_EQ(pose.inlier_count, 0u);
        EXPECT_TRUE(pose.camera_to_target.isApprox(calib::lie::SE3(), 0.0));
        EXPECT_TRUE(pose.reprojections.empty());
    }
}

TEST(CalibInit, PoseEstimateEdgeCases) {
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(500, 500, 320, 240)));
    const calib::lie::SE3 truth = estimateViews()[0];
    CornerDetection detection =
        test::syntheticDetection(pinhole, truth, aprilGrid().corner_points, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT);
    // A third of the corners moved far away: the inliers are the rest.
    std::size_t moved = 0;
    // Each third corner, starting with the first, moves by about 39 pixels. Two thirds stay clean,
    // so a sample of three is clean with probability 8/27, or about 0.3, and the chance that fifty
    // samples all fail is near 2e-8.
    for (std::size_t i = 0; i < detection.corners.size(); i += 3, ++moved) {
        detection.corners[i] += Eigen::Vector2d(25, -30);
    }
    // Fifty draws of three miss every clean sample with probability 0.7^50.
    calib::lie::SE3 pose;
    EXPECT_EQ(calib::estimateTargetPose(pinhole, detection, aprilGrid().corner_points, pose),
              detection.corners.size() - moved);
    EXPECT_TRUE(pose.isApprox(truth, 1e-6));

    // Pixels that no unprojection accepts give no estimate and leave the pose.
    const CameraVariant ucm(calib::UnifiedCamera((Eigen::Matrix<double, 5, 1>() << 100, 100, 320, 240, 0.9).finished()));
    CornerDetection outside;
    // Twelve corners are plenty, so the refusal comes from their position. Pixel (5000, 4000) lies
    // 46.8 and 37.6 focal lengths from the centre, a squared radius near 3600, while the unified
    // model with alpha 0.9 can unproject only up to 1 / (2 * 0.9 - 1) = 1.25.
    for (int i = 0; i < 12; ++i) outside.add(Eigen::Vector2d(5000 + i, 4000), i, 2.0);
    calib::lie::SE3 untouched(calib::lie::SO3::exp(Eigen::Vector3d(0.1, 0, 0)), Eigen::Vector3d(1, 2, 3));
    const calib::lie::SE3 before = untouched;
    EXPECT_EQ(calib::estimateTargetPose(ucm, outside, aprilGrid().corner_points, untouched), 0u);
    EXPECT_TRUE(untouched.isApprox(before, 0.0));

    // The start value of -1 shows that the sum is set to zero even when there is no corner to add.
    double sum = -1;
    EXPECT_EQ(calib::ucmPoseReprojectionError(Eigen::Matrix<double, 5, 1>::Ones(), CornerDetection(),
                                              aprilGrid().corner_points, truth, sum), 0u);
    EXPECT_EQ(sum, 0.0);
}

TEST(CalibInit, UcmReprojectionError) {
    Eigen::Matrix<double, 5, 1> intrinsics;
    intrinsics << 300, 310, 320, 240, 0.6;
    const CameraVariant ucm{calib::UnifiedCamera(intrinsics)};
    const calib::lie::SE3 pose = estimateViews()[1];
    CornerDetection detection = test::syntheticDetection(ucm, pose, aprilGrid().corner_points, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT);
    double sum = -1;
    EXPECT_EQ(calib::ucmPoseReprojectionError(intrinsics, detection, aprilGrid().corner_points, pose, sum),
              detection.corners.size());
    EXPECT_LT(sum, 1e-9);
    // The two shifts hit different corners and lie along one axis each, so the expected sum is 3 +
    // 4 = 7. The function adds distances: squared errors would give 25, and both shifts on one
    // corner would give 5.
    detection.corners[0].x() += 3;
    detection.corners[1].y() -= 4;
    calib::ucmPoseReprojectionError(intrinsics, detection, aprilGrid().corner_points, pose, sum);
    EXPECT_NEAR(sum, 7.0, 1e-9);
}

TEST(CalibInit, IntrinsicsFromLineFits) {
    // A wide lens whose straight lines bend (unified model, alpha 0.5 like the
    // fits), principal point at the image centre.
    Eigen::Matrix<double, 5, 1> truth;
    // With pixel centres at whole coordinates, the middle of 640 columns is 319.5 and that of 480
    // rows is 239.5.
    truth << 260, 260, INITIAL_ESTIMATES_WIDTH * 0.5 - 0.5, INITIAL_ESTIMATES_HEIGHT * 0.5 - 0.5, 0.5;
    const CameraVariant lens{calib::UnifiedCamera(truth)};
    // Close views, so that the grid's lines pass well away from the image centre.
    for (const calib::lie::SE3 &view :
         {test::viewOfTarget(INITIAL_ESTIMATES_GRID_CENTRE, INITIAL_ESTIMATES_GRID_CENTRE, 0.2, 0.2, -0.1, 0.3),
          test::viewOfTarget(0.05, 0.25, 0.18, -0.3, 0.2, -0.2), test::viewOfTarget(0.3, 0.0, 0.25, 0.1, 0.4, 1.4)}) {
        const CornerDetection detection =
            test::syntheticDetection(lens, view, aprilGrid().corner_points, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT);
        Eigen::Vector4d intrinsics = Eigen::Vector4d::Zero();
        ASSERT_TRUE(calib::initIntrinsicsForCamera(detection.corners, detection.corner_ids, aprilGrid(), INITIAL_ESTIMATES_WIDTH,
                                                   INITIAL_ESTIMATES_HEIGHT, intrinsics, MIN_COUNT));
        // The line fit yields one focal length for both axes, accepted within 26 pixels of 260.
        // The principal point is compared exactly because it has to be the image centre, not an
        // estimate.
        EXPECT_NEAR(intrinsics(0), truth(0), 0.1 * truth(0));
        EXPECT_EQ(intrinsics(0), intrinsics(1));
        EXPECT_EQ(intrinsics(2), 319.5);
        EXPECT_EQ(intrinsics(3), 239.5);
    }

    // Straight lines (a pinhole camera) give no candidate; no corners give none either.
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(500, 500, 319.5, 239.5)));
    const CornerDetection straight =
        test::syntheticDetection(pinhole, estimateViews()[0], aprilGrid().corner_points, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT);
    // Both refused calls get this same vector, and its four distinct values must come through
    // untouched.
    Eigen::Vector4d unchanged(1, 2, 3, 4);
    EXPECT_FALSE(calib::initIntrinsicsForCamera(straight.corners, straight.corner_ids, aprilGrid(), INITIAL_ESTIMATES_WIDTH,
                                                INITIAL_ESTIMATES_HEIGHT, unchanged, MIN_COUNT));
    EXPECT_FALSE(calib::initIntrinsicsForCamera({}, {}, aprilGrid(), INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT, unchanged, MIN_COUNT));
    EXPECT_EQ(unchanged, Eigen::Vector4d(1, 2, 3, 4));

    const CalibrationPattern custom("{\"kind\": \"custom\", \"features3d\": [[0, 0, 0]], \"images\": []}");
    // A custom target has no line layout, so the call throws instead of returning false. The text
    // is the one that cornerLines() gives for such a target in targets_test.cpp.
    EXPECT_EQ(test::exceptionText([&] {
                  calib::initIntrinsicsForCamera(straight.corners, {0}, custom, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT, unchanged, MIN_COUNT);
              }),
              "Tervalo Custom calibration pattern requires base calibration");
}

TEST(CalibInit, IntrinsicsFromHomographies) {
    const CameraVariant pinhole(calib::PinholeCamera(Eigen::Vector4d(510, 495, 319.5, 239.5)));
    std::vector<CornerDetection> detections;
    for (const calib::lie::SE3 &view : estimateViews()) {
        detections.push_back(test::syntheticDetection(pinhole, view, aprilGrid().corner_points, INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT));
    }
    std::vector<const CornerDetection *> all;
    // The pointers refer into `detections`, which is complete by now; adding to it later could
    // move its elements and leave them dangling.
    for (const CornerDetection &d : detections) all.push_back(&d);
    Eigen::Vector4d intrinsics;
    ASSERT_TRUE(calib::solveInitialIntrinsics(all, aprilGrid(), INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT, intrinsics));
    // One percent is tight enough to tell the axes apart: 510 allows down to 504.9 and 495 up to
    // 499.95, so a single shared focal length cannot pass both checks.
    EXPECT_NEAR(intrinsics(0), 510, 5.1);
    EXPECT_NEAR(intrinsics(1), 495, 4.95);
    EXPECT_EQ(intrinsics.tail<2>(), Eigen::Vector2d(319.5, 239.5));
    // One detection still answers.
    ASSERT_TRUE(calib::solveInitialIntrinsics({all[0]}, aprilGrid(), INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT, intrinsics));
    EXPECT_TRUE(intrinsics.allFinite());

    // A homography needs four point pairs. One detection with three corners makes the whole solve
    // fail, although the other detection alone was enough above.
    CornerDetection three;
    for (int i = 0; i < 3; ++i) three.add(detections[0].corners[i], detections[0].corner_ids[i], 2.0);
    EXPECT_FALSE(calib::solveInitialIntrinsics({all[0], &three}, aprilGrid(), INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT, intrinsics));
    EXPECT_FALSE(calib::solveInitialIntrinsics({}, aprilGrid(), INITIAL_ESTIMATES_WIDTH, INITIAL_ESTIMATES_HEIGHT, intrinsics));
}

} // namespace
