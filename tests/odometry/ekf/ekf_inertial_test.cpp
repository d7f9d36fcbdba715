/*
 * Checks the inertial part of the EKF prediction against independently computed results. A layout
 * built from the parameters gives the block offsets, makeStep pairs a fresh EKFInertial with a
 * state and a covariance, and propagate then changes both in place while keeping the F and G of
 * that step for the getters. Expected values therefore come from copies taken before the call, and
 * F and G are read after it. The tests go from finite differences of the mean, through the
 * covariance formulas, to bit-exact comparisons of the matrix products, and end with frozen,
 * degenerate and unsupported cases.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/ekf/ekf_inertial.hpp"
#include "odometry/ekf/ekf_state_layout.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "tests/odometry/ekf/ekf_test_filters.hpp"
#include "tests/odometry/ekf/ekf_test_parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::EKFInertial;
using odometry::EkfStateLayout;

constexpr double DT = 0.01;
const Eigen::Vector3d GYRO(0.3, -0.2, 0.5);
const Eigen::Vector3d ACC(0.5, -0.3, 9.7);

// An inertial state away from every special case: turned, moving, with
// biases and (where present) calibration blocks off their neutral values.
Eigen::VectorXd movingState(const EkfStateLayout &layout) {
    // Starts from zeros so that whatever lies behind the inertial blocks, such as the pose trail,
    // has a defined value. Only the inertial blocks are filled in below.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(layout.size());
    x.segment<3>(layout.pos) << 1.0, -2.0, 0.5;
    x.segment<3>(layout.vel) << 0.4, 0.1, -0.2;
    // Scalar part first, the order in which the quaternion test hands its elements to
    // Eigen::Quaterniond. The squared norm of the raw numbers is 0.95, so they are normalized
    // here; propagation itself keeps whatever norm it is given.
    x.segment<4>(layout.ori) = Eigen::Vector4d(0.9, 0.1, -0.3, 0.2).normalized();
    x.segment<3>(layout.bga) << 0.01, -0.02, 0.005;
    x.segment<3>(layout.baa) << 0.05, 0.02, -0.03;
    // An optional block that the parameters leave out has a negative offset, so each one is tested
    // before it is used as an index.
    if (layout.bma >= 0) x.segment<3>(layout.bma) << 0.3, -0.1, 0.2;
    if (layout.bat >= 0) x.segment<3>(layout.bat) << 1.01, 0.99, 1.02;
    if (layout.sft >= 0) x(layout.sft) = 0.004;
    return x;
}

// Everything one propagation needs. The step owns its EKFInertial, so each test case starts
// without a transition matrix left over from another.
struct Step {
    std::unique_ptr<EKFInertial> inertial;
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
};

// The full covariance goes to create along with layout.cam, which is both the size of the inertial
// part and the index of the first state after it. The state and covariance handed to propagate
// later must come from this same layout.
Step makeStep(const odometry::Parameters &parameters, const EkfStateLayout &layout) {
    Step step;
    step.state = movingState(layout);
    step.covariance = test::correlatedCovariance(static_cast<int>(layout.size()));
    step.inertial = EKFInertial::create(parameters, step.covariance, layout.cam);
    return step;
}

TEST(EkfInertial, QuaternionRotationMatrixAndItsDerivatives) {
    const Eigen::Vector4d q(0.8, -0.2, 0.4, 0.3);  // not of unit norm
    std::array<Eigen::Matrix3d, 4> derivatives;
    const Eigen::Matrix3d r = util::quaternionRotationMatrix(q, &derivatives);
    // For a unit quaternion the matrix is the rotation of the Hamilton
    // quaternion; the homogeneous form scales it by the squared norm.
    const Eigen::Quaterniond unit(q(0), q(1), q(2), q(3));
    // The squared norm of q is 0.64 + 0.04 + 0.16 + 0.09 = 0.93, so r must be 0.93 times a
    // rotation. A version that normalized q internally would fail here, and its derivatives would
    // differ too.
    EXPECT_TRUE(r.isApprox(q.squaredNorm() * unit.normalized().toRotationMatrix(), 1e-14));
    // Asking for the derivatives must not change the matrix, not even in the last bit.
    EXPECT_EQ(util::quaternionRotationMatrix(q), r);
    // Flattens the 3x3 matrix column by column into nine values, so column u of the numeric
    // Jacobian lines up with derivatives[u] flattened the same way.
    const auto flat = [](const Eigen::VectorXd &v) {
        return Eigen::VectorXd(util::quaternionRotationMatrix(Eigen::Vector4d(v)).reshaped());
    };
    const Eigen::MatrixXd numeric = test::numericalJacobian(flat, q);
    for (int u = 0; u < 4; ++u) {
        EXPECT_JACOBIAN_NEAR(Eigen::MatrixXd(derivatives[u].reshaped()), numeric.col(u),
                             test::tolerance::JACOBIAN_DOUBLE);
    }
}

TEST(EkfInertial, TransitionAndNoiseInputMatchTheMeanStepForEverySize) {
    for (const test::EkfBlockCase &blocks : test::EKF_BLOCK_CASES) {
        SCOPED_TRACE(testing::Message() << "N " << blocks.cam << " BMA " << blocks.bma
                                        << " BAT " << blocks.bat << " SFT " << blocks.sft);
        // With no pose trail the state ends where the inertial part does, so n equals blocks.cam
        // and F and G can be compared whole, without cutting out corners.
        odometry::Parameters parameters = test::ekfParameters(blocks, 0);
        // The mean reversion is not part of F; without it F is exact.
        parameters.odometry.gyroBiasDecayRate = 0.0;
        parameters.odometry.bmaRandomWalk = 1e-4;
        const EkfStateLayout layout(parameters);
        const int n = static_cast<int>(layout.size());
        ASSERT_EQ(n, blocks.cam);
        Step step = makeStep(parameters, layout);

        // Works on a copy of the state and a zero covariance, so the many calls made by the finite
        // differences leave step.state and step.covariance alone. They do share step.inertial, and
        // each call overwrites its F and G.
        const auto meanStep = [&](const Eigen::VectorXd &x, const Eigen::Vector3d &gyro,
                                  const Eigen::Vector3d &acc) {
            Eigen::VectorXd state = x;
            Eigen::MatrixXd covariance = Eigen::MatrixXd::Zero(n, n);
            step.inertial->propagate(DT, gyro, acc, false, state, covariance, layout);
            return state;
        };
        const Eigen::VectorXd x0 = step.state;
        const Eigen::MatrixXd byState = test::numericalJacobian(
            [&](const Eigen::VectorXd &x) { return meanStep(x, GYRO, ACC); }, x0);
        const Eigen::MatrixXd byGyro = test::numericalJacobian(
            [&](const Eigen::VectorXd &g) { return meanStep(x0, g, ACC); }, GYRO);
        const Eigen::MatrixXd byAcc = test::numericalJacobian(
            [&](const Eigen::VectorXd &a) { return meanStep(x0, GYRO, a); }, ACC);

        // Must come after the finite differences, which leave F and G of some perturbed point
        // behind. The meanStep call on the next line repeats the same nominal inputs, so the
        // matrices read afterwards still belong to x0, GYRO and ACC. That comparison also shows
        // that the mean does not depend on the covariance.
        step.inertial->propagate(DT, GYRO, ACC, false, step.state, step.covariance, layout);
        EXPECT_EQ(step.state, meanStep(x0, GYRO, ACC));
        const Eigen::MatrixXd F = step.inertial->getTransitionMatrix();
        const Eigen::MatrixXd G = step.inertial->getNoiseInputMatrix();
        ASSERT_EQ(F.rows(), n);
        ASSERT_EQ(G.rows(), n);
        // Five noise sources of three axes each, in this column order: accelerometer, gyroscope,
        // gyroscope bias walk, accelerometer bias walk, magnetometer bias walk. The width stays 15
        // for layouts without a magnetometer bias.
        ASSERT_EQ(G.cols(), 15);
        EXPECT_JACOBIAN_NEAR(F, byState, test::tolerance::JACOBIAN_DOUBLE);
        // The position rows move by dt^2 and less: checked again at that scale.
        const auto positionRowsMatch = [&](const Eigen::MatrixXd &analytic,
                                           const Eigen::MatrixXd &numeric) {
            // With DT = 0.01 the factor is 1e4, so an error of 1e-6 in a position row counts as
            // 1e-2. Unscaled, a wrong or missing dt^2 term could hide below the tolerance.
            const double rowScale = 1.0 / (DT * DT);
            return test::jacobiansMatch(rowScale * analytic.middleRows(layout.pos, 3),
                                        rowScale * numeric.middleRows(layout.pos, 3),
                                        test::tolerance::JACOBIAN_LOOSE);
        };
        EXPECT_TRUE(positionRowsMatch(F, byState));
        EXPECT_TRUE(positionRowsMatch(G.middleCols(3, 3), byGyro));
        // Gyroscope noise adds to the raw rate; accelerometer noise to the
        // corrected acceleration, which is the raw one scaled by BAT.
        EXPECT_JACOBIAN_NEAR(G.middleCols(3, 3), byGyro, test::tolerance::JACOBIAN_DOUBLE);
        // Chain rule from corrected to raw acceleration: with BAT = (1.01, 0.99, 1.02) the first
        // three columns of G are multiplied by 1.01, 0.99 and 1.02 before they are compared with
        // the numeric derivative. Without BAT the factors are one.
        const Eigen::Vector3d scale =
            layout.bat >= 0 ? Eigen::Vector3d(x0.segment<3>(layout.bat)) : Eigen::Vector3d::Ones();
        EXPECT_JACOBIAN_NEAR(Eigen::MatrixXd(G.leftCols(3) * scale.asDiagonal()), byAcc,
                             test::tolerance::JACOBIAN_DOUBLE);
        EXPECT_TRUE(positionRowsMatch(G.leftCols(3) * scale.asDiagonal(), byAcc));
        // The random walks drive their own bias blocks only.
        Eigen::MatrixXd biasInput = Eigen::MatrixXd::Zero(n, 9);
        // Columns 0, 3 and 6 here are columns 6, 9 and 12 of G. The entries are plain ones because
        // the step length of a random walk enters through the process noise, not through G.
        // Without BMA the last three columns must be entirely zero.
        biasInput.block<3, 3>(layout.bga, 0).setIdentity();
        biasInput.block<3, 3>(layout.baa, 3).setIdentity();
        if (layout.bma >= 0) biasInput.block<3, 3>(layout.bma, 6).setIdentity();
        EXPECT_EQ(G.rightCols(9), biasInput);
    }
}

TEST(EkfInertial, CovarianceStepOfAFullState) {
    for (const test::EkfBlockCase &blocks : {test::EKF_BLOCK_CASES[5], test::EKF_BLOCK_CASES[7]}) {
        odometry::Parameters parameters = test::ekfParameters(blocks, 2, 1);
        parameters.odometry.bmaRandomWalk = 1e-4;
        parameters.odometry.bmaDecayRate = 0.5;
        const EkfStateLayout layout(parameters);
        const int N = layout.cam;
        const int n = static_cast<int>(layout.size());
        // Number of states behind the inertial part. They have no dynamics in this step, which is
        // why the covariance splits into an inertial block, two cross blocks and a c by c
        // remainder.
        const int c = n - N;
        Step step = makeStep(parameters, layout);
        // A slightly asymmetric covariance: both cross blocks are propagated
        // from their own values.
        step.covariance(n - 1, 2) += 0.25;
        const Eigen::MatrixXd before = step.covariance;
        step.inertial->propagate(DT, GYRO, ACC, false, step.state, step.covariance, layout);

        const Eigen::MatrixXd F = step.inertial->getTransitionMatrix().topLeftCorner(N, N);
        const Eigen::MatrixXd G = step.inertial->getNoiseInputMatrix();
        const auto &o = parameters.odometry;
        // The noise parameters are relative to ekfBaseStd, so each variance below carries its
        // square as a common factor.
        const double s2 = o.ekfBaseStd * o.ekfBaseStd;
        Eigen::VectorXd q = Eigen::VectorXd::Zero(15);
        // No step length in the two sensor variances: G already holds it, being the derivative of
        // the new state with respect to the sensor reading.
        q.segment<3>(0).setConstant(s2 * o.accNoiseStd * o.accNoiseStd);
        q.segment<3>(3).setConstant(s2 * o.gyroNoiseStd * o.gyroNoiseStd);
        const double gyroRate = o.gyroBiasDecayRate;
        // Variance that a random walk with mean reversion gathers over one step. It tends to DT as
        // the rate goes to zero: for a rate of 0.5 the factor is 1 - exp(-0.01) = 0.00995 against
        // DT = 0.01. The rate must not be zero here, since 0/0 would make the expectation NaN.
        q.segment<3>(6).setConstant(s2 * o.gyroBiasRandomWalk * o.gyroBiasRandomWalk *
                                    (1.0 - std::exp(-2.0 * gyroRate * DT)) / (2.0 * gyroRate));
        // Without mean reversion the random walk grows with the step length.
        q.segment<3>(9).setConstant(s2 * o.accBiasRandomWalk * o.accBiasRandomWalk * DT);
        if (layout.bma >= 0) {
            const double walk = o.bmaRandomWalk, rate = o.bmaDecayRate;
            q.segment<3>(12).setConstant(s2 * walk * walk * (1.0 - std::exp(-2.0 * rate * DT)) /
                                         (2.0 * rate));
        }
        const Eigen::MatrixXd expectedInertial =
            F * before.topLeftCorner(N, N) * F.transpose() + G * q.asDiagonal() * G.transpose();
        EXPECT_TRUE(step.covariance.topLeftCorner(N, N).isApprox(expectedInertial, 1e-12));
        // The states behind the inertial part have an identity transition and no process noise, so
        // each cross block is multiplied by F from one side only and the remaining corner has to
        // stay bit for bit the same.
        EXPECT_TRUE(step.covariance.bottomLeftCorner(c, N)
                        .isApprox(before.bottomLeftCorner(c, N) * F.transpose(), 1e-12));
        EXPECT_TRUE(step.covariance.topRightCorner(N, c)
                        .isApprox(F * before.topRightCorner(N, c), 1e-12));
        EXPECT_EQ(step.covariance.bottomRightCorner(c, c), before.bottomRightCorner(c, c));
        if (layout.bma >= 0) {
            // Mean reversion of the magnetometer bias.
            EXPECT_NEAR(step.state(layout.bma), 0.3 * std::exp(-0.5 * DT), 1e-15);
        }
    }
}

// The cross-covariance products keep the bits of the plain sums over F's
// non-zero entries, from zero in column order: a signed zero turns positive,
// and any other order or a dropped row would show in the last bits of these
// irregular values. Cross blocks shorter than, equal to and longer than the
// products' vector steps.
TEST(EkfInertial, CrossCovariancesAreTheSumsOverFsNonZeroEntriesToTheBit) {
    struct Size {
        int trail;
        int points;
    };
    for (const test::EkfBlockCase &blocks : test::EKF_BLOCK_CASES) {
        for (const Size size : {Size{1, 0}, Size{2, 1}, Size{3, 1}}) {
            const odometry::Parameters parameters =
                test::ekfParameters(blocks, size.trail, size.points);
            const EkfStateLayout layout(parameters);
            const int N = layout.cam;
            const int n = static_cast<int>(layout.size());
            Step step = makeStep(parameters, layout);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    // Row and column enter the cosine differently, so the covariance is no longer
                    // symmetric and the two cross blocks need separate sums. A product that read
                    // the transposed block would be noticed.
                    step.covariance(i, j) += 1e-3 * std::cos(0.37 * i * i + 1.9 * j);
                }
            }
            // Plants negative zeros inside the cross blocks only: rows from N on with columns
            // below N here, the reverse on the next line. For N = 16, row 16 gets one in column 0
            // and row 19 in column 15.
            for (int i = N; i < n; i += 3) step.covariance(i, (i * 5) % N) = -0.0;
            for (int j = N + 1; j < n; j += 4) step.covariance((j * 7) % N, j) = -0.0;
            const Eigen::MatrixXd before = step.covariance;
            step.inertial->propagate(DT, GYRO, ACC, false, step.state, step.covariance, layout);
            const Eigen::MatrixXd F = step.inertial->getTransitionMatrix().topLeftCorner(N, N);
            Eigen::MatrixXd lowerLeft(n - N, N), upperRight(N, n - N);
            for (int r = 0; r < N; ++r) {
                for (int i = 0; i < n - N; ++i) {
                    // Starting from +0.0 decides the sign of zero results: 0.0 + 1.0 * -0.0 is
                    // +0.0, so an implementation that merely copied a row where F is the identity
                    // would keep the minus sign and fail.
                    double left = 0.0, right = 0.0;
                    for (int c = 0; c < N; ++c) {
                        if (F(r, c) == 0.0) continue;
                        left += F(r, c) * before(N + i, c);
                        right += F(r, c) * before(c, N + i);
                    }
                    lowerLeft(i, r) = left;
                    upperRight(r, i) = right;
                }
            }
            // A corner is a view with gaps between its columns. Copying it into a matrix of its
            // own makes the values contiguous, as memcmp needs, and puts them in the same column
            // order as the expected block.
            const Eigen::MatrixXd gotLeft = step.covariance.bottomLeftCorner(n - N, N);
            const Eigen::MatrixXd gotRight = step.covariance.topRightCorner(N, n - N);
            // Compared as bytes because == takes 0.0 and -0.0 as equal and would miss a changed
            // sign.
            EXPECT_EQ(0, std::memcmp(gotLeft.data(), lowerLeft.data(),
                                     sizeof(double) * static_cast<std::size_t>(lowerLeft.size())))
                << "N " << N << ", cross block " << n - N;
            EXPECT_EQ(0, std::memcmp(gotRight.data(), upperRight.data(),
                                     sizeof(double) * static_cast<std::size_t>(upperRight.size())))
                << "N " << N << ", cross block " << n - N;
        }
    }
}

// The inertial block as the dense fixed-size products give it.
template <int N>
Eigen::MatrixXd denseInertialStep(const Eigen::MatrixXd &transition, const Eigen::MatrixXd &input,
                                  const Eigen::MatrixXd &noise, const Eigen::MatrixXd &before) {
    const Eigen::Matrix<double, N, N> F = transition;
    const Eigen::Matrix<double, N, 15> G = input;
    const Eigen::Matrix<double, 15, 15> Q = noise;
    Eigen::MatrixXd covariance = before;
    auto inertial = covariance.topLeftCorner<N, N>();
    // The product needs storage of its own: inertial is a view into covariance and is both read
    // and overwritten, so writing F * inertial straight into it with noalias would read values
    // already replaced.
    Eigen::Matrix<double, N, N> product;
    product.noalias() = F * inertial;
    inertial.noalias() = product * F.transpose();
    Eigen::Matrix<double, N, 15> noiseProduct;
    noiseProduct.noalias() = G * Q;
    // The noise is added after the transition product is complete. Grouping the sum differently
    // would be equal in exact arithmetic but could change the last bits that the caller compares.
    inertial.noalias() += noiseProduct * G.transpose();
    // The return type turns the view into a matrix with its own storage before the local
    // covariance goes away.
    return inertial;
}

// Picks the compile-time size from the runtime one. Position, velocity, orientation and two biases
// make 16; BMA and BAT add 3 each and SFT adds 1, which gives the six sizes below. A new optional
// block needs its sizes added here as well.
Eigen::MatrixXd denseInertialStep(int N, const Eigen::MatrixXd &F, const Eigen::MatrixXd &G,
                                  const Eigen::MatrixXd &Q, const Eigen::MatrixXd &before) {
    switch (N) {
    case 16: return denseInertialStep<16>(F, G, Q, before);
    case 17: return denseInertialStep<17>(F, G, Q, before);
    case 19: return denseInertialStep<19>(F, G, Q, before);
    case 20: return denseInertialStep<20>(F, G, Q, before);
    case 22: return denseInertialStep<22>(F, G, Q, before);
    case 23: return denseInertialStep<23>(F, G, Q, before);
    }
    throw std::invalid_argument("no such inertial size");
}

// The inertial block's products over the non-zero entries of F, G and Q keep
// the bits of the dense products, signed zeros included, and an infinity in
// the block (whose products with F's zeros are NaN) leaves them to the dense
// products. The process noise is set up so that its entries can be written
// out here: bias walks without mean reversion.
TEST(EkfInertial, InertialBlockKeepsTheDenseProductsBits) {
    for (const test::EkfBlockCase &blocks : test::EKF_BLOCK_CASES) {
        for (const bool withInfinity : {false, true}) {
            odometry::Parameters parameters = test::ekfParameters(blocks, 2, 1);
            auto &o = parameters.odometry;
            // A zero rate selects the plain random walk, so the bias variance below is simply the
            // squared walk times DT. The reference o edits parameters before the layout and the
            // step are built from them.
            o.gyroBiasDecayRate = 0.0;
            o.bmaRandomWalk = 1e-4;
            const EkfStateLayout layout(parameters);
            const int N = layout.cam;
            Step step = makeStep(parameters, layout);
            for (int i = 0; i < N; ++i) {
                for (int j = 0; j < N; ++j)
                    step.covariance(i, j) += 1e-3 * std::cos(0.37 * i * i + 1.9 * j);
            }
            // Here the negative zeros fall inside the inertial block, since both indices stay
            // below N: for N = 16 they start at (0, 1) and (3, 0).
            for (int i = 0; i < N; i += 3) step.covariance(i, (i * 5 + 1) % N) = -0.0;
            if (withInfinity) step.covariance(layout.baa, layout.pos + 1) = INFINITY;
            const Eigen::MatrixXd before = step.covariance;
            step.inertial->propagate(DT, GYRO, ACC, false, step.state, step.covariance, layout);

            const double s2 = o.ekfBaseStd * o.ekfBaseStd;
            Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(15, 15);
            // In the column order of G. Without BMA the fifth variance is zero, so the last three
            // noise columns contribute nothing.
            const std::array<double, 5> variances = {
                s2 * o.accNoiseStd * o.accNoiseStd, s2 * o.gyroNoiseStd * o.gyroNoiseStd,
                s2 * o.gyroBiasRandomWalk * o.gyroBiasRandomWalk * DT,
                s2 * o.accBiasRandomWalk * o.accBiasRandomWalk * DT,
                layout.bma >= 0 ? s2 * o.bmaRandomWalk * o.bmaRandomWalk * DT : 0.0};
            for (int b = 0; b < 5; ++b)
                Q.block<3, 3>(3 * b, 3 * b).diagonal().setConstant(variances[b]);
            const Eigen::MatrixXd expected =
                denseInertialStep(N, step.inertial->getTransitionMatrix().topLeftCorner(N, N),
                                  step.inertial->getNoiseInputMatrix(), Q, before);
            const Eigen::MatrixXd got = step.covariance.topLeftCorner(N, N);
            // With the infinity the result contains NaN, which never equals itself under ==, so
            // only a byte comparison can confirm that both computations agree.
            EXPECT_EQ(0, std::memcmp(got.data(), expected.data(),
                                     sizeof(double) * static_cast<std::size_t>(got.size())))
                << "N " << N << (withInfinity ? " with an infinity" : "");
        }
    }
}

TEST(EkfInertial, FrozenStationaryStepAddsOnlyTheBiasNoise) {
    odometry::Parameters parameters;  // stationary propagation frozen by default
    const EkfStateLayout layout(parameters);
    Step step = makeStep(parameters, layout);
    const Eigen::VectorXd stateBefore = step.state;
    const Eigen::MatrixXd before = step.covariance;
    const double dt = 0.005;
    step.inertial->propagate(dt, GYRO, ACC, true, step.state, step.covariance, layout);

    // The readings are far from rest, yet the state must match exactly: the frozen step ignores
    // them and does not apply the gyroscope bias decay to the mean either.
    EXPECT_EQ(step.state, stateBefore);
    const auto &o = parameters.odometry;
    const double s2 = o.ekfBaseStd * o.ekfBaseStd;
    const double gyroBiasNoise = s2 * o.gyroBiasRandomWalk * o.gyroBiasRandomWalk *
                                 (1.0 - std::exp(-2.0 * o.gyroBiasDecayRate * dt)) /
                                 (2.0 * o.gyroBiasDecayRate);
    const double accBiasNoise = s2 * o.accBiasRandomWalk * o.accBiasRandomWalk * dt;
    Eigen::MatrixXd expected = before;
    for (int i = 0; i < 3; ++i) {
        expected(layout.bga + i, layout.bga + i) += gyroBiasNoise;
        expected(layout.baa + i, layout.baa + i) += accBiasNoise;
    }
    // Exact equality, so the order of the factors in the two noise terms above matters; regrouping
    // them may change the last bit.
    EXPECT_EQ(step.covariance, expected);
    EXPECT_EQ(step.inertial->getTransitionMatrix(),
              Eigen::MatrixXd::Identity(layout.size(), layout.size()));

    // Without freezing, a stationary step is a full step.
    parameters.odometry.stationaryPropagation = false;
    // Built from the same layout, so it starts at the same state as the frozen step, and
    // stateBefore remains a valid point of comparison.
    Step full = makeStep(parameters, layout);
    full.inertial->propagate(dt, GYRO, ACC, true, full.state, full.covariance, layout);
    EXPECT_NE(full.state, stateBefore);
    EXPECT_NE(full.covariance.topRightCorner(20, 140), before.topRightCorner(20, 140));
}

TEST(EkfInertial, SpecialSteps) {
    // Zero rate and zero corrected acceleration: free fall with a fixed
    // orientation; BAT, SFT and an inactive BMA stay unchanged.
    odometry::Parameters parameters = test::ekfParameters(test::EKF_BLOCK_CASES[7], 1);
    // With a non-zero rate the gyroscope bias would shrink during the step and the exact
    // comparison of its block below would fail.
    parameters.odometry.gyroBiasDecayRate = 0.0;
    const EkfStateLayout layout(parameters);
    Step step = makeStep(parameters, layout);
    const Eigen::VectorXd x0 = step.state;
    const Eigen::Vector3d gyro = x0.segment<3>(layout.bga);
    // The corrected acceleration is BAT * acc - BAA per axis, so this reading cancels it: 0.05 /
    // 1.01 on the x axis, scaled by 1.01, gives back the bias 0.05.
    const Eigen::Vector3d acc =
        x0.segment<3>(layout.baa).cwiseQuotient(x0.segment<3>(layout.bat));
    const Eigen::MatrixXd before = step.covariance;
    step.inertial->propagate(DT, gyro, acc, false, step.state, step.covariance, layout);
    EXPECT_TRUE(step.state.segment<4>(layout.ori).isApprox(x0.segment<4>(layout.ori), 1e-15));
    // The position moves with the velocity from the start of the step: x goes from 1.0 to 1.0 +
    // 0.01 * 0.4 = 1.004. Gravity changes the velocity only, and a half dt^2 term in z would far
    // exceed this tolerance.
    EXPECT_TRUE(step.state.segment<3>(layout.pos)
                    .isApprox(x0.segment<3>(layout.pos) + DT * x0.segment<3>(layout.vel), 1e-15));
    EXPECT_TRUE(step.state.segment<3>(layout.vel)
                    .isApprox(x0.segment<3>(layout.vel) +
                                  DT * Eigen::Vector3d(0, 0, -parameters.odometry.gravity),
                              1e-14));
    EXPECT_EQ(step.state.segment<3>(layout.bma), x0.segment<3>(layout.bma));
    EXPECT_EQ(step.state.segment<3>(layout.bat), x0.segment<3>(layout.bat));
    EXPECT_EQ(step.state(layout.sft), x0(layout.sft));
    EXPECT_EQ(step.state.segment<3>(layout.bga), x0.segment<3>(layout.bga));
    // The magnetometer bias has no random walk by default: its variance stays.
    EXPECT_EQ(step.covariance.diagonal().segment<3>(layout.bma),
              before.diagonal().segment<3>(layout.bma));

    // A quaternion of another norm keeps it.
    Step scaled = makeStep(parameters, layout);
    // Propagation rotates the quaternion without normalizing it, so the factor 1.5 has to survive
    // the step.
    scaled.state.segment<4>(layout.ori) *= 1.5;
    scaled.inertial->propagate(DT, GYRO, ACC, false, scaled.state, scaled.covariance, layout);
    EXPECT_NEAR(scaled.state.segment<4>(layout.ori).norm(), 1.5, 1e-14);
}

TEST(EkfInertial, TransitionMatrixBeforeTheFirstStep) {
    const odometry::Parameters parameters;
    const EkfStateLayout layout(parameters);
    Step step = makeStep(parameters, layout);
    // Until a step has run, the inertial corner is zero while the rest is already the identity.
    // The default layout has 160 states, 20 of them inertial.
    Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(160, 160);
    expected.topLeftCorner(20, 20).setZero();
    EXPECT_EQ(step.inertial->getTransitionMatrix(), expected);
}

TEST(EkfInertial, UnsupportedSize) {
    const odometry::Parameters parameters;
    // No layout yields 18: the base of 16 grows only by 3, 3 and 1. The size must be refused on
    // creation, and the message has to name it.
    const Eigen::MatrixXd covariance = Eigen::MatrixXd::Zero(18, 18);
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { EKFInertial::create(parameters, covariance, 18); }),
              "Tervalo error: EKFInertial support not compiled for size 18.");
}

} // namespace
