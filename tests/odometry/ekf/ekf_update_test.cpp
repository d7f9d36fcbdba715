#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/ekf/chi_squared.hpp"
#include "odometry/ekf/ekf_dense_kernels.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_innovation_ldlt.hpp"
#include "odometry/ekf/ekf_innovation_llt.hpp"
#include "tests/odometry/ekf/ekf_test_filters.hpp"
#include "tests/odometry/ekf/ekf_test_parameters.hpp"

namespace {

using odometry::EKF;
using odometry::EkfPoseMeasurement;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A filter whose position prior is exactly zero, so that a gate on the
// horizontal position sees S = sigma^2 I exactly (times the noise scale
// squared, which the filter keeps in every covariance).
test::OwnedFilter exactGateFilter(double noiseScale = 1.0) {
    odometry::Parameters parameters;
    parameters.odometry.ekfBaseStd = noiseScale;
    parameters.odometry.initialPositionVariance = 0.0;
    return test::ownedFilter(parameters);
}

Eigen::MatrixXd horizontalPositionJacobian() {
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 3);
    H(0, 0) = H(1, 1) = 1.0;
    return H;
}

// The gates answer in the measurement's own units whatever the noise scale
// (1, and the default 500).
TEST(EkfGate, ReturnCodes) {
    for (const double noiseScale : {1.0, 500.0}) {
        SCOPED_TRACE(noiseScale);
        const auto ekf = exactGateFilter(noiseScale);
        const Eigen::MatrixXd H = horizontalPositionJacobian();
        const Eigen::Vector2d predicted(0.0, 0.0);
        struct Case {
            Eigen::Vector2d measured;
            double sigma;
            double rmsLimit;
            int expected;
        };
        // r = (3, 4): rms = sqrt(12.5) = 3.54, distance = 25 / sigma^2.
        const Eigen::Vector2d r(3.0, 4.0);
        const Case cases[] = {
            {r, 3.0, -1.0, 0},    // 25 / 9 = 2.8 < 5.99
            {r, 2.0, -1.0, 3},    // 6.25 > 5.99
            {r, 3.0, 4.0, 0},     // rms passes
            {r, 3.0, 3.5, 2},     // rms 3.54 > 3.5
            {r, 2.0, 3.5, 2},     // both would fail: the RMS test answers first
            {r, -1.0, -1.0, 0},   // no test at all
            {r, -1.0, 3.5, 2},    // RMS only
            {r, -1.0, 4.0, 0},
            {Eigen::Vector2d(NaN, 0.0), 3.0, -1.0, 3},  // non-finite residuals fail
            {Eigen::Vector2d(NaN, 0.0), -1.0, 4.0, 3},
            {Eigen::Vector2d(INF, 0.0), -1.0, -1.0, 3},
            {Eigen::Vector2d(INF, 0.0), 3.0, 4.0, 3},
        };
        const Eigen::VectorXd stateBefore = ekf->getState();
        const Eigen::MatrixXd covarianceBefore = ekf->getCovariance();
        for (const Case &c : cases) {
            EXPECT_EQ(ekf->testUpdate(H, predicted, c.measured, c.sigma, c.rmsLimit), c.expected)
                << c.measured.transpose() << " sigma " << c.sigma << " rms " << c.rmsLimit;
        }
        EXPECT_EQ(ekf->getState(), stateBefore);
        EXPECT_EQ(ekf->getCovariance(), covarianceBefore);
        // The chi-squared test takes its noise as the filter stores it.
        const double s2 = noiseScale * noiseScale;
        EXPECT_EQ(ekf->testChiSquared(r, H, s2 * 4.0 * Eigen::Matrix2d::Identity()), 3);
        EXPECT_EQ(ekf->testChiSquared(r, H, s2 * 9.0 * Eigen::Matrix2d::Identity()), 0);
    }
}

TEST(EkfGate, DistanceEqualToTheLimitPasses) {
    const auto ekf = exactGateFilter();
    const Eigen::MatrixXd H = horizontalPositionJacobian();
    const double limit = odometry::chiSquared95Table[2];
    // Find a residual whose squared norm is exactly the limit (S = I): try
    // values of b around sqrt(limit - a^2) for a few a.
    Eigen::Vector2d residual(NaN, NaN);
    for (const double a : {0.0, 0.5, 1.0, 1.5, 2.0}) {
        double b = std::sqrt(limit - a * a);
        for (int k = 0; k < 8; ++k) b = std::nextafter(b, 0.0);
        for (int k = 0; k < 16 && std::isnan(residual(0)); ++k, b = std::nextafter(b, 10.0)) {
            if (a * a + b * b == limit) residual = Eigen::Vector2d(a, b);
        }
    }
    ASSERT_FALSE(std::isnan(residual(0))) << "no exact residual found";
    const Eigen::Vector2d zero(0.0, 0.0);
    EXPECT_EQ(ekf->testUpdate(H, zero, residual, 1.0, -1.0), 0);
    const Eigen::Matrix2d R = Eigen::Matrix2d::Identity();
    EXPECT_EQ(ekf->testChiSquared(residual, H, R), 0);
    // One step further out fails.
    const Eigen::Vector2d beyond(residual(0), std::nextafter(residual(1), 10.0));
    ASSERT_GT(beyond.squaredNorm(), limit);
    EXPECT_EQ(ekf->testUpdate(H, zero, beyond, 1.0, -1.0), 3);
    EXPECT_EQ(ekf->testChiSquared(beyond, H, R), 3);
}

