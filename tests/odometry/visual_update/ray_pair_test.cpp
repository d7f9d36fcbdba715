/*
 * Checks how a pair of camera rays is turned into one 3D point, and the derivative of that point.
 * The tests fill a `RayPair` with pointers to two poses and two normalized image coordinates, then
 * call `closestPointOnFirstRay`, which reports success and writes the point and, on request, a
 * 3x15 Jacobian. Hand-computed points come first, then the baseline limit below which nothing is
 * written, and finally the Jacobian against finite differences on a noisy scene.
 */
#include <gtest/gtest.h>

#include <vector>

#include "odometry/visual_update/ray_pair.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "tests/odometry/visual_update/track_estimation_harness.hpp"

namespace {

using odometry::RayPair;
using odometry::TrailCameraPose;
using odometry::TriangulatedPoint;
using Jacobian = Eigen::Matrix<double, 3, RayPair::JACOBIAN_COLUMNS>;

// With the default identity rotation the camera axes are the world axes, so coordinates (x, y)
// stand for the world direction (x, y, 1).
TrailCameraPose poseAt(const Eigen::Vector3d &centre,
                       const Eigen::Matrix3d &worldToCamera = Eigen::Matrix3d::Identity()) {
    TrailCameraPose pose;
    pose.position = centre;
    pose.worldToCamera = worldToCamera;
    return pose;
}

// The pair keeps pointers into both vectors, so they must hold at least two elements and outlive
// it, without reallocating. Velocities and the compute flags stay at their defaults; a caller that
// needs them sets them afterwards.
RayPair rayPair(const std::vector<TrailCameraPose> &poses,
                const std::vector<Eigen::Vector2d> &coordinates) {
    RayPair pair;
    pair.firstPose = &poses[0];
    pair.secondPose = &poses[1];
    pair.firstCoordinates = &coordinates[0];
    pair.secondCoordinates = &coordinates[1];
    return pair;
}

// The meeting rays can be checked by hand: 4 * (0.125, 0.05, 1) from the origin and (1, 0, 0) + 4
// * (-0.125, 0.05, 1) both give (0.5, 0.2, 4). In the "behind" case the second ray reaches x = 0
// where 0.001 + 0.1 t = 0, so t = -0.01.
TEST(RayPair, WorkedExamples) {
    const struct {
        const char *name;
        Eigen::Vector3d secondCentre;
        Eigen::Vector2d first, second;
        Eigen::Vector3d expected;
    } cases[] = {
        {"meeting rays", {1.0, 0.0, 0.0}, {0.125, 0.05}, {-0.125, 0.05}, {0.5, 0.2, 4.0}},
        // Parallel rays split the baseline along them evenly.
        {"parallel rays", {0.3, 0.0, 0.8}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0, 0.4}},
        // No depth check: the point may lie behind the first camera.
        {"behind", {0.001, 0.0, 0.0}, {0.0, 0.0}, {0.1, 0.0}, {0.0, 0.0, -0.01}},
    };
    for (const auto &c : cases) {
        const std::vector<TrailCameraPose> poses{poseAt(Eigen::Vector3d::Zero()),
                                                 poseAt(c.secondCentre)};
        const std::vector<Eigen::Vector2d> coordinates{c.first, c.second};
        TriangulatedPoint out;
        // Sized beforehand so that the check below can tell whether the call resized or cleared
        // it.
        out.dPointdPosition.resize(2);
        ASSERT_TRUE(rayPair(poses, coordinates).closestPointOnFirstRay(out, nullptr)) << c.name;
        EXPECT_TRUE(out.point.isApprox(c.expected, 1e-12))
            << c.name << ": " << out.point.transpose();
        // Only the point is written.
        EXPECT_EQ(out.dPointdPosition.size(), 2u);
    }
}

