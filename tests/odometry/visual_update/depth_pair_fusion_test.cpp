/*
 * Checks how TrackEstimator merges the stereo depth points of one track into a single world point
 * with derivatives. A test builds a synthetic scene, edits some of its observations, and passes
 * the set from build() to estimate(). The return code tells the outcome: 0 for success, 3 when a
 * camera has the point behind it, 4 when no usable pair is left. Code 3 still writes the point but
 * not the derivatives, and code 4 leaves the output as it was, so several tests fill the output
 * with marker values first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "tests/odometry/visual_update/track_estimation_harness.hpp"
#include "util/inertial_math.hpp"

namespace {

using odometry::TrackEstimator;
using odometry::TriangulatedPoint;

const Eigen::Vector3d TRUE_POINT(0.3, 0.5, 3.5);
// In the turning stereo track, frames 2 and 1 are seen by both cameras: pair 0
// is (1, 4) with the reference camera, pair 1 is (2, 5).
constexpr std::size_t REFERENCE = 1;
// Both constants index the first-camera observation of their pair; the second camera's partner
// sits three places later, 1 + 3 = 4 and 2 + 3 = 5.
constexpr std::size_t SECOND_PAIR = 2;

// Time shift estimation is on here, so the derivative tests cover that term too; the one test that
// needs it off clears the flag itself.
odometry::Parameters fusionParameters() {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.useStereoObservations = true;
    parameters.odometry.estimateTimeShift = true;
    return parameters;
}

// hasDepthPoints applies to the scene as a whole, while hasDepth belongs to one observation and is
// what the tests clear to lose a single point.
test::TrackScene stereoTrack(double noise) {
    test::TrackScene scene = test::turningStereoTrack(TRUE_POINT, noise);
    scene.hasDepthPoints = true;
    return scene;
}

// Depth points are stored as (x/z, y/z, 1/z), and the same function maps them back: (0.25, 0.5,
// 0.25) becomes (1, 2, 4). The transposed rotation and the camera centre then take the camera
// coordinates to the world.
Eigen::Vector3d depthPointAsWorld(const test::SceneObservation &o) {
    Eigen::Matrix3d unused;
    return o.worldToCamera().transpose() * util::inverseDepthCoordinates(o.depthPoint, unused) +
           o.centre;
}

TEST(DepthPairFusion, PerfectObservations) {
    odometry::Parameters parameters = fusionParameters();
    test::TrackScene scene = stereoTrack(0.0);
    // Depth points win over the linear triangulation's setting.
    for (bool linear : {false, true}) {
        parameters.odometry.nonIterativeTriangulation = linear;
        TrackEstimator estimator(parameters);
        TriangulatedPoint out;
        EXPECT_EQ(estimator.estimate(scene.build(), out), 0);
        EXPECT_LT((out.point - TRUE_POINT).norm(), 1e-9) << out.point.transpose();
        // Filled whatever the set asks; a frame's derivative sits with the
        // first observation of its pair.
        ASSERT_EQ(out.dPointdPosition.size(), scene.observations.size());
        ASSERT_EQ(out.dPointdOrientation.size(), scene.observations.size());
        for (std::size_t i = 0; i < scene.observations.size(); ++i) {
            // Observations 4 and 5 belong to pairs as well, but must stay exactly zero, because
            // the derivative of a frame is stored once, at index 1 or 2.
            const bool carries = i == REFERENCE || i == SECOND_PAIR;
            EXPECT_EQ(out.dPointdPosition[i].isZero(0.0), !carries) << i;
            EXPECT_EQ(out.dPointdOrientation[i].isZero(0.0), !carries) << i;
        }
    }
}

TEST(DepthPairFusion, DerivativesMatchFiniteDifferences) {
    const odometry::Parameters parameters = fusionParameters();
    TrackEstimator estimator(parameters);
    // The finite differences call this again for each changed set, so it starts from a fresh point
    // and fails the test if a changed set is no longer accepted.
    const test::PointOfSet pointOf = [&estimator](const odometry::TrackObservationSet &set) {
        TriangulatedPoint point;
        EXPECT_EQ(estimator.estimate(set, point), 0);
        return point.point;
    };
    // Both pairs, and pair 0 rejected: its camera stays the reference.
    for (bool referenceHasDepth : {true, false}) {
        test::TrackScene scene = stereoTrack(0.01);
        scene.observations[REFERENCE].hasDepth = referenceHasDepth;
        TriangulatedPoint out;
        ASSERT_EQ(estimator.estimate(scene.build(), out), 0);
        // A zero derivative could agree with a zero difference, so the time shift term must be
        // clearly present before the comparison means anything.
        EXPECT_FALSE(out.dPointdTimeShift.isZero(1e-6));
        EXPECT_DERIVATIVES_MATCH_DIFFERENCES(scene, pointOf, test::derivativeBlocks(out))
            << "reference with depth: " << referenceHasDepth;
    }
}

TEST(DepthPairFusion, TimeShiftOnlyWhenEstimated) {
    odometry::Parameters parameters = fusionParameters();
    parameters.odometry.estimateTimeShift = false;
    TrackEstimator estimator(parameters);
    test::TrackScene scene = stereoTrack(0.01);
    odometry::TrackObservationSet set = scene.build(true, true);
    // The velocities are not read.
    set.coordinateVelocities = nullptr;
    // Filled with ones beforehand, so that the zero expected below proves the estimator cleared
    // the value rather than skipped it.
    TriangulatedPoint out;
    out.dPointdTimeShift = Eigen::Vector3d::Ones();
    ASSERT_EQ(estimator.estimate(set, out), 0);
    EXPECT_TRUE(out.dPointdTimeShift.isZero(0.0));
}

TEST(DepthPairFusion, SinglePairGivesItsDepthPoint) {
    const odometry::Parameters parameters = fusionParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene scene = stereoTrack(0.01);
    // Clearing the flag on the first-camera observation is enough to reject the whole pair,
    // although observation 5 is unchanged.
    scene.observations[SECOND_PAIR].hasDepth = false;
    TriangulatedPoint out;
    ASSERT_EQ(estimator.estimate(scene.build(), out), 0);
    EXPECT_TRUE(out.point.isApprox(depthPointAsWorld(scene.observations[REFERENCE]), 1e-12));
    // With one pair the point is the camera centre plus a rotated fixed offset, so moving the
    // camera moves the point one to one.
    EXPECT_TRUE(out.dPointdPosition[REFERENCE].isApprox(Eigen::Matrix3d::Identity(), 1e-12));

    // A third observation of the reference frame is in no pair.
    const Eigen::Vector3d single = out.point;
    test::SceneObservation third = scene.observations[REFERENCE];
    // An inverse depth of 0.1 puts this point 10 m away, far from the real one, so any use of it
    // would show in the exact comparison below.
    third.depthPoint = Eigen::Vector3d(0.3, 0.3, 0.1);
    scene.observations.push_back(third);
    ASSERT_EQ(estimator.estimate(scene.build(), out), 0);
    EXPECT_EQ(out.point, single);
    EXPECT_TRUE(out.dPointdPosition.back().isZero(0.0));
}

TEST(DepthPairFusion, DroppedSecondCameraKeepsTheDepthPoints) {
    const odometry::Parameters parameters = fusionParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene scene = stereoTrack(0.01);
    TriangulatedPoint both;
    ASSERT_EQ(estimator.estimate(scene.build(), both), 0);
    // The second camera's observations gone, their depth points stay on the
    // first camera's: each lone observation stands for its pair.
    scene.observations.resize(4);
    TriangulatedPoint lone;
    ASSERT_EQ(estimator.estimate(scene.build(), lone), 0);
    EXPECT_TRUE(lone.point.isApprox(both.point, 1e-12)) << lone.point.transpose();
    for (std::size_t i = 0; i < 4; ++i) {
        // isApprox is relative to the size of its operands, so blocks that should be zero are
        // compared exactly instead.
        EXPECT_TRUE(lone.dPointdPosition[i].isApprox(both.dPointdPosition[i], 1e-12) ||
                    (lone.dPointdPosition[i].isZero(0.0) && both.dPointdPosition[i].isZero(0.0)))
            << i;
    }
    EXPECT_FALSE(lone.dPointdTimeShift.isZero(1e-6));
}

// Each spoils the depth point of one observation so that its pair is rejected.
struct Spoiler {
    const char *name;
    // Changes the scene in place, so a second call on the same scene adds to the first;
    // RejectedPairs relies on this to spoil both pairs in turn.
    std::function<void(test::TrackScene &, std::size_t)> apply;
};

const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// The first entry must stay the plain missing depth point, because RejectedPairs uses it to make
// the result that the other entries are compared with.
const Spoiler SPOILERS[] = {
    {"no depth point",
     [](test::TrackScene &s, std::size_t i) { s.observations[i].hasDepth = false; }},
    {"at the camera centre",
     [](test::TrackScene &s, std::size_t i) {
         // An inverse depth of 1000 is a depth of 1/1000 m, so the point lies 1 mm in front of the
         // camera.
         s.observations[i].depthPoint = Eigen::Vector3d(0.0, 0.0, 1000.0);
     }},
    {"behind the reference camera",
     [](test::TrackScene &s, std::size_t i) {
         const test::SceneObservation &reference = s.observations[REFERENCE];
         // Row 2 of the world-to-camera rotation is the viewing direction in world coordinates,
         // which makes this a point 2 m behind the reference camera. It is then expressed in the
         // spoiled observation's own camera, as its depth point has to be.
         const Eigen::Vector3d behind =
             reference.centre - 2.0 * reference.worldToCamera().row(2).transpose();
         test::SceneObservation &o = s.observations[i];
         Eigen::Matrix3d unused;
         o.depthPoint =
             util::inverseDepthCoordinates(o.worldToCamera() * (behind - o.centre), unused);
     }},
    {"zero covariance",
     [](test::TrackScene &s, std::size_t i) {
         s.observations[i].depthPointCovariance.setZero();
     }},
    {"singular covariance",
     [](test::TrackScene &s, std::size_t i) {
         const Eigen::Vector3d v(0.1, -0.2, 0.3);
         // The outer product of a vector with itself has rank one: it is finite and not zero, yet
         // cannot be inverted.
         s.observations[i].depthPointCovariance = v * v.transpose();
     }},
    {"covariance not finite",
     [](test::TrackScene &s, std::size_t i) {
         s.observations[i].depthPointCovariance(1, 1) = NAN_VALUE;
     }},
};

TEST(DepthPairFusion, RejectedPairs) {
    const odometry::Parameters parameters = fusionParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene reference = stereoTrack(0.01);
    SPOILERS[0].apply(reference, SECOND_PAIR);
    TriangulatedPoint firstPairOnly;
    ASSERT_EQ(estimator.estimate(reference.build(), firstPairOnly), 0);

    for (const Spoiler &spoiler : SPOILERS) {
        // One rejected pair contributes nothing.
        test::TrackScene scene = stereoTrack(0.01);
        spoiler.apply(scene, SECOND_PAIR);
        TriangulatedPoint out;
        EXPECT_EQ(estimator.estimate(scene.build(), out), 0) << spoiler.name;
        EXPECT_TRUE(out.point.isApprox(firstPairOnly.point, 1e-12)) << spoiler.name;
        EXPECT_TRUE(out.dPointdPosition[SECOND_PAIR].isZero(0.0)) << spoiler.name;

        // No pair left: nothing is written.
        spoiler.apply(scene, REFERENCE);
        // Marker values, and a list length that a successful call would not leave, reveal any
        // write made before the failure is noticed.
        out.point = Eigen::Vector3d(1.0, 2.0, 3.0);
        out.dPointdPosition.resize(1);
        EXPECT_EQ(estimator.estimate(scene.build(), out), 4) << spoiler.name;
        EXPECT_EQ(out.point, Eigen::Vector3d(1.0, 2.0, 3.0)) << spoiler.name;
        EXPECT_EQ(out.dPointdPosition.size(), 1u) << spoiler.name;
    }

    // No frame seen by two cameras, and no depth point left.
    test::TrackScene mono = stereoTrack(0.01);
    mono.observations.resize(4);
    for (test::SceneObservation &o : mono.observations) o.hasDepth = false;
    TriangulatedPoint out;
    EXPECT_EQ(estimator.estimate(mono.build(), out), 4);
    EXPECT_EQ(out.point, Eigen::Vector3d::Zero());
}

TEST(DepthPairFusion, CheiralityCountsEveryCamera) {
    const odometry::Parameters parameters = fusionParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene scene = stereoTrack(0.0);
    // Observation 3 is in no pair; turned around it sees the point behind it.
    test::SceneObservation &o = scene.observations[3];
    // Only the orientation changes: the half turn about x reverses the viewing axis while the
    // centre stays. Both pairs keep their depth points, so the fused point is still exact and only
    // the check over all cameras can fail.
    o = test::observe(TRUE_POINT, o.reference.frameIndex, 0, o.centre,
                      test::turn(M_PI, {1.0, 0.0, 0.0}));
    TriangulatedPoint out;
    out.dPointdPosition.resize(2);
    out.dPointdTimeShift = Eigen::Vector3d::Ones();
    EXPECT_EQ(estimator.estimate(scene.build(), out), 3);
    EXPECT_LT((out.point - TRUE_POINT).norm(), 1e-9);
    // The derivatives are those of the previous call.
    EXPECT_EQ(out.dPointdPosition.size(), 2u);
    EXPECT_EQ(out.dPointdTimeShift, Eigen::Vector3d::Ones());
}

} // namespace
