/*
 * Checks the iterative triangulation path of TrackEstimator, selected by nonIterativeTriangulation
 * = false. A test describes camera observations in a TrackScene, build() turns them into an
 * observation set, and estimate() returns a status and fills a TriangulatedPoint. In these tests
 * status 0 means success, 2 a seed without a usable baseline, 3 a point behind a camera, 4 poor
 * conditioning and 5 too few iterations. Besides the point itself, the tests compare its
 * derivatives with finite differences, pin down what a failure leaves in the output, and require
 * that a reused estimator gives the same result as a fresh one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/visual_update/track_estimator.hpp"
#include "tests/odometry/visual_update/track_estimation_harness.hpp"

namespace {

using odometry::TrackEstimator;
using odometry::TriangulatedPoint;

// Quaternions are ordered (w, x, y, z), so the leading 1 is the scalar part.
const Eigen::Vector4d INVERSE_DEPTH_REFINE_IDENTITY(1.0, 0.0, 0.0, 0.0);

// Returns a fresh copy, so a test can change limits and thresholds for itself; the tests here do
// that before constructing their TrackEstimator.
odometry::Parameters refinementParameters() {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    parameters.odometry.useStereoObservations = true;
    parameters.odometry.nonIterativeTriangulation = false;
    return parameters;
}

// Three cameras along x without rotation; the middle observation disagrees
// with the other two in x.
test::TrackScene threePoses() {
    test::TrackScene scene;
    // Without rotation, a camera at c on the x axis sees the point at a - c / z. The outer two
    // values fall by 0.25 over a baseline of 1, so z = 4; the middle camera lies halfway and does
    // not affect the slope. The mean then gives a = 0.01 / 3 + 0.125, so x = 4a = 1.54 / 3, which
    // is the 0.385 * 4 / 3 expected below, and y = 0.05 * 4 = 0.2.
    const Eigen::Vector2d coordinates[] = {{0.125, 0.05}, {0.01, 0.05}, {-0.125, 0.05}};
    for (int i = 0; i < 3; ++i) {
        test::SceneObservation o;
        // Frame indices run 2, 1, 0 while the centres move from x = 0 to x = 1.
        o.reference = {2 - i, 0};
        o.centre = Eigen::Vector3d(0.5 * i, 0.0, 0.0);
        o.coordinates = coordinates[i];
        scene.observations.push_back(o);
    }
    return scene;
}

TEST(InverseDepthRefine, ThreePoseExample) {
    odometry::Parameters parameters = refinementParameters();
    test::TrackScene scene = threePoses();
    // Converges in the third iteration; the first is never converged, as it is
    // compared with a huge initial cost.
    const struct {
        unsigned maxIterations;
        unsigned char status;
    } cases[] = {{10, 0}, {3, 0}, {2, 5}, {1, 5}, {0, 5}};
    for (const auto &c : cases) {
        parameters.odometry.triangulationMaxIterations = c.maxIterations;
        TrackEstimator estimator(parameters);
        TriangulatedPoint out;
        // A recognisable start value: status 5 must leave the point as it was and not hand out the
        // last iterate.
        out.point = Eigen::Vector3d(-1.0, -1.0, -1.0);
        EXPECT_EQ(estimator.estimate(scene.build(true, true), out), c.status) << c.maxIterations;
        const Eigen::Vector3d expected =
            c.status == 0 ? Eigen::Vector3d(0.385 * 4.0 / 3.0, 0.2, 4.0)
                          : Eigen::Vector3d(-1.0, -1.0, -1.0);
        EXPECT_TRUE(out.point.isApprox(expected, 1e-9)) << out.point.transpose();
    }
}

const Eigen::Vector3d INVERSE_DEPTH_REFINE_TRUE_POINT(0.6, -0.4, 4.5);

test::TrackScene generalTrack(double noise) {
    return test::turningStereoTrack(INVERSE_DEPTH_REFINE_TRUE_POINT, noise);
}

// The lambda holds a reference to the estimator, so the estimator must outlive it; the expected
// status is copied. Using the same estimator for the perturbed sets keeps the thresholds of the
// finite differences equal to those of the analytic derivatives, and a perturbation that changes
// the status shows up as a test failure.
test::PointOfSet estimatedPoint(TrackEstimator &estimator, unsigned char expectedStatus = 0) {
    return [&estimator, expectedStatus](const odometry::TrackObservationSet &set) {
        TriangulatedPoint out;
        EXPECT_EQ(estimator.estimate(set, out), expectedStatus);
        return out.point;
    };
}

TEST(InverseDepthRefine, PerfectObservations) {
    const odometry::Parameters parameters = refinementParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene scene = generalTrack(0.0);
    // Both build flags switch together: asking for derivatives must not cost the point any
    // accuracy.
    for (bool jacobians : {false, true}) {
        TriangulatedPoint out;
        EXPECT_EQ(estimator.estimate(scene.build(jacobians, jacobians), out), 0);
        EXPECT_LT((out.point - INVERSE_DEPTH_REFINE_TRUE_POINT).norm(), 1e-9) << out.point.transpose();
    }
}

TEST(InverseDepthRefine, DerivativesMatchFiniteDifferences) {
    odometry::Parameters parameters = refinementParameters();
    // The noise keeps the residuals nonzero at the optimum, so derivative terms multiplied by a
    // residual take part in the comparison. With exact observations they would vanish and go
    // unchecked.
    test::TrackScene scene = generalTrack(0.02);
    Eigen::Vector3d converged = Eigen::Vector3d::Zero();
    // Converged, and stopped after the first iteration far from the optimum:
    // the derivatives follow the iterations that ran.
    for (double threshold : {0.01, 1e30}) {
        parameters.odometry.triangulationConvergence = threshold;
        TrackEstimator estimator(parameters);
        TriangulatedPoint out;
        ASSERT_EQ(estimator.estimate(scene.build(true, true), out), 0);
        ASSERT_EQ(out.dPointdPosition.size(), scene.observations.size());
        ASSERT_EQ(out.dPointdOrientation.size(), scene.observations.size());
        EXPECT_DERIVATIVES_MATCH_DIFFERENCES(scene, estimatedPoint(estimator),
                                             test::derivativeBlocks(out))
            << "threshold " << threshold;
        // The order of the thresholds matters. The 0.01 pass stores its point first, and the 1e30
        // pass must end more than 1e-4 away from it; otherwise the second pass would only repeat
        // the derivative check at the optimum.
        if (threshold < 1.0) {
            converged = out.point;
        } else {
            EXPECT_GT((out.point - converged).norm(), 1e-4);
        }
    }
}

TEST(InverseDepthRefine, TimeShiftDerivativeOnlyOnRequest) {
    const odometry::Parameters parameters = refinementParameters();
    TrackEstimator estimator(parameters);
    test::TrackScene scene = generalTrack(0.004);
    TriangulatedPoint withTimeShift;
    ASSERT_EQ(estimator.estimate(scene.build(true, true), withTimeShift), 0);
    // The derivative must be clearly nonzero here, or the zero expected further down would prove
    // nothing.
    EXPECT_FALSE(withTimeShift.dPointdTimeShift.isZero(1e-6));

    // Velocities three times as large and reversed would change the time-shift derivative. With
    // the second build flag off they must not reach the result, so the point has to match exactly
    // and the other derivative blocks to 1e-12.
    for (test::SceneObservation &o : scene.observations) o.velocity *= -3.0;
    TriangulatedPoint out;
    // Preset to 9 so that the check below fails unless estimate() writes the zero itself;
    // isZero(0.0) allows no tolerance.
    out.dPointdTimeShift = Eigen::Vector3d::Constant(9.0);
    ASSERT_EQ(estimator.estimate(scene.build(true, false), out), 0);
    EXPECT_TRUE(out.dPointdTimeShift.isZero(0.0));
    EXPECT_EQ(out.point, withTimeShift.point);
    for (std::size_t i = 0; i < out.dPointdPosition.size(); ++i) {
        EXPECT_TRUE(out.dPointdPosition[i].isApprox(withTimeShift.dPointdPosition[i], 1e-12));
        EXPECT_TRUE(
            out.dPointdOrientation[i].isApprox(withTimeShift.dPointdOrientation[i], 1e-12));
    }
}

// The estimator's derivative scratch is reused from track to track without
// being cleared: a track's result must not depend on the tracks before it.
TEST(InverseDepthRefine, ResultDoesNotDependOnThePreviousTrack) {
    const odometry::Parameters parameters = refinementParameters();
    // The longer track runs first and leaves its values in the scratch, of which the three-pose
    // track then needs a smaller part.
    test::TrackScene longer = generalTrack(0.02);
    test::TrackScene shorter = threePoses();
    for (bool timeShift : {true, false}) {
        TrackEstimator fresh(parameters);
        TriangulatedPoint alone;
        ASSERT_EQ(fresh.estimate(shorter.build(true, timeShift), alone), 0);

        TrackEstimator reused(parameters);
        TriangulatedPoint before, after;
        // The earlier track includes the time shift in both passes. When timeShift is false, old
        // time-shift values are therefore around that the second track must not pick up.
        ASSERT_EQ(reused.estimate(longer.build(true, true), before), 0);
        ASSERT_EQ(reused.estimate(shorter.build(true, timeShift), after), 0);
        ASSERT_EQ(after.dPointdPosition.size(), alone.dPointdPosition.size());
        // Bytes are compared, not values: memcmp accepts no rounding difference and also tells
        // -0.0 from 0.0. The lengths are 3 doubles for a vector, 9 for a 3x3 position block and 12
        // for a 3x4 orientation block.
        EXPECT_EQ(std::memcmp(after.point.data(), alone.point.data(), sizeof(double) * 3), 0);
        for (std::size_t i = 0; i < alone.dPointdPosition.size(); ++i) {
            EXPECT_EQ(std::memcmp(after.dPointdPosition[i].data(), alone.dPointdPosition[i].data(),
                                  sizeof(double) * 9),
                      0)
                << "observation " << i << ", time shift " << timeShift;
            EXPECT_EQ(std::memcmp(after.dPointdOrientation[i].data(),
                                  alone.dPointdOrientation[i].data(), sizeof(double) * 12),
                      0)
                << "observation " << i << ", time shift " << timeShift;
        }
        EXPECT_EQ(std::memcmp(after.dPointdTimeShift.data(), alone.dPointdTimeShift.data(),
                              sizeof(double) * 3),
                  0);
    }
}

TEST(InverseDepthRefine, ResidualScaleDoesNotChangeTheResult) {
    odometry::Parameters parameters = refinementParameters();
    test::TrackScene scene = generalTrack(0.004);
    Eigen::Vector3d reference = Eigen::Vector3d::Zero();
    // One common factor on the residuals scales the cost without moving its minimum. 11 has to
    // come first because that pass sets the reference; it then compares with itself, and the
    // scales 1 and 1000 do the real testing.
    for (double sigma : {11.0, 1.0, 1000.0}) {
        parameters.odometry.triangulationResidualScale = sigma;
        TrackEstimator estimator(parameters);
        TriangulatedPoint out;
        ASSERT_EQ(estimator.estimate(scene.build(), out), 0) << sigma;
        if (sigma == 11.0) reference = out.point;
        EXPECT_TRUE(out.point.isApprox(reference, 1e-12)) << sigma;
    }
}

TEST(InverseDepthRefine, FailureStatusesAndWhatTheyWrite) {
    const Eigen::Vector3d SENTINEL(-7.0, 8.0, -9.0);
    const struct {
        const char *name;
        std::function<void(test::TrackScene &, odometry::Parameters &)> change;
        unsigned char status;
        bool pointWritten;
        bool listsFilled;
    } cases[] = {
        {"seed without baseline",
         [](test::TrackScene &scene, odometry::Parameters &) {
             // The first and last centres end up about 0.0007 apart (0.0005 * sqrt(2)), too short
             // a baseline for the seed.
             scene.observations.back().centre = scene.observations.front().centre +
                                                Eigen::Vector3d(0.0005, 0.0, -0.0005);
         },
         2, false, false},
        {"no iterations",
         [](test::TrackScene &, odometry::Parameters &p) {
             p.odometry.triangulationMaxIterations = 0;
         },
         5, false, false},
        {"ill-conditioned",
         [](test::TrackScene &, odometry::Parameters &p) {
             // The geometry stays good; demanding a conditioning of 0.5 is what makes the
             // estimator reject it.
             p.odometry.triangulationMinConditioning = 0.5;
         },
         4, false, false},
        {"behind a camera",
         [](test::TrackScene &scene, odometry::Parameters &) {
             // Turned around; the projection of the point stays the same.
             test::SceneObservation &o = scene.observations[2];
             // The observation is made anew for the turned camera, so the rays still meet at the
             // true point and the iterations converge. Only the depth in this camera is negative,
             // which is why status 3 comes with a written point and filled lists.
             o = test::observe(INVERSE_DEPTH_REFINE_TRUE_POINT, o.reference.frameIndex, 0, o.centre,
                               test::turn(M_PI, {0.0, 1.0, 0.0}));
         },
         3, true, true},
    };
    for (const auto &c : cases) {
        odometry::Parameters parameters = refinementParameters();
        test::TrackScene scene = generalTrack(0.0);
        c.change(scene, parameters);
        TrackEstimator estimator(parameters);
        TriangulatedPoint out;
        out.point = SENTINEL;
        // Nine stale entries in each list show what became of them: still 9 for status 2, 0 for 4
        // and 5, and one per observation for 3.
        out.dPointdPosition.resize(9);
        out.dPointdOrientation.resize(9);
        out.dPointdTimeShift = SENTINEL;
        EXPECT_EQ(estimator.estimate(scene.build(true, true), out), c.status) << c.name;
        if (c.pointWritten) {
            EXPECT_LT((out.point - INVERSE_DEPTH_REFINE_TRUE_POINT).norm(), 1e-9) << c.name;
        } else {
            // A failed estimation never leaves a seed in camera coordinates.
            EXPECT_EQ(out.point, SENTINEL) << c.name;
        }
        // A failing seed touches nothing; a later failure empties the lists.
        const std::size_t expectedEntries =
            c.listsFilled ? scene.observations.size() : c.status == 2 ? 9 : 0;
        EXPECT_EQ(out.dPointdPosition.size(), expectedEntries) << c.name;
        EXPECT_EQ(out.dPointdOrientation.size(), expectedEntries) << c.name;
        // The time-shift derivative keeps its old value in the cases that do not fill the lists,
        // even where the lists are emptied. After status 4 or 5 it must not be read as a result.
        EXPECT_EQ(out.dPointdTimeShift == SENTINEL, !c.listsFilled) << c.name;
    }
}

TEST(InverseDepthRefine, SeedObservations) {
    const odometry::Parameters parameters = refinementParameters();
    TrackEstimator estimator(parameters);
    // Three frames seen by two cameras (the first camera's observations, then
    // the second's). The second camera's centres are placed so that the last
    // observation sits at the first one's centre.
    test::TrackScene scene;
    const Eigen::Vector3d centres[] = {{0.0, 0.0, 0.0}, {0.4, 0.0, 0.0}, {0.8, 0.1, 0.0}};
    for (int camera = 0; camera < 2; ++camera) {
        for (int f = 0; f < 3; ++f) {
            // Camera 0 visits the centres in the order 2, 1, 0 and camera 1 in the order 0, 1, 2.
            // Observations 0 and 5 thus share (0.8, 0.1, 0), while 0 and 2 are about 0.81 apart.
            scene.observations.push_back(test::observe(INVERSE_DEPTH_REFINE_TRUE_POINT, f, camera,
                                                       centres[camera == 0 ? 2 - f : f],
                                                       INVERSE_DEPTH_REFINE_IDENTITY));
        }
    }
    TriangulatedPoint out;
    scene.layout = 1;
    // Seeded from observations 0 and 2.
    EXPECT_EQ(estimator.estimate(scene.build(), out), 0);
    EXPECT_LT((out.point - INVERSE_DEPTH_REFINE_TRUE_POINT).norm(), 1e-9);
    // Seeded from observations 0 and 5: no baseline.
    scene.layout = 2;
    EXPECT_EQ(estimator.estimate(scene.build(), out), 2);

    // Too few observations for the seed.
    scene.layout = 1;
    // Short tracks can fail in two ways, so a caller has to expect both. Under layout 1, three
    // observations report status 2 and a single one throws. Under layout 2, a single observation
    // is first and last at once and reports 2 for its zero baseline, while an empty track throws.
    scene.observations.resize(3);
    EXPECT_EQ(estimator.estimate(scene.build(), out), 2);
    scene.observations.resize(1);
    EXPECT_THROW(estimator.estimate(scene.build(), out), std::out_of_range);
    scene.layout = 2;
    EXPECT_EQ(estimator.estimate(scene.build(), out), 2);
    scene.observations.clear();
    EXPECT_THROW(estimator.estimate(scene.build(), out), std::out_of_range);

    // Coordinate lists shorter than the camera poses.
    test::TrackScene track = generalTrack(0.0);
    odometry::TrackObservationSet set = track.build(true, true);
    // One entry fewer than there are camera poses. The set refers to its lists by pointer, so this
    // vector must live as long as the set uses it. It holds coordinates even when standing in for
    // velocities, since the length is what is being tested.
    const std::vector<Eigen::Vector2d> shorter(track.coordinates.begin(),
                                               track.coordinates.end() - 1);
    set.coordinateVelocities = &shorter;
    EXPECT_THROW(estimator.estimate(set, out), std::out_of_range);
    // The full velocity list goes back first, so that the next exception comes from the short
    // coordinate list.
    set.coordinateVelocities = &track.velocities;
    set.coordinates = &shorter;
    EXPECT_THROW(estimator.estimate(set, out), std::out_of_range);
}

} // namespace