TEST(EkfGate, ChiSquaredGateEdges) {
    const auto ekf = exactGateFilter();
    // An empty residual passes.
    EXPECT_EQ(ekf->testChiSquared(Eigen::VectorXd(), Eigen::MatrixXd(0, 3), Eigen::MatrixXd(0, 0)), 0);
    // The noise is used as given (no scale applied): S = 4 I here.
    const Eigen::MatrixXd H = horizontalPositionJacobian();
    EXPECT_EQ(ekf->testChiSquared(Eigen::Vector2d(3, 4), H, 4.0 * Eigen::Matrix2d::Identity()), 3);
    EXPECT_EQ(ekf->testChiSquared(Eigen::Vector2d(3, 4), H, 9.0 * Eigen::Matrix2d::Identity()), 0);
    EXPECT_EQ(ekf->testChiSquared(Eigen::Vector2d(NaN, 0), H, Eigen::Matrix2d::Identity()), 3);
    // A Jacobian with a NaN makes the distance meaningless: rejected.
    Eigen::MatrixXd bad = H;
    bad(0, 2) = NaN;
    EXPECT_EQ(ekf->testChiSquared(Eigen::Vector2d(0.1, 0.1), bad, Eigen::Matrix2d::Identity()), 3);
    EXPECT_EQ(ekf->testUpdate(bad, Eigen::Vector2d::Zero(), Eigen::Vector2d(0.1, 0.1), 1.0, -1.0), 3);
    // An innovation covariance that cannot be factorised is a rejection.
    EXPECT_EQ(ekf->testUpdate(H, Eigen::Vector2d::Zero(), Eigen::Vector2d(0.1, 0.1), 0.0, -1.0), 3);
    // An indefinite or negative definite innovation covariance gives a
    // negative distance, which every chi-squared limit would pass: rejected.
    for (const Eigen::Vector2d &diagonal :
         {Eigen::Vector2d(1.0, -1.0), Eigen::Vector2d(-4.0, 1.0), Eigen::Vector2d(-1.0, -1.0)}) {
        const Eigen::Matrix2d R = diagonal.asDiagonal();
        EXPECT_EQ(ekf->testChiSquared(Eigen::Vector2d(3.0, 3.0), H, R), 3) << diagonal.transpose();
        EXPECT_EQ(ekf->testChiSquared(Eigen::Vector2d(0.01, 0.01), H, R), 3)
            << diagonal.transpose();
    }
    // More rows than the table covers.
    const Eigen::MatrixXd tall = Eigen::MatrixXd::Identity(201, 201);
    EXPECT_THROW(ekf->testChiSquared(Eigen::VectorXd::Zero(201), tall, tall), std::out_of_range);
    EXPECT_THROW(ekf->testUpdate(tall, Eigen::VectorXd::Zero(201), Eigen::VectorXd::Zero(201), 1.0, -1.0),
                 std::out_of_range);
}

// A 1-row measurement of the x position.
Eigen::MatrixXd positionXJacobian(int columns = 1) {
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, columns);
    H(0, 0) = 1.0;
    return H;
}

TEST(EkfUpdate, ScalarUpdateMatchesTheClosedForm) {
    odometry::Parameters parameters;
    parameters.odometry.initialPositionVariance = 0.02;
    const auto ekf = EKF::create(parameters);
    const double s2 = 500.0 * 500.0;
    const double prior = 0.02 * 0.02 * s2;  // 100
    const double sigma = 0.01;
    const double noise = sigma * sigma * s2;  // 25
    ekf->updateWithPrediction(positionXJacobian(), Eigen::VectorXd::Zero(1),
                              Eigen::VectorXd::Constant(1, 1.0), sigma);
    EXPECT_NEAR(ekf->getPosition()(0), prior / (prior + noise), 1e-14);
    EXPECT_NEAR(ekf->getCovariance()(0, 0), prior * noise / (prior + noise), 1e-12);
    EXPECT_EQ(ekf->getPosition().tail<2>(), Eigen::Vector2d::Zero());

    // updateLinear: the innovation is z - H x; the noise is used as given.
    const double x1 = prior / (prior + noise);            // 0.8
    const double p1 = prior * noise / (prior + noise);    // 20
    ekf->updateLinear(Eigen::VectorXd::Constant(1, 1.3), positionXJacobian(3),
                      Eigen::MatrixXd::Constant(1, 1, 20.0));
    const double x2 = x1 + p1 / (p1 + 20.0) * (1.3 - x1);  // 1.05
    const double p2 = p1 * 20.0 / (p1 + 20.0);             // 10
    EXPECT_NEAR(ekf->getPosition()(0), x2, 1e-14);
    EXPECT_NEAR(ekf->getCovariance()(0, 0), p2, 1e-12);

    // updateWithResidual takes the innovation itself.
    ekf->updateWithResidual(Eigen::VectorXd::Constant(1, 1.0), positionXJacobian(),
                            Eigen::MatrixXd::Constant(1, 1, 10.0));
    EXPECT_NEAR(ekf->getPosition()(0), x2 + p2 / (p2 + 10.0), 1e-14);
}

