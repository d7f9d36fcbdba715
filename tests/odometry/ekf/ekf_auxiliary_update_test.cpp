/*
 * Exercises the filter's direct measurement updates, such as velocity, position, orientation,
 * speed and heading, and the calls that set or move its pose. The tests bring a filter to a known
 * state, copy state and covariance, call the filter and compare the result with the copy, with
 * closed-form values or with a second filter. For speed and magnetometer heading that second
 * filter is a clone, which gets the same step through a general update with a numerical Jacobian.
 * Ignored updates are compared exactly, so even a rounding-size change fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "tests/odometry/ekf/ekf_test_filters.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/inertial_math.hpp"

namespace {

using odometry::EKF;

// The filter's covariance is scaled by ekfBaseStd squared, so expected measurement variances are
// multiplied by this factor; a base deviation of 500 gives 250000.
double noiseScaleSquared(const odometry::Parameters &parameters) {
    return parameters.odometry.ekfBaseStd * parameters.odometry.ekfBaseStd;
}

Eigen::Vector4d quaternionProduct(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    return util::quaternionLeftMatrix(a) * b;
}

// Every update on a filter with wide, uncorrelated priors: the measured
// entries move to the measurement and their variance drops to about the
// measurement variance times noiseScale^2; nothing else changes.
TEST(EkfAux, UpdatesPullTheirEntriesToTheMeasurement) {
    odometry::Parameters parameters;
    parameters.odometry.initialPositionVariance = 10.0;
    parameters.odometry.initialVelocityVariance = 10.0;
    // With v = 1e-6 against a prior of 1, the remaining variance is v / (1 + v), which is lower
    // than v by a relative 1e-6. That is inside the 1e-5 tolerance below; a much tighter prior
    // would not be.
    parameters.odometry.initialGyroBiasVariance = 1.0;
    const double s2 = noiseScaleSquared(parameters);
    const double v = 1e-6;
    const odometry::EkfStateLayout layout(parameters);
    const int c = layout.cam;
    // A trail slot is seven entries, position then quaternion. With cam at 20, slot 2 has its
    // position at 34 to 36 and its quaternion at 37 to 40.
    auto slotPosition = [c](int slot) { return c + 7 * slot; };
    const Eigen::Vector4d q = Eigen::Vector4d(0.8, 0.2, -0.4, 0.4).normalized();

    // The two vectors run in parallel: values[k] is the expected state entry at indices[k].
    // Entries not listed must stay exactly the same.
    struct Case {
        std::string name;
        std::function<void(EKF &)> apply;
        std::vector<int> indices;
        std::vector<double> values;
    };
    // Index -1 addresses the current pose, 0 or more a trail slot. The altitude and vertical
    // velocity calls take a standard deviation, hence sqrt(v), while the others take a variance or
    // covariance, so the same variance s2 * v is expected in each case.
    const std::vector<Case> cases = {
        {"velocity", [&](EKF &e) { e.updateVelocity({1, 2, 3}, v * Eigen::Matrix3d::Identity()); },
         {layout.vel, layout.vel + 1, layout.vel + 2}, {1, 2, 3}},
        {"zero velocity", [&](EKF &e) { e.updateZeroVelocity(v); },
         {layout.vel, layout.vel + 1, layout.vel + 2}, {0, 0, 0}},
        {"gyro bias", [&](EKF &e) { e.updateGyroBias({0.01, 0.02, 0.03}, v); },
         {layout.bga, layout.bga + 1, layout.bga + 2}, {0.01, 0.02, 0.03}},
        {"current position", [&](EKF &e) { e.updatePosition({4, 5, 6}, v * Eigen::Matrix3d::Identity(), -1); },
         {layout.pos, layout.pos + 1, layout.pos + 2}, {4, 5, 6}},
        {"trail position", [&](EKF &e) { e.updatePosition({4, 5, 6}, v * Eigen::Matrix3d::Identity(), 2); },
         {slotPosition(2), slotPosition(2) + 1, slotPosition(2) + 2}, {4, 5, 6}},
        {"isotropic position", [&](EKF &e) { e.updatePositionIsotropic({-1, 0.5, 2}, v, 5); },
         {slotPosition(5), slotPosition(5) + 1, slotPosition(5) + 2}, {-1, 0.5, 2}},
        {"horizontal position",
         [&](EKF &e) { e.updateHorizontalPosition({7, 8}, v * Eigen::Matrix2d::Identity(), 3); },
         {slotPosition(3), slotPosition(3) + 1}, {7, 8}},
        {"altitude", [&](EKF &e) { e.updateAltitude(12.5f, std::sqrt(v), 4); },
         {slotPosition(4) + 2}, {12.5}},
        // Single precision: the measured value is the rounded one.
        {"altitude rounded", [&](EKF &e) { e.updateAltitude(0.1f, std::sqrt(v), -1); },
         {layout.pos + 2}, {static_cast<double>(0.1f)}},
        {"vertical velocity", [&](EKF &e) { e.updateVerticalVelocity(-0.75f, std::sqrt(v)); },
         {layout.vel + 2}, {-0.75}},
        {"trail orientation", [&](EKF &e) { e.updateOrientation(q, v, 1); },
         {slotPosition(1) + 3, slotPosition(1) + 4, slotPosition(1) + 5, slotPosition(1) + 6},
         {q(0), q(1), q(2), q(3)}},
        // -q is the same rotation: the update uses q.
        {"negated orientation", [&](EKF &e) { e.updateOrientation(-q, v, -1); },
         {layout.ori, layout.ori + 1, layout.ori + 2, layout.ori + 3}, {q(0), q(1), q(2), q(3)}},
    };

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const auto ekf = EKF::create(parameters);
        Eigen::VectorXd x = ekf->getState();
        x.segment<3>(layout.pos) << 1.0, 2.0, 3.0;
        x.segment<3>(layout.vel) << 0.5, -0.5, 0.2;
        // Different positions per slot make an update that reaches the wrong slot easier to see.
        for (int slot = 0; slot < ekf->getCamPoseCount(); ++slot) {
            x.segment<3>(slotPosition(slot)) << 0.1 * slot, -0.1 * slot, 0.2 * slot;
        }
        ekf->setState(x);
        const Eigen::MatrixXd P = ekf->getCovariance();

        test.apply(*ekf);
        Eigen::VectorXd expectedState = x;
        std::vector<bool> measured(x.size(), false);
        for (std::size_t k = 0; k < test.indices.size(); ++k) {
            const int i = test.indices[k];
            EXPECT_NEAR(ekf->getState()(i), test.values[k], 1e-5) << i;
            EXPECT_NEAR(ekf->getCovariance()(i, i), s2 * v, 1e-5 * s2 * v) << i;
            // The measured entries, already checked with a tolerance, are taken over from the
            // filter, so the exact comparison after the loop tests only the others. It can be
            // exact because a zero cross-covariance gives a zero gain.
            expectedState(i) = ekf->getState()(i);
            measured[i] = true;
        }
        EXPECT_EQ(ekf->getState(), expectedState);
        for (int i = 0; i < P.rows(); ++i) {
            for (int j = 0; j < P.cols(); ++j) {
                if (measured[i] || measured[j]) continue;
                ASSERT_EQ(ekf->getCovariance()(i, j), P(i, j)) << i << ", " << j;
            }
        }
    }
}

// The gradient of a norm is the vector divided by its length, which has no value at zero. Both
// updates must leave the filter alone there instead of carrying a division by zero into state and
// covariance.
TEST(EkfAux, SpeedUpdatesAtZeroSpeedChangeNothing) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();
    ASSERT_EQ(ekf->getSpeed(), 0.0);
    ekf->updateSpeed(1.0, 0.01);
    ekf->updateHorizontalSpeed(1.0, 0.01);
    EXPECT_EQ(ekf->getState(), x);
    EXPECT_EQ(ekf->getCovariance(), P);

    // Purely vertical motion has no horizontal speed either.
    Eigen::VectorXd vertical = x;
    vertical(layout.vel + 2) = 2.0;
    ekf->setState(vertical);
    ekf->updateHorizontalSpeed(1.0, 0.01);
    EXPECT_EQ(ekf->getState(), vertical);
    EXPECT_EQ(ekf->getCovariance(), P);
}

// The speed updates are the Kalman update of the linearised norm.
TEST(EkfAux, SpeedUpdatesLineariseTheNorm) {
    const odometry::Parameters parameters;
    const double s2 = noiseScaleSquared(parameters);
    // One reference serves both updates, because the horizontal components come first in the
    // velocity block.
    for (const int dimensions : {3, 2}) {
        SCOPED_TRACE(dimensions);
        const auto ekf = test::movingFilter(parameters);
        const auto reference = test::cloneFilter(parameters, *ekf);
        const int vel = ekf->getStateLayout().vel;
        const double speed = 1.5;
        const double variance = 0.02;
        const double speedBefore = ekf->getSpeed();
        if (dimensions == 3) {
            ekf->updateSpeed(speed, variance);
        } else {
            ekf->updateHorizontalSpeed(speed, variance);
        }

        auto norm = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            return Eigen::VectorXd::Constant(1, x.segment(vel, dimensions).norm());
        };
        // Entries after the last velocity component used have no influence on the norm, so H stops
        // there. With vel at 3 and three dimensions it is 1 by 6.
        const Eigen::VectorXd head = reference->getState().head(vel + dimensions);
        const Eigen::MatrixXd H = test::numericalJacobian(norm, head);
        // A linear update works with the residual z - H x. Adding H x to the wanted residual makes
        // that difference equal to speed - |v|.
        const Eigen::VectorXd z = H * head + Eigen::VectorXd::Constant(1, speed - norm(head)(0));
        reference->updateLinear(z, H, Eigen::MatrixXd::Constant(1, 1, s2 * variance));

        EXPECT_LT(test::relativeDifference(reference->getState(), ekf->getState()), 1e-8);
        EXPECT_LT(test::relativeDifference(reference->getCovariance(), ekf->getCovariance()), 1e-8);
        // The speed must rise clearly, so the agreement above is not that of two updates with next
        // to no effect.
        EXPECT_GT(ekf->getSpeed(), speedBefore + 0.1);
    }
}

// Headings run clockwise from north and yaw counterclockwise from east, so yaw = 90 - heading: 90
// gives yaw 0, along x, and 270 gives -180, along minus x. The new filter starts at the identity
// orientation, which leaves the forward axis on x.
TEST(EkfAux, HeadingAtNinetyAndTwoHundredSeventyDegrees) {
    odometry::Parameters parameters;
    parameters.imuForward = Eigen::Vector3d(1.0, 0.0, 0.0);
    const auto ekf = EKF::create(parameters);
    const int ori = ekf->getStateLayout().ori;
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();

    // Forward along world x (east) is a heading of 90 degrees: the prediction
    // equals the measurement, only the yaw variance shrinks.
    ekf->updateHeading(90.0f, 1e-4, -1);
    EXPECT_LT((ekf->getState() - x).cwiseAbs().maxCoeff(), 1e-12);
    // Near the identity quaternion the last component carries the yaw, as about half the angle, so
    // its variance is the one that has to fall.
    EXPECT_LT(ekf->getCovariance()(ori + 3, ori + 3), 0.01 * P(ori + 3, ori + 3));

    // 270 degrees points the other way: more than 90 degrees apart, ignored.
    const Eigen::VectorXd x1 = ekf->getState();
    const Eigen::MatrixXd P1 = ekf->getCovariance();
    ekf->updateHeading(270.0f, 1e-4, -1);
    EXPECT_EQ(ekf->getState(), x1);
    EXPECT_EQ(ekf->getCovariance(), P1);

    // Without a forward axis in the calibration there is nothing to measure.
    const odometry::Parameters noForwardParameters;
    // This filter starts from the same prior as the first one, so x and P from the top of the test
    // serve as its expected values.
    const auto noForward = EKF::create(noForwardParameters);
    noForward->updateHeading(90.0f, 1e-4, -1);
    EXPECT_EQ(noForward->getState(), x);
    EXPECT_EQ(noForward->getCovariance(), P);
}

// The magnetometer heading is the update of the normalised horizontal world
// direction of the bias-corrected reading, with the noise free along the
// measured heading.
TEST(EkfAux, MagnetometerHeadingLinearisation) {
    odometry::Parameters parameters;
    parameters.odometry.initialBmaVariance = 0.05;
    parameters.odometry.initialBma = {0.02, -0.01, 0.03};
    const double s2 = noiseScaleSquared(parameters);
    const Eigen::Vector3d magnetometer(0.3, 0.1, -0.4);
    const double variance = 0.01;
    for (const int trailIndex : {-1, 2}) {
        SCOPED_TRACE(trailIndex);
        const auto ekf = test::movingFilter(parameters);
        const auto reference = test::cloneFilter(parameters, *ekf);
        const odometry::EkfStateLayout &layout = ekf->getStateLayout();
        // The bias must have its own block in the state; with a negative offset the segment taken
        // in the lambda below would start before the vector.
        ASSERT_GE(layout.bma, 0);
        const int oi = trailIndex < 0 ? layout.ori : layout.cam + 7 * trailIndex + 3;
        // The Jacobian has to reach the later of the two blocks it depends on, orientation and
        // bias.
        const int columns = std::max(oi + 4, layout.bma + 3);

        auto direction = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            const Eigen::Matrix3d R = util::quaternionRotationMatrix(x.segment<4>(oi));
            // The rotation takes world vectors to the body frame, so its transpose brings the
            // corrected reading into the world. Normalising then removes the field strength.
            const Eigen::Vector3d world = R.transpose() * (magnetometer - x.segment<3>(layout.bma));
            return world.head<2>().normalized();
        };
        const Eigen::VectorXd head = reference->getState().head(columns);
        const Eigen::VectorXd predicted = direction(head);
        // A measured heading 20 degrees from the predicted one.
        const double predictedHeading = (M_PI / 2.0 - std::atan2(predicted(1), predicted(0))) * 180.0 / M_PI;
        // A predicted direction (1, 0) has heading 90, which makes the measurement 110. The offset
        // gives the update a residual other than zero.
        const double heading = predictedHeading + 20.0;

        const Eigen::VectorXd before = ekf->getState();
        ekf->updateMagnetometerHeading(magnetometer, heading, variance, trailIndex);
        EXPECT_GT((ekf->getState() - before).norm(), 1e-3);

        const double yaw = util::headingToEnuYaw(heading);
        const Eigen::Vector2d m(std::cos(yaw), std::sin(yaw));
        // m points along the measured heading and l at right angles to it. For a gap of 20 degrees
        // the residual m - predicted is 1 - cos 20 = 0.06 along m and 0.34 in size along l. The
        // variance 1e5 makes the part along m count for almost nothing, so the correction comes
        // from the angle.
        const Eigen::Vector2d l(-std::sin(yaw), std::cos(yaw));
        const Eigen::MatrixXd R = s2 * (1e5 * m * m.transpose() + variance * l * l.transpose());
        const Eigen::MatrixXd H = test::numericalJacobian(direction, head);
        reference->updateWithResidual(m - predicted, H, R);

        EXPECT_LT(test::relativeDifference(reference->getState(), ekf->getState()), 1e-8);
        EXPECT_LT(test::relativeDifference(reference->getCovariance(), ekf->getCovariance()), 1e-7);
    }
}

// The fifth argument of updateHeadingDirection controls the gate: 1.0 has it on, -1.0 turns it
// off. The forward axis is passed in, so the parameters need none. The same 150 degree measurement
// is tried both ways, which ties its rejection to the gate.
TEST(EkfAux, HeadingGate) {
    const odometry::Parameters parameters;
    const Eigen::Vector3d forward(1.0, 0.0, 0.0);
    // A known orientation with a tight yaw: a measurement 60 degrees off
    // with a small variance is far outside the gate.
    auto filter = [&] {
        auto ekf = EKF::create(parameters);
        // The last argument false gives the yaw a very small variance. With a wide yaw prior, 60
        // degrees could be plausible and pass the gate.
        ekf->initializeAtRest(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
        return ekf;
    };
    const auto gated = filter();
    const Eigen::VectorXd x = gated->getState();
    const Eigen::MatrixXd P = gated->getCovariance();
    gated->updateHeadingDirection(150.0, forward, 1e-8, -1, 1.0, false);
    EXPECT_EQ(gated->getState(), x);
    EXPECT_EQ(gated->getCovariance(), P);

    const auto ungated = filter();
    ungated->updateHeadingDirection(150.0, forward, 1e-8, -1, -1.0, false);
    EXPECT_GT((ungated->getState() - x).norm(), 0.01);
    // A measurement within the gate is applied with the gate on, too.
    const auto near = filter();
    near->updateHeadingDirection(90.5, forward, 1e-4, -1, 1.0, false);
    EXPECT_GT((near->getState() - x).norm(), 0.0);
    const int ori = near->getStateLayout().ori;
    EXPECT_LT(near->getCovariance()(ori + 3, ori + 3), P(ori + 3, ori + 3));
}

TEST(EkfAux, InitialZeroVelocityWindow) {
    const odometry::Parameters parameters;
    const auto &o = parameters.odometry;
    const double s2 = noiseScaleSquared(parameters);
    const auto ekf = EKF::create(parameters);
    const Eigen::Vector3d gyro(0.1, -0.2, 0.1);
    const Eigen::Vector3d acc(0.3, 0.2, 9.9);
    const int vel = ekf->getStateLayout().vel;

    // applied says whether the pseudo-update must act at filter time t. 0.05 is too soon after 0.
    // 0.1 is far enough from 0, so the skipped call did not restart the interval. 2.05 is long
    // after 0.1 but lies past the start-up window.
    struct Step {
        double t;
        bool applied;
    };
    // The first call sees the initial -1 as the last time.
    for (const Step step : {Step{0.0, true}, Step{0.05, false}, Step{0.1, true}, Step{2.05, false}}) {
        SCOPED_TRACE(step.t);
        ekf->predict(step.t, gyro, acc);
        const Eigen::VectorXd x = ekf->getState();
        const Eigen::MatrixXd P = ekf->getCovariance();
        ekf->updateInitialZeroVelocity();
        if (!step.applied) {
            EXPECT_EQ(ekf->getState(), x);
            EXPECT_EQ(ekf->getCovariance(), P);
            continue;
        }
        const Eigen::Matrix3d Pvv = P.block<3, 3>(vel, vel);
        // The variance grows as exp(2 t / T), so the deviation grows by a factor e per time
        // constant T; at t = 0 the factor is 1. The pseudo-update thus gets weaker with time.
        const Eigen::Matrix3d R = s2 * o.initialZeroVelocityNoise *
                                  std::exp(2.0 * step.t / o.initialZeroVelocityTimeConstant) *
                                  Eigen::Matrix3d::Identity();
        const Eigen::Matrix3d expected = Pvv - Pvv * (Pvv + R).inverse() * Pvv;
        EXPECT_LT((ekf->getVelocityCovariance() - expected).cwiseAbs().maxCoeff(),
                  1e-9 * expected.cwiseAbs().maxCoeff());
    }

    // After any zero-velocity update the pseudo-update never comes back.
    const auto seen = EKF::create(parameters);
    // At time 0 the pseudo-update acted in the loop above, so its absence here comes from the
    // updateZeroVelocity call before it.
    seen->predict(0.0, gyro, acc);
    seen->updateZeroVelocity(1e-2);
    const Eigen::VectorXd x = seen->getState();
    const Eigen::MatrixXd P = seen->getCovariance();
    seen->updateInitialZeroVelocity();
    EXPECT_EQ(seen->getState(), x);
    EXPECT_EQ(seen->getCovariance(), P);
}

// setPose on trail pose 3 of a filter with a full trail and a point.
TEST(EkfAux, SetPoseMovesTheTrajectoryRigidly) {
    odometry::Parameters parameters;
    parameters.odometry.ekfPointCount = 1;
    const auto ekf = test::movingFilter(parameters, 100, 4);
    ekf->resetPoint(0, Eigen::Vector3d(1.0, 2.0, 3.0));
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    const int n = ekf->getStateSize();
    const int L = ekf->getCamPoseCount();
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();
    auto position = [](const Eigen::VectorXd &s, const odometry::EkfStateLayout &l, int i) {
        return Eigen::Vector3d(s.segment<3>(i < 0 ? l.pos : l.cam + 7 * i));
    };
    auto orientation = [](const Eigen::VectorXd &s, const odometry::EkfStateLayout &l, int i) {
        return Eigen::Vector4d(s.segment<4>(i < 0 ? l.ori : l.cam + 7 * i + 3));
    };

    const Eigen::Vector3d p(5.0, -2.0, 1.0);
    const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.5, 0.2, 0.7).normalized();
    ekf->setPose(p, q, 3);
    const Eigen::VectorXd &y = ekf->getState();
    EXPECT_LT((position(y, layout, 3) - p).norm(), 1e-12);
    EXPECT_LT((orientation(y, layout, 3) - q).norm(), 1e-12);

    // Every pair of poses keeps its distance, its relative placement in the
    // body frame and its relative rotation.
    for (int i = -1; i < L; ++i) {
        for (int j = -1; j < L; ++j) {
            const Eigen::Vector3d before = position(x, layout, j) - position(x, layout, i);
            const Eigen::Vector3d after = position(y, layout, j) - position(y, layout, i);
            ASSERT_NEAR(after.norm(), before.norm(), 1e-12) << i << ", " << j;
            // The rotation takes world vectors to body i, so Ri * (pj - pi) is where pose j lies
            // as seen from pose i. A rigid move changes both factors but not the product.
            const Eigen::Matrix3d Ri = util::quaternionRotationMatrix(orientation(x, layout, i));
            const Eigen::Matrix3d Ri2 = util::quaternionRotationMatrix(orientation(y, layout, i));
            ASSERT_LT((Ri2 * after - Ri * before).norm(), 1e-12) << i << ", " << j;
            // If each new quaternion is q_i delta, the product becomes q_i delta conj(delta)
            // conj(q_j) = q_i conj(q_j). The common factor cancels, sign included, so the
            // difference can be compared directly.
            const Eigen::Vector4d relative = quaternionProduct(
                orientation(x, layout, i), util::quaternionConjugate(orientation(x, layout, j)));
            const Eigen::Vector4d relative2 = quaternionProduct(
                orientation(y, layout, i), util::quaternionConjugate(orientation(y, layout, j)));
            ASSERT_LT((relative2 - relative).norm(), 1e-12) << i << ", " << j;
        }
    }
    // The velocity turns with the poses; biases, calibration and points stay.
    const Eigen::Matrix3d R = util::quaternionRotationMatrix(orientation(x, layout, -1));
    const Eigen::Matrix3d R2 = util::quaternionRotationMatrix(orientation(y, layout, -1));
    EXPECT_LT((R2 * y.segment<3>(layout.vel) - R * x.segment<3>(layout.vel)).norm(), 1e-12);
    EXPECT_EQ(y.segment(layout.bga, layout.cam - layout.bga), x.segment(layout.bga, layout.cam - layout.bga));
    EXPECT_EQ(ekf->getPoint(0), Eigen::Vector3d(1.0, 2.0, 3.0));

    // P = T P T^T with T the dense map of the re-anchoring.
    const Eigen::Vector4d delta =
        quaternionProduct(util::quaternionConjugate(orientation(x, layout, 3)), q);
    // delta is conj(q_3) q, so q_3 delta gives the requested q. Orientations map world to body,
    // hence world vectors turn by the transpose: R(q_i) R(delta) p' = R(q_i) p holds for p' =
    // R(delta)^T p.
    const Eigen::Matrix3d rotation = util::quaternionRotationMatrix(delta).transpose();
    const Eigen::Matrix4d right = util::quaternionRightMatrix(delta);
    // Biases, calibration and points keep their identity rows. The anchor pose counts as a
    // constant, so T has no blocks that couple the other poses to slot 3.
    Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
    T.block<3, 3>(layout.pos, layout.pos) = rotation;
    T.block<3, 3>(layout.vel, layout.vel) = rotation;
    T.block<4, 4>(layout.ori, layout.ori) = right;
    for (int i = 0; i < L; ++i) {
        T.block<3, 3>(layout.cam + 7 * i, layout.cam + 7 * i) = rotation;
        T.block<4, 4>(layout.cam + 7 * i + 3, layout.cam + 7 * i + 3) = right;
    }
    EXPECT_LT(test::relativeDifference(T * P * T.transpose(), ekf->getCovariance()), 1e-13);
}

TEST(EkfAux, SetPoseAtTheOwnPoseAndSetPosition) {
    const odometry::Parameters parameters;
    const auto ekf = test::movingFilter(parameters, 60, 4);
    const Eigen::VectorXd x = ekf->getState();
    const Eigen::MatrixXd P = ekf->getCovariance();
    ekf->setPose(ekf->getPosition(), ekf->getOrientation(), -1);
    EXPECT_LT(test::relativeDifference(x, ekf->getState()), 1e-14);
    EXPECT_LT(test::relativeDifference(P, ekf->getCovariance()), 1e-14);

    // setPosition translates the current pose and every slot, filled or not.
    ekf->setState(x);
    // Writing back the saved copies removes the rounding left by setPose, which the exact
    // covariance comparison below would not tolerate.
    ekf->setCovariance(P);
    const Eigen::Vector3d shift = Eigen::Vector3d(3.0, -1.0, 2.0) - x.segment<3>(0);
    ekf->setPosition(Eigen::Vector3d(3.0, -1.0, 2.0));
    EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d(3.0, -1.0, 2.0));
    for (int i = 0; i < ekf->getCamPoseCount(); ++i) {
        const int start = ekf->getStateLayout().cam + 7 * i;
        EXPECT_LT((ekf->getTrailPosition(i) - (x.segment<3>(start) + shift)).norm(), 1e-12) << i;
    }
    EXPECT_EQ(ekf->getCovariance(), P);
}

TEST(EkfAux, InitializeSetsThePoseAndItsPrior) {
    const odometry::Parameters parameters;
    const double s2 = noiseScaleSquared(parameters);
    // The squared deviation is about 1e-3, so with s2 = 250000 this is about 250. The velocity
    // deviation 0.01 passed below is not scaled: it must give a variance of 1e-4.
    const double orientationVariance = 0.0316227766 * 0.0316227766 * s2;
    const Eigen::Vector3d p(1.0, 2.0, -0.5);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, 0.2, -0.3).normalized();

    // Full uncertainty: isotropic, whatever q; velocity deviation as given.
    const auto ekf = test::movingFilter(parameters, 60, 4);
    const odometry::EkfStateLayout &layout = ekf->getStateLayout();
    // Kept to compare the gyro bias block, which must survive, and to confirm that the old
    // orientation was correlated with the trail.
    const Eigen::MatrixXd before = ekf->getCovariance();
    ekf->initialize(p, q, Eigen::Vector3d(0.5, 0.0, 0.1), true, 0.01);
    EXPECT_LT((ekf->getPosition() - p).norm(), 1e-12);
    EXPECT_LT((ekf->getOrientation() - q).norm(), 1e-15);
    for (int i = 0; i < ekf->getCamPoseCount(); ++i) {
        EXPECT_LT((ekf->getTrailOrientation(i) - q).norm(), 1e-15) << i;
    }
    EXPECT_EQ(ekf->getVelocity(), Eigen::Vector3d(0.5, 0.0, 0.1));
    const Eigen::MatrixXd &P = ekf->getCovariance();
    EXPECT_LT((P.block<4, 4>(layout.ori, layout.ori) - orientationVariance * Eigen::Matrix4d::Identity())
                  .cwiseAbs().maxCoeff(), 1e-12 * orientationVariance);
    EXPECT_EQ(ekf->getVelocityCovariance(), (1e-4 * Eigen::Matrix3d::Identity()).eval());
    EXPECT_EQ(P.block(layout.bga, layout.bga, 3, 3), before.block(layout.bga, layout.bga, 3, 3));
    // The replaced blocks start uncorrelated, so P stays a covariance (the
    // trail held copies of the old, correlated orientation).
    ASSERT_FALSE(before.block(layout.ori, layout.cam, 4, 7).isZero(0.0));
    for (const auto &[start, size] : {std::pair{layout.ori, 4}, std::pair{layout.vel, 3}}) {
        Eigen::MatrixXd rows = P.middleRows(start, size);
        // What remains after clearing the block itself are the cross-covariances with the rest of
        // the state; the tolerance 0.0 demands exact zeros.
        rows.middleCols(start, size).setZero();
        EXPECT_TRUE(rows.isZero(0.0)) << start;
    }
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());

    // Level start with a nearly known tilt: the scalar part and the yaw get
    // the small weights.
    const auto level = EKF::create(parameters);
    // initializeAtRest sets the velocity to zero but must keep its covariance.
    const Eigen::Matrix3d velocityCovariance = level->getVelocityCovariance();
    level->initializeAtRest(p, Eigen::Vector4d(1, 0, 0, 0), false);
    // The weights follow the quaternion order, scalar first. With 250 for the two tilt entries,
    // the scalar part and the yaw get 2.5e-4.
    const Eigen::Vector4d weights(1e-6, 1.0, 1.0, 1e-6);
    EXPECT_LT((level->getCovariance().block<4, 4>(layout.ori, layout.ori) -
               Eigen::Matrix4d(orientationVariance * weights.asDiagonal()))
                  .cwiseAbs().maxCoeff(), 1e-12 * orientationVariance);
    EXPECT_EQ(level->getVelocity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(level->getVelocityCovariance(), velocityCovariance);
    EXPECT_EQ(level->getPosition(), p);
}

} // namespace
