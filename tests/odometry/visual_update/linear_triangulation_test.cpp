/*
 * Checks the direct, non-iterative triangulation of a track, both through a TrackEstimator with
 * nonIterativeTriangulation = true and by calling triangulateLinear() on a built observation set.
 * Status 0 means success, 3 a point behind a camera and 4 a point that the rays do not determine.
 * What is written depends on that status: 3 still delivers the point and the derivative lists,
 * while 4 leaves them as they were. Derivatives are written on request and compared with finite
 * differences.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "tests/odometry/visual_update/track_estimation_harness.hpp"

namespace {

using odometry::TrackEstimator;
using odometry::TriangulatedPoint;

const Eigen::Vector3d TRUE_POINT(-0.5, 0.3, 6.0);
const Eigen::Vector4d LINEAR_TRIANGULATION_IDENTITY(1.0, 0.0, 0.0, 0.0);

// Needed where the estimator has to pick the method; tests that call triangulateLinear() directly
// use no parameters.
odometry::Parameters linearParameters() {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.nonIterativeTriangulation = true;
    return parameters;
}

TEST(LinearTriangulation, PerfectObservations) {
    const odometry::Parameters parameters = linearParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene scene = test::turningStereoTrack(TRUE_POINT, 0.0);
    // Chosen by the estimator for a track without depth points.
    for (bool jacobians : {false, true}) {
        TriangulatedPoint out;
        EXPECT_EQ(estimator.estimate(scene.build(jacobians, jacobians), out), 0);
        EXPECT_LT((out.point - TRUE_POINT).norm(), 1e-9) << out.point.transpose();
    }
    // Two observations from distinct centres are enough.
    scene.observations.resize(2);
    TriangulatedPoint out;
    EXPECT_EQ(scene.build().triangulateLinear(out), 0);
    EXPECT_LT((out.point - TRUE_POINT).norm(), 1e-9);
}

TEST(LinearTriangulation, DerivativesMatchFiniteDifferences) {
    // With 0.01 of noise the rays do not meet exactly, so derivative terms that depend on the
    // misfit take part in the comparison.
    test::TrackScene scene = test::turningStereoTrack(TRUE_POINT, 0.01);
    TriangulatedPoint out;
    ASSERT_EQ(scene.build(true, true).triangulateLinear(out), 0);
    ASSERT_EQ(out.dPointdPosition.size(), scene.observations.size());
    ASSERT_EQ(out.dPointdOrientation.size(), scene.observations.size());
    const test::PointOfSet pointOf = [](const odometry::TrackObservationSet &set) {
        TriangulatedPoint point;
        EXPECT_EQ(set.triangulateLinear(point), 0);
        return point.point;
    };
    EXPECT_DERIVATIVES_MATCH_DIFFERENCES(scene, pointOf, test::derivativeBlocks(out));

    // Without the time shift its derivative is exactly zero; the lists are
    // refilled, not appended to.
    out.dPointdTimeShift = Eigen::Vector3d::Constant(4.0);
    ASSERT_EQ(scene.build(true, false).triangulateLinear(out), 0);
    EXPECT_TRUE(out.dPointdTimeShift.isZero(0.0));
    EXPECT_EQ(out.dPointdPosition.size(), scene.observations.size());
}

TEST(LinearTriangulation, DerivativesUntouchedWithoutJacobians) {
    test::TrackScene scene = test::turningStereoTrack(TRUE_POINT, 0.01);
    TriangulatedPoint out;
    // Sizes 2 and 1 and the constant 3 make any write visible. The second build flag asks for the
    // time shift, but without the first it must have no effect on the output.
    out.dPointdPosition.assign(2, Eigen::Matrix3d::Constant(3.0));
    out.dPointdOrientation.assign(1, Eigen::Matrix<double, 3, 4>::Constant(3.0));
    out.dPointdTimeShift = Eigen::Vector3d::Constant(3.0);
    ASSERT_EQ(scene.build(false, true).triangulateLinear(out), 0);
    EXPECT_EQ(out.dPointdPosition.size(), 2u);
    EXPECT_EQ(out.dPointdPosition[1], Eigen::Matrix3d::Constant(3.0));
    EXPECT_EQ(out.dPointdOrientation.size(), 1u);
    EXPECT_EQ(out.dPointdTimeShift, Eigen::Vector3d::Constant(3.0));
}

TEST(LinearTriangulation, BehindACamera) {
    test::TrackScene scene = test::turningStereoTrack(TRUE_POINT, 0.0);
    // Turned around, the camera sees the point behind it along the same ray.
    test::SceneObservation &o = scene.observations[3];
    // The projection is computed anew for the turned camera, so the point is still found to 1e-9
    // and only its negative depth there is reported.
    o = test::observe(TRUE_POINT, o.reference.frameIndex, 0, o.centre,
                      test::turn(M_PI, {0.0, 1.0, 0.0}));
    TriangulatedPoint out;
    EXPECT_EQ(scene.build(true, true).triangulateLinear(out), 3);
    EXPECT_LT((out.point - TRUE_POINT).norm(), 1e-9);
    EXPECT_EQ(out.dPointdPosition.size(), scene.observations.size());
    EXPECT_EQ(out.dPointdOrientation.size(), scene.observations.size());
}

TEST(LinearTriangulation, UndeterminedPointWritesNothing) {
    // NaN needs its own case because ordering comparisons with it are false: a check written as
    // value < limit would let it pass as determined.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char *name;
        std::vector<Eigen::Vector3d> centres;
        // Replaces the exact projections when not empty.
        std::vector<Eigen::Vector2d> coordinates;
    } cases[] = {
        // A camera that did not move: every ray passes through one centre.
        {"stationary", {{0.2, 0.1, 0.0}, {0.2, 0.1, 0.0}, {0.2, 0.1, 0.0}}, {}},
        {"single observation", {{0.2, 0.1, 0.0}}, {}},
        {"no observation", {}, {}},
        {"parallel rays", {{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}}, {{0.1, 0.0}, {0.1, 0.0}}},
        {"not finite", {{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}}, {{0.1, 0.0}, {nan, 0.0}}},
    };
    for (const auto &c : cases) {
        test::TrackScene scene;
        // With no centres the loop adds nothing and the set stays empty. A coordinates list, where
        // given, needs one entry per centre, as both are indexed with the same i.
        for (std::size_t i = 0; i < c.centres.size(); ++i) {
            scene.observations.push_back(test::observe(
                TRUE_POINT, static_cast<int>(i), 0, c.centres[i], LINEAR_TRIANGULATION_IDENTITY));
            if (!c.coordinates.empty()) scene.observations[i].coordinates = c.coordinates[i];
        }
        TriangulatedPoint out;
        out.point = Eigen::Vector3d(1.0, 2.0, 3.0);
        // The iterative path empties the lists on status 4, but this one must keep the 7 stale
        // entries. A caller therefore has to look at the status before reading them.
        out.dPointdPosition.resize(7);
        EXPECT_EQ(scene.build(true, true).triangulateLinear(out), 4) << c.name;
        EXPECT_EQ(out.point, Eigen::Vector3d(1.0, 2.0, 3.0)) << c.name;
        EXPECT_EQ(out.dPointdPosition.size(), 7u) << c.name;
    }
}

TEST(LinearTriangulation, DistantPointIsStillDetermined) {
    // Rays 1e-4 rad apart are far from singular for the determinant test.
    const Eigen::Vector3d far(3.0, -2.0, 1000.0);
    test::TrackScene scene;
    // A baseline of 0.1 at depth 1000 gives the angle of 1e-4 rad. 1 - cos of that is about 5e-9,
    // small but far above the double rounding step of about 2e-16.
    scene.observations = {test::observe(far, 1, 0, {0.0, 0.0, 0.0}, LINEAR_TRIANGULATION_IDENTITY),
                          test::observe(far, 0, 0, {0.1, 0.0, 0.0}, LINEAR_TRIANGULATION_IDENTITY)};
    TriangulatedPoint out;
    EXPECT_EQ(scene.build().triangulateLinear(out), 0);
    // The tolerance is relative: with a norm of about 1000, 1e-6 allows an error of about 0.001.
    EXPECT_TRUE(out.point.isApprox(far, 1e-6)) << out.point.transpose();
}

} // namespace