// A filter whose covariance carries correlations between the pose, the
// velocity and the trail, built by updates and stored as the starting point.
test::OwnedFilter correlatedFilter(bool joseph) {
    odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[5], 3);
    parameters.odometry.alternativeCovarianceUpdate = joseph;
    auto ekf = test::ownedFilter(parameters);
    const int n = ekf->getStateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3, n);
    for (int i = 0; i < 3; ++i) {
        H(i, i) = 1.0;
        H(i, 3 + i) = 0.5;
        H(i, 20 + 7 + i) = -1.0;  // trail slot 1's position
        H(i, 6 + i) = 0.2;
    }
    ekf->updateWithPrediction(H, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.1, -0.2, 0.05), 0.5);
    return ekf;
}

TEST(EkfUpdate, SimpleAndJosephFormsAgree) {
    const auto simple = correlatedFilter(false);
    const auto joseph = correlatedFilter(true);
    ASSERT_TRUE(simple->getCovariance().isApprox(joseph->getCovariance(), 1e-9));
    const int n = simple->getStateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 24);
    H(0, 0) = 1.0;
    H(0, 7) = 0.3;
    H(1, 4) = 1.0;
    H(1, 20 + 2) = -0.5;
    const Eigen::Vector2d predicted(0.0, 0.1), measured(0.2, -0.1);
    simple->updateWithPrediction(H, predicted, measured, 0.2);
    joseph->updateWithPrediction(H, predicted, measured, 0.2);
    EXPECT_TRUE(simple->getState().isApprox(joseph->getState(), 1e-12));
    const Eigen::MatrixXd difference = simple->getCovariance() - joseph->getCovariance();
    EXPECT_LE(difference.cwiseAbs().maxCoeff(), 1e-9 * simple->getCovariance().cwiseAbs().maxCoeff());
    EXPECT_EQ(simple->getStateSize(), n);
}

TEST(EkfUpdate, LeadingColumnsOnly) {
    // A Jacobian of k columns equals the same Jacobian padded with zeros.
    const auto narrow = correlatedFilter(false);
    const auto wide = correlatedFilter(false);
    const int n = narrow->getStateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 11);
    H(0, 3) = 1.0;
    H(1, 10) = 0.5;
    H(1, 1) = 1.0;
    Eigen::MatrixXd padded = Eigen::MatrixXd::Zero(2, n);
    padded.leftCols(11) = H;
    narrow->updateWithPrediction(H, Eigen::Vector2d(0, 0), Eigen::Vector2d(0.3, -0.1), 0.1);
    wide->updateWithPrediction(padded, Eigen::Vector2d(0, 0), Eigen::Vector2d(0.3, -0.1), 0.1);
    EXPECT_TRUE(narrow->getState().isApprox(wide->getState(), 1e-13));
    EXPECT_TRUE(narrow->getCovariance().isApprox(wide->getCovariance(), 1e-13));
}

TEST(EkfUpdate, AGateBeforeTheUpdateChangesNothing) {
    // The update reuses the gate's products only while H and the covariance
    // are those of the gate: twice in a row, the second time on the changed
    // covariance, a gated filter equals an ungated one bit for bit.
    const auto gated = correlatedFilter(false);
    const auto plain = correlatedFilter(false);
    const int n = plain->getStateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 30);
    H(0, 1) = 1.0;
    H(0, 21) = -0.4;
    H(1, 2) = 0.7;
    H(1, 29) = 0.3;
    const Eigen::Vector2d predicted(0.0, 0.1), measured(0.05, 0.12);
    const double sigma = 0.3;
    Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(2, n);
    wide.leftCols(30) = H;
    const double base = odometry::Parameters().odometry.ekfBaseStd;
    const Eigen::MatrixXd R = base * base * sigma * sigma * Eigen::MatrixXd::Identity(2, 2);
    for (int round = 0; round < 2; ++round) {
        const Eigen::MatrixXd P = plain->getCovariance();
        EXPECT_EQ(gated->testUpdate(H, predicted, measured, 10.0, -1.0), EKF::GATE_ACCEPTED);
        gated->updateWithPrediction(H, predicted, measured, sigma);
        plain->updateWithPrediction(H, predicted, measured, sigma);
        EXPECT_EQ(gated->getState(), plain->getState()) << round;
        EXPECT_EQ(gated->getCovariance(), plain->getCovariance()) << round;
        // Against the dense formula P - P H^T S^-1 H P.
        const Eigen::MatrixXd S = wide * P * wide.transpose() + R;
        const Eigen::MatrixXd expected = P - P * wide.transpose() * S.inverse() * wide * P;
        EXPECT_LE((plain->getCovariance() - expected).cwiseAbs().maxCoeff(),
                  1e-12 * P.cwiseAbs().maxCoeff())
            << round;
    }
}

