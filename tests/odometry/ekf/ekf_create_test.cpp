/*
 * Checks what EKF::create builds from a set of parameters (state layout, prior, configured start
 * values, rejected sizes) and the accessors for time, speed and trail poses. It also reaches into
 * the implementation class to test the sparse maps that shift and drop trail slots, and it tests
 * the renormalising of quaternions. The index arithmetic follows one layout: fixed blocks first,
 * then seven entries per trail slot, then three per point.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "tests/odometry/ekf/ekf_test_parameters.hpp"

namespace {

using odometry::EKF;

TEST(EkfCreate, DefaultPriorStateAndCovariance) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    ASSERT_EQ(ekf->getStateSize(), 160);
    EXPECT_EQ(ekf->getCamPoseCount(), 20);

    Eigen::VectorXd expectedState = Eigen::VectorXd::Zero(160);
    // Entry 6 is the scalar part of the current quaternion and offset 3 that of each slot, so all
    // poses start at the identity rotation.
    expectedState(6) = 1.0;
    for (int i = 0; i < 20; ++i) expectedState(20 + 7 * i + 3) = 1.0;
    expectedState.segment<3>(16).setOnes();  // BAT
    EXPECT_EQ(ekf->getState(), expectedState);

    const double s2 = 500.0 * 500.0;
    const auto squared = [](double v) { return v * v; };
    Eigen::VectorXd expectedDiagonal(160);
    // Eigen's comma initialiser needs exactly 160 entries: 3 + 3 + 4 + 3 + 3 + 3 + 1 = 20 for the
    // fixed blocks and 140 zeros, which the loop then fills for the 20 slots.
    expectedDiagonal << Eigen::Vector3d::Constant(squared(1e-5)), Eigen::Vector3d::Constant(squared(0.1)),
        Eigen::Vector4d::Ones(), Eigen::Vector3d::Constant(squared(1e-4)),
        Eigen::Vector3d::Constant(squared(0.01)), Eigen::Vector3d::Constant(squared(1e-5)),
        squared(1e-5), Eigen::VectorXd::Zero(140);
    for (int i = 0; i < 20; ++i) {
        expectedDiagonal.segment<3>(20 + 7 * i).setConstant(squared(100.0));
        expectedDiagonal.segment<4>(23 + 7 * i).setConstant(squared(3.16227766));
    }
    expectedDiagonal *= s2;
    const Eigen::MatrixXd &P = ekf->getCovariance();
    EXPECT_EQ(P, Eigen::MatrixXd(expectedDiagonal.asDiagonal()));
    // The figures of the default prior.
    EXPECT_NEAR(P(0, 0), 2.5e-5, 1e-18);
    // For example, a velocity deviation of 0.1 gives 0.01 * 250000 = 2500.
    EXPECT_NEAR(P(3, 3), 2500.0, 1e-9);
    EXPECT_EQ(P(6, 6), 250000.0);
    EXPECT_NEAR(P(16, 16), 2.5e-5, 1e-18);
    EXPECT_NEAR(P(19, 19), 2.5e-5, 1e-18);
    EXPECT_NEAR(P(20, 20), 2.5e9, 1e-3);
    EXPECT_NEAR(P(23, 23), squared(3.16227766 * 500.0), 1e-6);
    EXPECT_EQ(ekf->copyCovariance(), P);

    EXPECT_EQ(ekf->getBat(), Eigen::Vector3d::Ones());
    EXPECT_EQ(ekf->getBatVariance(), Eigen::Vector3d::Constant(P(16, 16)));
    EXPECT_EQ(ekf->getBgaVariance(), Eigen::Vector3d::Constant(P(10, 10)));
    EXPECT_EQ(ekf->getBaaVariance(), Eigen::Vector3d::Constant(P(13, 13)));
    EXPECT_EQ(ekf->getBmaVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->getPositionCovariance(), Eigen::Matrix3d(P.block<3, 3>(0, 0)));
    EXPECT_EQ(ekf->getVelocityCovariance(), Eigen::Matrix3d(P.block<3, 3>(3, 3)));
    EXPECT_EQ(ekf->getOrientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->getTrailOrientation(19), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->getTimeShift(), 0.0);
    EXPECT_FALSE(ekf->getStationary());
    ekf->setStationary(true);
    EXPECT_TRUE(ekf->getStationary());
}

TEST(EkfCreate, ConfiguredInitialValues) {
    odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[7], 2, 1);
    auto &o = parameters.odometry;
    parameters.accelerometerAdditiveBias = Eigen::Vector3d(0.1, 0.2, 0.3);
    parameters.gyroscopeAdditiveBias = Eigen::Vector3d(0.01, 0.02, 0.03);
    o.initialPosition = {1.0, 2.0, 3.0};
    o.initialAccBias = {-0.1, -0.2, -0.3};
    o.initialBma = {5.0, 6.0, 7.0};
    o.initialBat = {1.1, 0.9, 1.05};
    const auto ekf = EKF::create(parameters);
    EXPECT_EQ(ekf->getPosition(), Eigen::Vector3d(1, 2, 3));
    // initialAccBias wins over accelerometerAdditiveBias, which is set to other values above. The
    // gyro bias falls back on gyroscopeAdditiveBias while initialGyroBias is not set; further down
    // the list is filled and wins.
    EXPECT_EQ(ekf->getBaa(), Eigen::Vector3d(-0.1, -0.2, -0.3));
    EXPECT_EQ(ekf->getBga(), Eigen::Vector3d(0.01, 0.02, 0.03));
    EXPECT_EQ(ekf->getBma(), Eigen::Vector3d(5, 6, 7));
    EXPECT_EQ(ekf->getBat(), Eigen::Vector3d(1.1, 0.9, 1.05));
    EXPECT_EQ(ekf->getBmaVariance(), Eigen::Vector3d::Constant(0.01 * 0.01 * 500.0 * 500.0));
    // 23 fixed entries, two slots of seven and one point of three make 40, so the point starts at
    // 23 + 14 = 37.
    EXPECT_EQ(ekf->getStateSize(), 23 + 14 + 3);
    EXPECT_EQ(ekf->getPointIndex(0), 37);
    EXPECT_EQ(ekf->getPointIndex(-1), -1);
    EXPECT_EQ(ekf->getPoint(0), Eigen::Vector3d::Zero());

    // The override wins over the initial position; lists of another length
    // are ignored.
    o.initialPositionOverride = {4.0, 5.0, 6.0};
    o.initialGyroBias = {0.5, 0.5, 0.5};
    EXPECT_EQ(EKF::create(parameters)->getPosition(), Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(EKF::create(parameters)->getBga(), Eigen::Vector3d::Constant(0.5));
    for (const std::vector<double> &position : {std::vector<double>{1, 2}, {1, 2, 3, 4}}) {
        odometry::Parameters other;
        other.odometry.initialPosition = position;
        EXPECT_EQ(EKF::create(other)->getPosition(), Eigen::Vector3d::Zero());
    }

    // Without the blocks: BAT reads as ones, BMA as the configured fixed bias.
    odometry::Parameters without = test::ekfParameters(test::EKF_BLOCK_CASES[0], 2);
    without.odometry.initialBma = {5.0, 6.0, 7.0};
    const auto plain = EKF::create(without);
    EXPECT_EQ(plain->getBat(), Eigen::Vector3d::Ones());
    EXPECT_EQ(plain->getBatVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(plain->getBma(), Eigen::Vector3d(5, 6, 7));
    EXPECT_EQ(plain->getBmaVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(EKF::create(odometry::Parameters())->getBma(), Eigen::Vector3d::Zero());
}

TEST(EkfCreate, TimeAndTrailTimes) {
    const odometry::Parameters parameters;
    const auto ekf = EKF::create(parameters);
    double t = 0.0;
    // Without a time, getTime returns false and still writes -1 to its argument. The trail time
    // count is already 1, yet index 0 throws.
    EXPECT_FALSE(ekf->getTime(t));
    EXPECT_EQ(t, -1.0);
    EXPECT_EQ(ekf->getTrailTimeCount(), 1);
    EXPECT_THROW(ekf->getTrailTime(0), std::out_of_range);
    // The filter time before there is one is an internal error.
    EXPECT_THROW(ekf->getTrailTime(-1), std::runtime_error);

    ekf->setTime(5.0);
    EXPECT_TRUE(ekf->getTime(t));
    EXPECT_EQ(t, 5.0);
    EXPECT_EQ(ekf->getTrailTime(-1), 5.0);
}

TEST(EkfCreate, SpeedsAndTrailAccess) {
    odometry::Parameters parameters;
    parameters.odometry.initialPosition = {1.0, 2.0, 3.0};
    const auto ekf = EKF::create(parameters);
    EXPECT_EQ(ekf->getTrailPosition(-1), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(ekf->getTrailOrientation(-1), ekf->getOrientation());
    EXPECT_EQ(ekf->getSpeed(), 0.0);
    // A velocity through an update of the velocity block.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, 6);
    // The last three of the six columns pick the velocity, which starts at entry 3. With noise of
    // 1e-20 the measurement practically replaces the prior, and (3, 4, 12) has length 13 and
    // horizontal length 5.
    H.rightCols(3).setIdentity();
    ekf->updateLinear(Eigen::Vector3d(3.0, 4.0, 12.0), H, Eigen::Matrix3d::Identity() * 1e-20);
    EXPECT_NEAR(ekf->getSpeed(), 13.0, 1e-9);
    EXPECT_NEAR(ekf->getHorizontalSpeed(), 5.0, 1e-9);
}

TEST(EkfCreate, InvalidSizes) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = -1;
    EXPECT_THROW(EKF::create(parameters), std::invalid_argument);
    // The trail length is made valid again so that the second exception can come only from the
    // point count.
    parameters.odometry.cameraTrailLength = 2;
    parameters.odometry.ekfPointCount = -2;
    EXPECT_THROW(EKF::create(parameters), std::invalid_argument);
}

// Applies a sparse map to a state vector.
Eigen::VectorXd apply(const Eigen::SparseMatrix<double> &map, const Eigen::VectorXd &x) {
    return map * x;
}

TEST(EkfCreate, TrailMaps) {
    // Three slots and one point; state entries numbered so that moves show.
    const odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[0], 3, 1);
    const auto ekf = EKF::create(parameters);
    // The trail maps are reached through the implementation class; the cast to a reference throws
    // if create returned another type.
    const auto &filter = dynamic_cast<const odometry::EKFImplementation &>(*ekf);
    const int n = 16 + 21 + 3;
    ASSERT_EQ(ekf->getStateSize(), n);
    // Entry i holds i + 1, so slot 0 reads 17 to 23, and the current pose reads 1, 2, 3 and 7 to
    // 10, since the velocity lies in between.
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(n, 1.0, n);
    const auto slot = [](const Eigen::VectorXd &v, int i) { return Eigen::VectorXd(v.segment(16 + 7 * i, 7)); };
    Eigen::VectorXd current(7);
    current << x.segment<3>(0), x.segment<4>(6);
    const Eigen::VectorXd points = x.tail(3);

    ASSERT_EQ(filter.trailShifts().size(), 3u);
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        // Map j puts the current pose into slot 0, moves slots 0 to j - 1 up by one index and
        // overwrites slot j. With j = 1, slot 1 gets the old slot 0, the old slot 1 is lost and
        // slot 2 stays.
        const Eigen::VectorXd y = apply(filter.trailShifts()[j], x);
        EXPECT_EQ(y.head(16), x.head(16));
        EXPECT_EQ(slot(y, 0), current);
        for (int i = 1; i <= j; ++i) EXPECT_EQ(slot(y, i), slot(x, i - 1));
        for (int i = j + 1; i < 3; ++i) EXPECT_EQ(slot(y, i), slot(x, i));
        EXPECT_EQ(y.tail(3), points);
    }

    const Eigen::VectorXd dropped = apply(filter.dropNewestTrailMatrix(), x);
    EXPECT_EQ(dropped.head(16), x.head(16));
    EXPECT_EQ(slot(dropped, 0), slot(x, 1));
    EXPECT_EQ(slot(dropped, 1), slot(x, 2));
    EXPECT_EQ(slot(dropped, 2), Eigen::VectorXd::Zero(7));
    EXPECT_EQ(dropped.tail(3), points);

    Eigen::VectorXd noise = Eigen::VectorXd::Zero(n);
    // Only slot 0, where the new copy of the pose goes, receives noise: 1e-12 * 250000 = 2.5e-7 on
    // each entry.
    noise.segment(16, 7).setConstant(1e-12 * (500.0 * 500.0));
    EXPECT_EQ(Eigen::MatrixXd(filter.trailAppendNoiseMatrix()), Eigen::MatrixXd(noise.asDiagonal()));

    // No trail: no shift matrices, and the filter still works.
    const odometry::Parameters noTrail = test::ekfParameters(test::EKF_BLOCK_CASES[0], 0);
    const auto bare = EKF::create(noTrail);
    EXPECT_EQ(bare->getStateSize(), 16);
    EXPECT_TRUE(dynamic_cast<const odometry::EKFImplementation &>(*bare).trailShifts().empty());
}

TEST(EkfCreate, NormalizeQuaternions) {
    const odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[0], 2);
    const auto ekf = EKF::create(parameters);
    // Pull trail slot 1's quaternion to twice its length with a linear update,
    // which renormalises only the current orientation.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, 16 + 7 + 7);
    // The 30 columns end with slot 1, whose quaternion takes the last four, entries 26 to 29.
    H.rightCols(4).setIdentity();
    ekf->updateLinear(Eigen::Vector4d(2, 0, 0, 0), H, Eigen::Matrix4d::Identity() * 1e-20);
    EXPECT_NEAR(ekf->getTrailOrientation(1)(0), 2.0, 1e-9);

    // With true the trail is left alone: the result is 1 and slot 1 keeps its length of 2.
    EXPECT_DOUBLE_EQ(ekf->normalizeQuaternions(true), 1.0);
    EXPECT_NEAR(ekf->getTrailOrientation(1)(0), 2.0, 1e-9);
    // With false the trail is normalised too, and the result is slot 1's squared norm from before,
    // 2 * 2 = 4. Squaring turns a length error of 1e-9 into about 4e-9, hence the wider tolerance.
    EXPECT_NEAR(ekf->normalizeQuaternions(false), 4.0, 1e-8);
    EXPECT_EQ(ekf->getTrailOrientation(1), Eigen::Vector4d(1, 0, 0, 0));

    // Without a trail the current quaternion's squared norm comes back.
    // The filter keeps a pointer to its settings: they must outlive it.
    const odometry::Parameters bareParameters = test::ekfParameters(test::EKF_BLOCK_CASES[0], 0);
    const auto bare = EKF::create(bareParameters);
    EXPECT_EQ(bare->normalizeQuaternions(false), 1.0);
}

} // namespace