TEST(RayPair, BaselineIsTestedPerAxisOfTheFirstCamera) {
    // Each component is 0.9 mm, under the 1 mm limit, although the length is 0.0009 * sqrt(3),
    // about 1.56 mm. A test on the length would accept it.
    const Eigen::Vector3d diagonal(0.0009, 0.0009, 0.0009);
    // A first camera that looks along the diagonal sees it as 1.56 mm on one axis.
    const Eigen::Matrix3d alongDiagonal =
        Eigen::Quaterniond::FromTwoVectors(diagonal, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // The second and third cases sit exactly on the limit, which is inclusive, and the negative
    // one shows that the magnitude counts, not the sign.
    const struct {
        Eigen::Vector3d secondCentre;
        Eigen::Matrix3d firstRotation;
        bool accepted;
    } cases[] = {
        {diagonal, Eigen::Matrix3d::Identity(), false},
        {{0.001, 0.0, 0.0}, Eigen::Matrix3d::Identity(), true},
        {{0.0, 0.0, -0.001}, Eigen::Matrix3d::Identity(), true},
        {diagonal, alongDiagonal, true},
    };
    for (const auto &c : cases) {
        const std::vector<TrailCameraPose> poses{poseAt(Eigen::Vector3d::Zero(), c.firstRotation),
                                                 poseAt(c.secondCentre)};
        // The rays are not parallel, so a refusal can only come from the baseline.
        const std::vector<Eigen::Vector2d> coordinates{{0.1, 0.0}, {0.0, 0.0}};
        RayPair pair = rayPair(poses, coordinates);
        pair.computeJacobians = true;
        TriangulatedPoint out;
        // Recognizable values in both outputs, so that a refused call that had already written
        // something is noticed.
        out.point = Eigen::Vector3d(7.0, 8.0, 9.0);
        Jacobian jacobian = Jacobian::Constant(5.0);
        EXPECT_EQ(pair.closestPointOnFirstRay(out, jacobian.data()), c.accepted)
            << c.secondCentre.transpose();
        if (!c.accepted) {
            EXPECT_EQ(out.point, Eigen::Vector3d(7.0, 8.0, 9.0));
            EXPECT_EQ(jacobian, Jacobian::Constant(5.0));
        }
    }
}

// Two observations of a point by turned cameras, with noise so that the rays
// do not meet, and image velocities.
test::TrackScene noisyPair() {
    const Eigen::Vector3d X(0.4, -0.3, 5.0);
    const Eigen::Matrix3d onImu =
        Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1.0, -0.1).normalized()).toRotationMatrix();
    test::TrackScene scene;
    scene.observations = {
        test::observe(X, 3, 0, {0.1, 0.2, -0.1}, test::turn(0.15, {1.0, 0.2, 0.1}), onImu),
        test::observe(X, 0, 0, {0.9, -0.1, 0.3}, test::turn(-0.2, {0.1, 1.0, 0.4}), onImu),
    };
    // Different offsets in the two images keep the rays apart. With rays that meet, an error in
    // the derivative terms that scale with their gap would go unnoticed.
    scene.observations[0].coordinates += Eigen::Vector2d(0.004, -0.003);
    scene.observations[1].coordinates += Eigen::Vector2d(-0.002, 0.005);
    // The time shift moves each coordinate along its velocity, so nonzero, differing velocities
    // are needed to exercise that column.
    scene.observations[0].velocity = Eigen::Vector2d(0.3, -0.2);
    scene.observations[1].velocity = Eigen::Vector2d(-0.1, 0.4);
    return scene;
}

TEST(RayPair, JacobianMatchesFiniteDifferences) {
    test::TrackScene scene = noisyPair();
    // Returns the point for one state of the scene, so it serves both for the analytic Jacobian
    // and, with a null pointer, as the function to be differenced.
    const auto run = [](const odometry::TrackObservationSet &set, Jacobian *jacobian) {
        const std::vector<TrailCameraPose> &poses = *set.cameraPoses;
        RayPair pair;
        pair.firstPose = &poses[0];
        pair.secondPose = &poses[1];
        pair.firstCoordinates = &(*set.coordinates)[0];
        pair.secondCoordinates = &(*set.coordinates)[1];
        pair.firstCoordinateVelocity = &(*set.coordinateVelocities)[0];
        pair.secondCoordinateVelocity = &(*set.coordinateVelocities)[1];
        pair.computeJacobians = set.computeJacobians;
        pair.computeTimeShiftDerivative = set.computeTimeShiftDerivative;
        TriangulatedPoint out;
        // An ASSERT macro cannot be used here, since it returns without a value and this lambda
        // returns a point.
        EXPECT_TRUE(pair.closestPointOnFirstRay(out, jacobian ? jacobian->data() : nullptr));
        return out.point;
    };

    Jacobian jacobian;
    run(scene.build(true, true), &jacobian);
    // The rays miss each other: the derivative of the pseudo-inverse's
    // non-orthogonal terms matters.
    const std::vector<Eigen::MatrixXd> analytic{
        jacobian.middleCols<3>(0), jacobian.middleCols<4>(3), jacobian.middleCols<3>(7),
        jacobian.middleCols<4>(10), jacobian.col(14)};
    EXPECT_DERIVATIVES_MATCH_DIFFERENCES(
        scene, [&](const odometry::TrackObservationSet &set) { return run(set, nullptr); },
        analytic);

    // Without the time shift its column is exactly zero, the others unchanged.
    Jacobian withoutTimeShift = Jacobian::Constant(5.0);
    // The buffer starts at 5 so that the zero column must have been written by the call, not
    // merely left alone.
    run(scene.build(true, false), &withoutTimeShift);
    EXPECT_TRUE(withoutTimeShift.col(14).isZero(0.0));
    // Compared exactly: leaving out the time shift must not change how the first 14 columns are
    // computed.
    EXPECT_EQ(withoutTimeShift.leftCols<14>(), jacobian.leftCols<14>());
}

} // namespace