TEST(EkfUpdate, FactoredJacobianMatchesDense) {
    // H = D + G J as a visual track has it: own-pose entries in D, a rank-3
    // chain through the point. Gates and updates agree with the dense H, a
    // gate before the update changes nothing, and P stays exactly symmetric.
    const auto dense = correlatedFilter(false);
    const auto factored = correlatedFilter(false);
    const auto gated = correlatedFilter(false);
    const int k = 34;
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(4, k);
    D(0, 20) = 1.0;
    D(0, 24) = -0.3;
    D(1, 21) = 0.8;
    D(2, 27) = -1.1;
    D(3, 29) = 0.6;
    D(3, 33) = 0.2;
    Eigen::MatrixXd G(4, 3);
    G << 0.5, 0.0, -0.2, 0.0, 0.4, 0.1, 0.3, -0.1, 0.0, 0.2, 0.2, 0.7;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(3, k);
    J.block(0, 20, 3, 7) = Eigen::MatrixXd::Constant(3, 7, 0.05);
    J.block(0, 27, 3, 7) = Eigen::MatrixXd::Constant(3, 7, -0.03);
    J(1, 22) = 0.4;
    const odometry::EkfFactoredJacobian H{D, G, J};
    const Eigen::MatrixXd H1 = H.dense();
    const Eigen::Vector4d predicted(0.0, 0.1, -0.05, 0.02), measured(0.03, 0.08, -0.01, 0.0);
    for (const double sigma : {0.05, 0.2}) {
        EXPECT_EQ(dense->testUpdate(H1, predicted, measured, sigma, -1.0),
                  factored->testUpdate(H, predicted, measured, sigma, -1.0))
            << sigma;
    }
    for (int round = 0; round < 2; ++round) {
        dense->updateWithPrediction(H1, predicted, measured, 0.1);
        factored->updateWithPrediction(H, predicted, measured, 0.1);
        EXPECT_EQ(gated->testUpdate(H, predicted, measured, 10.0, -1.0), EKF::GATE_ACCEPTED);
        gated->updateWithPrediction(H, predicted, measured, 0.1);
        EXPECT_EQ(gated->getState(), factored->getState()) << round;
        EXPECT_EQ(gated->getCovariance(), factored->getCovariance()) << round;
        const Eigen::MatrixXd &P = factored->getCovariance();
        const double scale = P.cwiseAbs().maxCoeff();
        EXPECT_LE((P - dense->getCovariance()).cwiseAbs().maxCoeff(), 1e-12 * scale) << round;
        // Only summation order differs; a wrong factor moves the state by far more.
        EXPECT_LE((factored->getState() - dense->getState()).cwiseAbs().maxCoeff(), 1e-10)
            << round;
        EXPECT_EQ(P, P.transpose()) << round;
    }
}

TEST(EkfUpdate, QuaternionNormsAfterUpdates) {
    const odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[0], 2);
    const auto ekf = EKF::create(parameters);
    const int n = ekf->getStateSize();
    // A measurement of the orientation quaternions' first components pulls
    // them off unit length; updateLinear renormalises the current one only.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, n);
    H(0, 6) = 1.0;
    H(1, 16 + 3) = 1.0;  // trail slot 0's w
    ekf->updateLinear(Eigen::Vector2d(1.5, 1.5), H, Eigen::Matrix2d::Identity());
    EXPECT_NEAR(ekf->getOrientation().norm(), 1.0, 1e-15);
    EXPECT_GT(ekf->getTrailOrientation(0).norm(), 1.1);
    // updateWithPrediction renormalises every quaternion.
    ekf->updateWithPrediction(H, Eigen::Vector2d(1.0, 1.0), Eigen::Vector2d(1.5, 1.5), 0.1);
    EXPECT_NEAR(ekf->getOrientation().norm(), 1.0, 1e-15);
    EXPECT_NEAR(ekf->getTrailOrientation(0).norm(), 1.0, 1e-15);
    EXPECT_NEAR(ekf->getTrailOrientation(1).norm(), 1.0, 1e-15);
}

TEST(EkfUpdate, UnusableUpdatesLeaveTheFilterUnchanged) {
    const auto ekf = correlatedFilter(false);
    const Eigen::VectorXd state = ekf->getState();
    const Eigen::MatrixXd covariance = ekf->getCovariance();
    const int n = ekf->getStateSize();
    const auto unchanged = [&] {
        return ekf->getState() == state && ekf->getCovariance() == covariance;
    };
    // Singular innovation covariance: a zero Jacobian with zero noise.
    ekf->updateWithPrediction(Eigen::MatrixXd::Zero(2, n), Eigen::Vector2d::Zero(),
                              Eigen::Vector2d(1.0, 1.0), 0.0);
    EXPECT_TRUE(unchanged());
    ekf->updateLinear(Eigen::Vector2d(1.0, 1.0), Eigen::MatrixXd::Zero(2, n), Eigen::Matrix2d::Zero());
    EXPECT_TRUE(unchanged());
    // Non-finite innovations never reach the state.
    ekf->updateWithPrediction(positionXJacobian(), Eigen::VectorXd::Zero(1),
                              Eigen::VectorXd::Constant(1, NaN), 0.1);
    EXPECT_TRUE(unchanged());
    ekf->updateWithResidual(Eigen::VectorXd::Constant(1, INF), positionXJacobian(),
                            Eigen::MatrixXd::Identity(1, 1));
    EXPECT_TRUE(unchanged());
    ekf->updateLinear(Eigen::VectorXd::Constant(1, NaN), positionXJacobian(), Eigen::MatrixXd::Identity(1, 1));
    EXPECT_TRUE(unchanged());
    EXPECT_TRUE(ekf->getState().allFinite());
}

