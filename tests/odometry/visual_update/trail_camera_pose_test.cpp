/*
 * Checks the camera poses computed from the filter's current and trail poses, their quaternion
 * derivatives, and two users of track data: the behind-camera test and the choice of estimator
 * variant. Most pose tests put known values into a filter, build a `CameraRig` with known
 * IMU-to-camera transforms, and compare the computed poses with the same geometry written out
 * directly or differentiated numerically. An observation is a pair of frame entry and camera
 * index, where entry 0 stands for the current pose and entry i > 0 for trail slot i - 1.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "odometry/visual_update/track_estimator.hpp"
#include "odometry/visual_update/trail_camera_pose.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::ObservationReference;
using odometry::TrailCameraPose;
using test::PoseValue;

// The tests place poses in trail slots up to 2, so the trail must hold at least three.
odometry::Parameters trailParameters() {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.trailSparseSlots = 2;
    return parameters;
}

// A tilted axis and a nonzero offset make a transposed rotation or a dropped translation show up
// in the results, which an identity transform would hide.
Eigen::Matrix4d cameraOnImu() {
    const Eigen::Matrix3d A =
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, -0.5, 0.2).normalized()).toRotationMatrix();
    return test::rigidTransform(A, Eigen::Vector3d(0.05, -0.02, 0.01));
}

// The orientation is a unit quaternion because the filter update renormalises the current one; any
// other length would not come back as given.
const PoseValue CURRENT{Eigen::Vector3d(1.0, 2.0, 0.5),
                        test::quaternionWxyz(Eigen::Quaterniond(
                            Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.1, 0.2, 1.0).normalized())))};
const PoseValue TRAIL2{Eigen::Vector3d(-0.5, 1.5, 0.25),
                       test::quaternionWxyz(Eigen::Quaterniond(
                           Eigen::AngleAxisd(-0.7, Eigen::Vector3d(1.0, 0.3, -0.2).normalized())))};

TEST(TrailCameraPose, FrameIndicesTakeTheirTrailPoses) {
    const odometry::Parameters parameters = trailParameters();
    const auto ekf = test::filterWithPoses(parameters, {{-1, CURRENT}, {2, TRAIL2}});
    test::CameraRig rig({Eigen::Matrix4d::Identity(), cameraOnImu()});
    const std::vector<ObservationReference> observations{{0, 1}, {3, 1}};
    // Starts longer than the two observations, to show that the output is resized to the list and
    // keeps no old entries.
    std::vector<TrailCameraPose> poses(5);
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), observations, poses);
    ASSERT_EQ(poses.size(), 2u);

    const Eigen::Matrix4d T = cameraOnImu();
    const Eigen::Vector3d X(3.0, -1.0, 2.0);
    const PoseValue *expected[] = {&CURRENT, &TRAIL2};
    for (int i = 0; i < 2; ++i) {
        const PoseValue &pose = *expected[i];
        const Eigen::Quaterniond q(pose.orientation(0), pose.orientation(1), pose.orientation(2),
                                   pose.orientation(3));
        // Camera coordinates A R(q) (X - p) + t.
        const Eigen::Vector3d camera = T.topLeftCorner<3, 3>() * q.toRotationMatrix() *
                                           (X - pose.position) +
                                       T.topRightCorner<3, 1>();
        // With worldToCamera = A R, this equality holds if `position` is the camera centre p - R^T
        // A^T t rather than the IMU position p: the product then gives A R (X - p) + t.
        EXPECT_TRUE((poses[i].worldToCamera * (X - poses[i].position)).isApprox(camera, 1e-12));
        EXPECT_EQ(poses[i].imuToCameraTranslation, Eigen::Vector3d(T.topRightCorner<3, 1>()));
        EXPECT_FALSE(poses[i].hasDepth);

        Eigen::Vector3d position;
        Eigen::Matrix3d worldToCamera;
        odometry::computeCameraPose(*ekf, rig.frames(), observations[i], position, worldToCamera);
        // Exact equality is meant: the single-pose function must give the same numbers as the list
        // version, not merely close ones.
        EXPECT_EQ(position, poses[i].position);
        EXPECT_EQ(worldToCamera, poses[i].worldToCamera);
    }

    odometry::computeTrailCameraPoses(*ekf, rig.frames(), {}, poses);
    EXPECT_TRUE(poses.empty());
}

TEST(TrailCameraPose, IdentityPose) {
    const odometry::Parameters parameters = trailParameters();
    const PoseValue pose{Eigen::Vector3d(0.5, -1.0, 2.0), Eigen::Vector4d(1.0, 0.0, 0.0, 0.0)};
    const auto ekf = test::filterWithPoses(parameters, {{0, pose}});
    test::CameraRig rig({Eigen::Matrix4d::Identity()});
    std::vector<TrailCameraPose> poses;
    odometry::computeTrailCameraPoses(*ekf, rig.frames(), {{1, 0}}, poses);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_TRUE(poses[0].worldToCamera.isIdentity(0.0));
    EXPECT_TRUE(poses[0].position.isApprox(pose.position, 1e-15));
    // The derivative by w at q = (1, 0, 0, 0). The rotation matrix has w^2 + x^2 - y^2 - z^2 and
    // its like on the diagonal, which gives 2w = 2; the form 1 - 2(y^2 + z^2) would give 0 there.
    // The two agree only on unit quaternions.
    EXPECT_EQ(poses[0].worldToCameraDerivatives[0], 2.0 * Eigen::Matrix3d::Identity());
}

TEST(TrailCameraPose, QuaternionDerivativesMatchCentralDifferences) {
    const odometry::Parameters parameters = trailParameters();
    test::CameraRig rig({cameraOnImu()});
    // The stored components are differentiated independently, off the unit sphere too.
    const Eigen::Vector4d q0 = 1.3 * TRAIL2.orientation + Eigen::Vector4d(0.05, -0.1, 0.02, 0.07);
    // Each evaluation builds a new filter, so no state is carried from one difference step to the
    // next.
    const auto poseAt = [&](const Eigen::Vector4d &q) {
        const auto ekf = test::filterWithPoses(parameters, {{1, {TRAIL2.position, q}}});
        std::vector<TrailCameraPose> poses;
        odometry::computeTrailCameraPoses(*ekf, rig.frames(), {{2, 0}}, poses);
        return poses.at(0);
    };
    const TrailCameraPose pose = poseAt(q0);
    Eigen::MatrixXd analytic(9, 4);
    for (int k = 0; k < 4; ++k) {
        // One column per quaternion component, with the 3x3 derivative flattened to 9 entries. `M`
        // below flattens with the same `reshaped`, so the rows match.
        analytic.col(k) = pose.worldToCameraDerivatives[k].reshaped();
    }
    const auto M = [&](const Eigen::VectorXd &q) {
        return Eigen::VectorXd(poseAt(q).worldToCamera.reshaped());
    };
    EXPECT_JACOBIAN_NEAR(analytic, test::numericalJacobian(M, q0),
                         test::tolerance::JACOBIAN_DOUBLE);
}

TEST(TrailCameraPose, MissingFrames) {
    const odometry::Parameters parameters = trailParameters();
    const auto ekf = odometry::EKF::create(parameters);
    test::CameraRig rig({Eigen::Matrix4d::Identity()});
    std::vector<TrailCameraPose> poses;
    // The rig has camera 0 only, so camera index 1 is outside the frame list. This differs from
    // the case below, where the index is valid but the frame pointer is null.
    EXPECT_THROW(odometry::computeTrailCameraPoses(*ekf, rig.frames(), {{0, 1}}, poses),
                 std::out_of_range);
    Eigen::Vector3d position;
    Eigen::Matrix3d worldToCamera;
    std::vector<const tracker::Frame *> frames{nullptr};
    try {
        odometry::computeCameraPose(*ekf, frames, {0, 0}, position, worldToCamera);
        FAIL() << "a missing frame must be refused";
    } catch (const std::runtime_error &e) {
        // `rfind` from position 0 equal to 0 means that the text starts with this prefix; the rest
        // of the message is left free.
        EXPECT_EQ(std::string(e.what()).rfind("Tervalo error: x:", 0), 0u) << e.what();
    }
}

TEST(TrailCameraPose, CheiralityTest) {
    TrailCameraPose pose;
    pose.position = Eigen::Vector3d(1.0, 0.0, 0.0);
    odometry::TriangulatedPoint point;
    // The limit is strict: a point at depth exactly 0 does not count as behind, while -1e-12 does.
    const struct {
        double z;
        bool behind;
    } cases[] = {{1.0, false}, {0.0, false}, {-1e-12, true}};
    for (const auto &c : cases) {
        point.point = Eigen::Vector3d(3.0, -2.0, c.z);
        EXPECT_EQ(point.isBehindAnyCamera({pose}), c.behind) << c.z;
        // Any camera of the list counts.
        TrailCameraPose ahead = pose;
        // At z = -5 this camera has the point in front in each case (depths 6, 5 and just under
        // 5), so the second camera alone decides the result.
        ahead.position.z() = -5.0;
        EXPECT_EQ(point.isBehindAnyCamera({ahead, pose}), c.behind) << c.z;
    }
    EXPECT_FALSE(point.isBehindAnyCamera({}));
}

TEST(TrailCameraPose, EstimatorVariantDispatch) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 20;
    odometry::TrackEstimator estimator(parameters);
    // 14 x 20 + 15 = 295 columns for a trail of 20, so the width follows the configured trail
    // length.
    EXPECT_EQ(estimator.derivativeColumns(), 14 * 20 + 15);

    using Variant = odometry::TrackEstimator::Variant;
    const struct {
        bool hasDepthPoints;
        bool stereoObservations;
        bool linear;
        Variant expected;
    } cases[] = {
        {true, true, true, Variant::DEPTH_PAIR_FUSION},
        {true, true, false, Variant::DEPTH_PAIR_FUSION},
        {false, true, true, Variant::LINEAR_TRIANGULATION},
        {true, false, true, Variant::LINEAR_TRIANGULATION},
        {false, true, false, Variant::INVERSE_DEPTH_REFINEMENT},
        {true, false, false, Variant::INVERSE_DEPTH_REFINEMENT},
    };
    for (const auto &c : cases) {
        // The parameters change after the estimator was built, and the choice must follow, so the
        // estimator has to refer to this object and not to a copy taken at construction.
        parameters.odometry.useStereoObservations = c.stereoObservations;
        parameters.odometry.nonIterativeTriangulation = c.linear;
        odometry::TrackObservationSet set;
        set.hasDepthPoints = c.hasDepthPoints;
        // Fusion needs both depth points and stereo observations and then wins over the linear
        // flag; with only one of the two, that flag decides. On failure the three inputs are
        // printed as digits, such as 011.
        EXPECT_EQ(estimator.variantFor(set), c.expected)
            << c.hasDepthPoints << c.stereoObservations << c.linear;
    }
}

} // namespace