TEST(EkfUpdate, SymmetrizeCovarianceIsExact) {
    const auto ekf = correlatedFilter(false);
    // Mirrored entries that differ in their last bits, as a sum of products
    // leaves them: each pair must become its mean, on both sides.
    Eigen::MatrixXd skewed = ekf->getCovariance();
    for (int j = 0; j < skewed.cols(); ++j) {
        for (int i = j + 1; i < skewed.rows(); ++i) skewed(i, j) *= 1.0 + 1e-13 * (i + 2 * j);
    }
    ASSERT_GT((skewed - skewed.transpose()).cwiseAbs().maxCoeff(), 0.0);
    ekf->setCovariance(skewed);
    const Eigen::MatrixXd before = ekf->getCovariance();
    ekf->symmetrizeCovariance();
    const Eigen::MatrixXd &P = ekf->getCovariance();
    for (int i = 0; i < P.rows(); ++i) {
        for (int j = 0; j < P.cols(); ++j) {
            ASSERT_EQ(P(i, j), P(j, i)) << i << ", " << j;
            ASSERT_EQ(P(i, j), (before(i, j) + before(j, i)) / 2.0);
        }
    }
}

TEST(EkfUpdate, TrailPoses) {
    odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[0], 3);
    const auto ekf = EKF::create(parameters);
    const Eigen::VectorXd initial = ekf->getState();
    ekf->updateTrailPoses({}, 1e-6, true);
    ekf->updateTrailPoseDifferences({EkfPoseMeasurement{}}, 1e-6, true);
    EXPECT_EQ(ekf->getState(), initial);

    // Slot 1 pulled to a measured pose; the current pose measured with the
    // negation of its own quaternion (the same rotation) stays where it is.
    const Eigen::Vector4d turned = Eigen::Vector4d(0.9, 0.0, 0.0, 0.3).normalized();
    EkfPoseMeasurement slot;
    slot.position = Eigen::Vector3d(1.0, 2.0, 3.0);
    slot.orientation = turned;
    slot.trailIndex = 1;
    EkfPoseMeasurement current;
    current.orientation = Eigen::Vector4d(-1.0, 0.0, 0.0, 0.0);
    current.trailIndex = -1;
    ekf->updateTrailPoses({current, slot}, 1e-12, true);
    EXPECT_TRUE(ekf->getTrailPosition(1).isApprox(slot.position, 1e-9));
    EXPECT_TRUE(ekf->getTrailOrientation(1).isApprox(turned, 1e-9));
    EXPECT_TRUE(ekf->getOrientation().isApprox(Eigen::Vector4d(1, 0, 0, 0), 1e-12));
    EXPECT_EQ(ekf->getTrailPosition(2), Eigen::Vector3d::Zero());
    const Eigen::MatrixXd &P = ekf->getCovariance();
    EXPECT_EQ(P, Eigen::MatrixXd(P.transpose()));

    // Differences: slot 0 placed relative to slot 1; without orientation the
    // quaternions are left alone.
    EkfPoseMeasurement older = slot;
    EkfPoseMeasurement newer;
    newer.position = Eigen::Vector3d(1.5, 2.0, 3.0);
    newer.orientation = Eigen::Vector4d(0.0, 1.0, 0.0, 0.0);
    newer.trailIndex = 0;
    const Eigen::Vector4d slot0Orientation = ekf->getTrailOrientation(0);
    ekf->updateTrailPoseDifferences({older, newer}, 1e-12, false);
    EXPECT_TRUE((ekf->getTrailPosition(0) - ekf->getTrailPosition(1))
                    .isApprox(Eigen::Vector3d(0.5, 0.0, 0.0), 1e-6));
    // Slot 1 was already certain, so the correction lands on slot 0.
    EXPECT_TRUE(ekf->getTrailPosition(1).isApprox(slot.position, 1e-6));
    EXPECT_TRUE(ekf->getTrailOrientation(0).isApprox(slot0Orientation, 1e-12));
}

// The dense products behind the covariance update, on whichever code the
// processor selects.
// Sizes around the processor-specific code's block edges and a filter's
// typical ones (a few measurement rows, a state of one or two hundred).
struct DenseKernelShape {
    int rows;
    int size;
};
constexpr DenseKernelShape DENSE_KERNEL_SHAPES[] = {{1, 1}, {2, 7}, {5, 33}, {14, 161}, {40, 250}};

// left^T right summed in plain loops, for comparison.
Eigen::MatrixXd plainTransposedProduct(const Eigen::MatrixXd &left, const Eigen::MatrixXd &right) {
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(left.cols(), right.cols());
    for (Eigen::Index r = 0; r < result.rows(); ++r) {
        for (Eigen::Index c = 0; c < result.cols(); ++c) {
            for (Eigen::Index k = 0; k < left.rows(); ++k) result(r, c) += left(k, r) * right(k, c);
        }
    }
    return result;
}

// Lower triangle updated as expected, strict upper triangle untouched.
void expectLowerTriangleUpdate(const Eigen::MatrixXd &before, const Eigen::MatrixXd &after,
                       const Eigen::MatrixXd &subtracted) {
    for (Eigen::Index c = 0; c < before.cols(); ++c) {
        for (Eigen::Index r = 0; r < before.rows(); ++r) {
            if (r < c) {
                EXPECT_EQ(after(r, c), before(r, c)) << r << ", " << c;
            } else {
                EXPECT_NEAR(after(r, c), before(r, c) - subtracted(r, c), 1e-11)
                    << r << ", " << c;
            }
        }
    }
}

TEST(EkfDenseKernels, LowerTriangleUpdatesMatchPlainSums) {
    std::srand(7);
    for (const DenseKernelShape &shape : DENSE_KERNEL_SHAPES) {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.size);
        const Eigen::MatrixXd covariance = Eigen::MatrixXd::Random(shape.size, shape.size);
        const Eigen::MatrixXd left = Eigen::MatrixXd::Random(shape.rows, shape.size);
        const Eigen::MatrixXd right = Eigen::MatrixXd::Random(shape.rows, shape.size);

        Eigen::MatrixXd gram = covariance;
        odometry::subtractLowerGram(gram, left);
        expectLowerTriangleUpdate(covariance, gram, plainTransposedProduct(left, left));

        Eigen::MatrixXd product = covariance;
        odometry::subtractLowerProduct(product, left, right);
        expectLowerTriangleUpdate(covariance, product, plainTransposedProduct(left, right));
    }
}

TEST(EkfDenseKernels, ProductResizesAndMatchesPlainSums) {
    std::srand(11);
    for (const DenseKernelShape &shape : DENSE_KERNEL_SHAPES) {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.size);
        const Eigen::MatrixXd left = Eigen::MatrixXd::Random(shape.rows, shape.size / 2 + 1);
        const Eigen::MatrixXd right = Eigen::MatrixXd::Random(left.cols(), shape.size);
        // A product of another size from an earlier call.
        Eigen::MatrixXd product = Eigen::MatrixXd::Ones(3, 2);
        odometry::multiplyDense(product, left, right);
        ASSERT_EQ(product.rows(), left.rows());
        ASSERT_EQ(product.cols(), right.cols());
        EXPECT_TRUE(product.isApprox(plainTransposedProduct(left.transpose(), right), 1e-12) ||
                    (product - plainTransposedProduct(left.transpose(), right)).norm() < 1e-12);
    }
}

TEST(EkfDenseKernels, LowerSolveKeepsThePortableBits) {
    // Rows around the four-row panels and up to where the portable solve
    // splits into blocks (the code then is the portable one itself); a zero
    // column and a zero row, whose signs of zero must survive too.
    struct Shape {
        int rows;
        int cols;
    };
    constexpr Shape SHAPES[] = {{1, 1},   {3, 5},    {4, 9},    {5, 20},  {8, 33},
                                {13, 150}, {42, 260}, {97, 301}, {119, 64}, {160, 40}};
    std::srand(13);
    for (const Shape &shape : SHAPES) {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.cols);
        const Eigen::MatrixXd a = Eigen::MatrixXd::Random(shape.rows, shape.rows);
        Eigen::MatrixXd spd = a * a.transpose();
        spd.diagonal().array() += 0.1;
        const Eigen::LLT<Eigen::MatrixXd> llt(spd);
        ASSERT_EQ(llt.info(), Eigen::Success);
        Eigen::MatrixXd rhs = Eigen::MatrixXd::Random(shape.rows, shape.cols);
        rhs.col(0).setZero();
        rhs.row(shape.rows - 1).setConstant(-0.0);

        Eigen::MatrixXd expected = rhs;
        llt.matrixL().solveInPlace(expected);
        Eigen::MatrixXd solved = rhs;
        odometry::solveLowerInPlace(llt.matrixLLT(), solved);
        ASSERT_EQ(std::memcmp(solved.data(), expected.data(), sizeof(double) * solved.size()), 0);
        EXPECT_LT((llt.matrixL() * solved - rhs).cwiseAbs().maxCoeff(), 1e-6);
    }
}

TEST(EkfDenseKernels, MirrorCopiesTheLowerTriangleOnly) {
    // Sizes around the four-by-four blocks; the lower triangle and the
    // diagonal must stay, the upper one must become their exact mirror.
    for (const int n : {1, 2, 4, 5, 7, 8, 13, 157}) {
        SCOPED_TRACE(testing::Message() << n << " x " << n);
        const Eigen::MatrixXd original = Eigen::MatrixXd::Random(n, n);
        Eigen::MatrixXd mirrored = original;
        odometry::mirrorLower(mirrored);
        for (int c = 0; c < n; ++c) {
            for (int r = 0; r < n; ++r) {
                const double expected = r >= c ? original(r, c) : original(c, r);
                ASSERT_EQ(std::memcmp(&mirrored(r, c), &expected, sizeof(double)), 0)
                    << "entry " << r << ", " << c;
            }
        }
    }
}

bool sameBytes(const void *a, const void *b, std::size_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

TEST(EkfDenseKernels, InnovationLdltKeepsEigensBits) {
    // Sizes around the four-row lanes and up to where Eigen's own code runs;
    // positive definite, indefinite, singular, tied and non-finite pivots,
    // and signs of zero. Every factor, pivot order, sign, flag and solve
    // must be Eigen's to the bit.
    std::srand(19);
    enum Kind { DEFINITE, INDEFINITE, SINGULAR, TIED, ZERO, NON_FINITE, NEGATIVE_ZEROS };
    struct Case {
        const char *name;
        int size;
        Kind kind;
    };
    const Case CASES[] = {
        {"definite", 2, DEFINITE},      {"definite", 3, DEFINITE},
        {"definite", 5, DEFINITE},      {"definite", 17, DEFINITE},
        {"definite", 18, DEFINITE},     {"definite", 42, DEFINITE},
        {"definite", 84, DEFINITE},     {"definite", 127, DEFINITE},
        {"definite", 130, DEFINITE},    {"indefinite", 9, INDEFINITE},
        {"indefinite", 33, INDEFINITE}, {"singular", 12, SINGULAR},
        {"singular", 40, SINGULAR},     {"tied pivots", 20, TIED},
        {"zero", 6, ZERO},              {"not finite", 10, NON_FINITE},
        {"negative zeros", 21, NEGATIVE_ZEROS}};
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.size << " x " << c.size);
        const int n = c.size;
        const Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n);
        Eigen::MatrixXd s = a * a.transpose();
        s.diagonal().array() += 0.01;
        if (c.kind == INDEFINITE) s.diagonal().array() -= 2.0;
        if (c.kind == SINGULAR) {
            s.row(n / 2).setZero();
            s.col(n / 2).setZero();
        }
        if (c.kind == TIED) s.diagonal().setConstant(s.diagonal().maxCoeff() + 1.0);
        if (c.kind == ZERO) s.setZero();
        if (c.kind == NON_FINITE) s(n - 2, 1) = s(1, n - 2) = NaN;
        if (c.kind == NEGATIVE_ZEROS) {
            s.row(3).setConstant(-0.0);
            s.col(3).setConstant(-0.0);
            s(3, 3) = 1.0;
        }
        const Eigen::LDLT<Eigen::MatrixXd> expected(s);
        odometry::InnovationLdlt ldlt;
        ldlt.compute(Eigen::MatrixXd::Ones(3, 3)); // a factorisation of another size before
        ldlt.compute(s);
        ASSERT_EQ(ldlt.info(), expected.info());
        EXPECT_EQ(ldlt.isPositive(), expected.isPositive());
        EXPECT_EQ(ldlt.isNegative(), expected.isNegative());
        ASSERT_EQ(ldlt.transpositionsP().indices(), expected.transpositionsP().indices());
        ASSERT_TRUE(sameBytes(ldlt.matrixLDLT().data(), expected.matrixLDLT().data(),
                              sizeof(double) * s.size()));
        const double rcond = ldlt.rcond(), expectedRcond = expected.rcond();
        EXPECT_TRUE(sameBytes(&rcond, &expectedRcond, sizeof(double)));
        const Eigen::VectorXd b = Eigen::VectorXd::Random(n);
        const Eigen::VectorXd x = ldlt.solve(b), expectedX = expected.solve(b);
        EXPECT_TRUE(sameBytes(x.data(), expectedX.data(), sizeof(double) * n));
        if (c.kind == DEFINITE) {
            EXPECT_LT((s * x - b).norm(), 1e-6 * b.norm() * s.norm());
        }
    }
}

TEST(EkfDenseKernels, InnovationLltKeepsEigensBits) {
    // Every size up to where Eigen's own code runs: the unblocked sizes, the
    // blocks of eight with every remainder, and row blocks of the rank update
    // that end inside its panels of four. A pivot that turns non-positive in
    // the first, a middle and the last block, and rows of -0.0. The flag, the
    // factor (also as left at a failure) and a solve must be Eigen's to the bit.
    std::srand(23);
    enum Kind { DEFINITE, NEGATIVE_ZEROS, FAILS_FIRST, FAILS_MIDDLE, FAILS_LAST };
    for (const Kind kind : {DEFINITE, NEGATIVE_ZEROS, FAILS_FIRST, FAILS_MIDDLE, FAILS_LAST}) {
        for (int n = 1; n <= 131; ++n) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << n << " x " << n);
            const Eigen::MatrixXd a = Eigen::MatrixXd::Random(n, n + 2);
            Eigen::MatrixXd s = a * a.transpose();
            s.diagonal().array() += 0.01;
            if (kind == NEGATIVE_ZEROS && n > 3) {
                s.row(n / 2).setConstant(-0.0);
                s.col(n / 2).setConstant(-0.0);
                s(n / 2, n / 2) = 1.0;
            }
            const int failing = kind == FAILS_FIRST ? 0 : kind == FAILS_MIDDLE ? n / 2 : n - 1;
            if (kind >= FAILS_FIRST) s(failing, failing) = -1.0;
            const Eigen::LLT<Eigen::MatrixXd> expected(s);
            odometry::InnovationLlt llt;
            llt.compute(Eigen::MatrixXd::Identity(5, 5)); // a factorisation of another size before
            llt.compute(s);
            ASSERT_EQ(llt.info(), expected.info());
            ASSERT_TRUE(sameBytes(llt.matrixLLT().data(), expected.matrixLLT().data(),
                                  sizeof(double) * s.size()));
            if (expected.info() != Eigen::Success) continue;
            Eigen::MatrixXd b = Eigen::MatrixXd::Random(n, 3), expectedX = b;
            llt.matrixL().solveInPlace(b);
            expected.matrixL().solveInPlace(expectedX);
            EXPECT_TRUE(sameBytes(b.data(), expectedX.data(), sizeof(double) * b.size()));
            if (kind == DEFINITE) {
                const Eigen::MatrixXd L = llt.matrixL();
                EXPECT_LT((L * L.transpose() - s).cwiseAbs().maxCoeff(), 1e-9 * s.norm());
            }
        }
    }
}

// The portable products of a factored Jacobian, written out as the filter
// had them: the reference the dispatched code must match bit for bit.
void portableChainProducts(const Eigen::MatrixXd &rowsOfP, const Eigen::MatrixXd &right,
                           const Eigen::MatrixXd &left,
                           const std::vector<odometry::ScaledColumn> &direct,
                           const std::vector<Eigen::Index> &columns, Eigen::MatrixXd &hp,
                           Eigen::MatrixXd &projected) {
    const Eigen::MatrixXd chainRows = right * rowsOfP;
    const Eigen::MatrixXd transposedRows = rowsOfP.transpose();
    Eigen::MatrixXd transposedProduct = chainRows.transpose() * left.transpose();
    for (const odometry::ScaledColumn &e : direct) {
        transposedProduct.col(e.target) += e.value * transposedRows.col(e.source);
    }
    hp = transposedProduct.transpose();
    Eigen::MatrixXd hpColumns(hp.rows(), static_cast<Eigen::Index>(columns.size()));
    for (std::size_t j = 0; j < columns.size(); ++j) hpColumns.col(j) = hp.col(columns[j]);
    const Eigen::MatrixXd chainColumns = hpColumns * right.transpose();
    projected = chainColumns * left.transpose();
    for (const odometry::ScaledColumn &e : direct) {
        projected.col(e.target) += e.value * hpColumns.col(e.source);
    }
}

bool sameBytes(const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(EkfDenseKernels, ChainProductsKeepThePortableBits) {
    // H rows m, H's non-zero columns c and state size n around the portable
    // kernels' widths: m and n by four (the split pair of rows, the columns
    // left after blocks of four), c by eight (the split sums), and the sizes
    // where the portable products take their small-size path. Signs of zero
    // come from a zero row and a -0.0 column of P (with J's last row positive,
    // all of that row's terms there are -0.0), a -0.0 column of J and a -0.0
    // column of G.
    struct Shape {
        int m;
        int c;
        int n;
    };
    constexpr Shape SHAPES[] = {{2, 6, 10},   {4, 7, 24},   {6, 8, 37},   {8, 9, 38},
                                {9, 12, 39},  {10, 15, 40}, {11, 16, 41}, {14, 17, 66},
                                {24, 40, 159}, {42, 64, 200}, {84, 126, 262}};
    std::srand(17);
    for (const Shape &shape : SHAPES) {
        SCOPED_TRACE(testing::Message() << shape.m << " x " << shape.c << " x " << shape.n);
        Eigen::MatrixXd rowsOfP = Eigen::MatrixXd::Random(shape.c, shape.n);
        rowsOfP.row(shape.c / 2).setZero();
        rowsOfP.col(1).setConstant(-0.0);
        Eigen::MatrixXd right = Eigen::MatrixXd::Random(3, shape.c);
        right.row(2) = right.row(2).cwiseAbs();
        right.col(0).setConstant(-0.0);
        Eigen::MatrixXd left = Eigen::MatrixXd::Random(shape.m, 3);
        left.col(1).setConstant(-0.0);
        // Two terms per row of H, the second on a column an earlier row used.
        std::vector<odometry::ScaledColumn> direct;
        for (int r = 0; r < shape.m; ++r) {
            direct.push_back({r, (3 * r) % shape.c, 0.5 + r});
            direct.push_back({r, (3 * r + 5) % shape.c, -0.25 * r});
        }
        std::vector<Eigen::Index> columns;
        for (int j = 0; j < shape.c; ++j) columns.push_back((j * 7) % shape.n);

        Eigen::MatrixXd expectedRows, expectedProjected;
        portableChainProducts(rowsOfP, right, left, direct, columns, expectedRows,
                              expectedProjected);
        odometry::ChainProductScratch scratch;
        Eigen::MatrixXd hp = Eigen::MatrixXd::Ones(2, 3);
        odometry::multiplyChainRows(hp, rowsOfP, right, left, direct, scratch);
        ASSERT_TRUE(sameBytes(hp, expectedRows));
        Eigen::MatrixXd hpColumns(shape.m, shape.c);
        for (int j = 0; j < shape.c; ++j) hpColumns.col(j) = hp.col(columns[j]);
        Eigen::MatrixXd projected;
        odometry::multiplyChainColumns(projected, hpColumns, right, left, direct, scratch);
        ASSERT_TRUE(sameBytes(projected, expectedProjected));
        // And the products themselves, against plain sums.
        Eigen::MatrixXd plainRows = left * (right * rowsOfP);
        for (const odometry::ScaledColumn &e : direct) {
            plainRows.row(e.target) += e.value * rowsOfP.row(e.source);
        }
        EXPECT_LT((hp - plainRows).cwiseAbs().maxCoeff(), 1e-12);
    }
}

} // namespace
