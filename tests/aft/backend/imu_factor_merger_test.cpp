/*
 * Checks that merging two consecutive inertial factors, which removes the state between them,
 * agrees with an independent calculation. For linear factors the reference is a dense elimination
 * of the middle state from the stacked system; for recovered factors it is one factor
 * preintegrated over both windows. Chain supplies the windows and their three states, and its
 * input() packs pointers to factors and states for the merger, so whatever is passed in must
 * outlive the merge call. The last test removes information about the middle state and expects a
 * refusal that leaves the output alone.
 */
#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "aft/backend/imu_factor_merger.hpp"
#include "tests/aft/backend/imu_window.hpp"

namespace {

using aft::ImuFactorMerger;
using aft::LinearImuFactor;
using test::ImuState;
using Vector15 = Eigen::Matrix<double, 15, 1>;

// Two consecutive windows of the same motion and the single window over both.
struct Chain {
    test::ImuWindow firstWindow{20};
    // Must stay declared after firstWindow: members are initialised in declaration order, and this
    // one starts from firstWindow.end.
    test::ImuWindow secondWindow;
    test::ImuWindow whole{40};
    Chain() : secondWindow(0, firstWindow.end) {
        // Sample numbers continue at 20, so this window takes up the motion where the first one
        // stops; 20 steps of 0.01 s add 0.2 s. The predict call below then fills in the end state,
        // which last() returns.
        for (int i = 20; i < 40; ++i) secondWindow.integrator->integrate(0.01, test::ImuWindow::sample(i));
        secondWindow.integrator->predict(secondWindow.end.pose, secondWindow.end.velocityBias);
    }
    const ImuState &first() const { return firstWindow.start; }
    const ImuState &middle() const { return firstWindow.end; }
    const ImuState &last() const { return secondWindow.end; }
    float span() const { return firstWindow.integrator->deltaTime() + secondWindow.integrator->deltaTime(); }

    template <class Factor>
    ImuFactorMerger::Input<Factor> input(const Factor &a, const Factor &b, const ImuState &s0, const ImuState &s1,
                                         const ImuState &s2) const {
        return {&a, &b, &s0.pose, &s1.pose, &s2.pose, s0.velocityBias.data(), s1.velocityBias.data(),
                s2.velocityBias.data(), span()};
    }
};

// Moves position and velocity but leaves rotation and biases alone. linearValue depends on that,
// because it sets the rotation errors to zero instead of computing them. An amount of 0.01 moves
// the position by (0.01, -0.01, 0.005).
ImuState shifted(const ImuState &s, double amount) {
    ImuState out = s;
    out.pose.translation() += Eigen::Vector3d(amount, -amount, 0.5 * amount);
    out.velocityBias.head<3>() += Eigen::Vector3d::Constant(amount);
    return out;
}

// The linear factor's value at positions and velocity-and-bias blocks, zero
// rotation errors: J0 y0 + J1 y1 + r.
Vector15 linearValue(const LinearImuFactor &f, const ImuState &a, const ImuState &b) {
    // A state's 15 error coordinates are position (0 to 2), rotation (3 to 5), then velocity and
    // biases (6 to 14). Entries 3 to 5 are left at zero here.
    Vector15 y0 = Vector15::Zero(), y1 = Vector15::Zero();
    y0.head<3>() = a.pose.translation();
    y0.tail<9>() = a.velocityBias;
    y1.head<3>() = b.pose.translation();
    y1.tail<9>() = b.velocityBias;
    return f.J0() * y0 + f.J1() * y1 + f.r;
}

TEST(AftImuFactorMerger, MergedNormalEquationsEqualTheDenseMarginalisation) {
    const Chain chain;
    LinearImuFactor a, b, merged;
    ASSERT_TRUE(chain.firstWindow.integrator->linearImuFactor(a));
    ASSERT_TRUE(chain.secondWindow.integrator->linearImuFactor(b));
    // Linearisation states away from the factors' own: non-zero residuals.
    const ImuState s0 = shifted(chain.first(), 0.01), s1 = shifted(chain.middle(), -0.02), s2 = shifted(chain.last(), 0.03);
    auto merger = aft::createImuFactorMerger();
    ASSERT_TRUE(merger->mergeLinear(chain.input(a, b, s0, s1, s2), merged));
    EXPECT_EQ(merged.q0, a.q0);
    EXPECT_EQ(merged.q1, b.q1);

    // Dense system over (first, middle, last) error coordinates.
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(30, 45);
    // Columns 0-14 belong to the first state, 15-29 to the middle and 30-44 to the last. Factor a
    // spans columns 0-29 and b spans 15-44, so they overlap in the middle state alone.
    jacobian.block(0, 0, 15, 30) = a.J;
    jacobian.block(15, 15, 15, 30) = b.J;
    Eigen::VectorXd residual(30);
    residual << linearValue(a, s0, s1), linearValue(b, s1, s2);
    const Eigen::MatrixXd h = jacobian.transpose() * jacobian;
    const Eigen::VectorXd g = jacobian.transpose() * residual;
    // Column offsets of the two states that are kept; the loops below gather their blocks into a
    // contiguous 30 by 30 system.
    const int outer[2] = {0, 30};
    Eigen::MatrixXd hOuter(30, 30), hCross(30, 15);
    Eigen::VectorXd gOuter(30);
    for (int i = 0; i < 2; ++i) {
        gOuter.segment(15 * i, 15) = g.segment(outer[i], 15);
        hCross.middleRows(15 * i, 15) = h.block(outer[i], 15, 15, 15);
        for (int j = 0; j < 2; ++j) hOuter.block(15 * i, 15 * j, 15, 15) = h.block(outer[i], outer[j], 15, 15);
    }
    const Eigen::MatrixXd hMiddle = h.block(15, 15, 15, 15);
    // Schur complement: minimising over the middle state subtracts hCross * hMiddle^-1 * hCross^T
    // from the outer block, and the gradient is reduced in the same way.
    const Eigen::MatrixXd expectedH = hOuter - hCross * hMiddle.ldlt().solve(hCross.transpose());
    const Eigen::VectorXd expectedG = gOuter - hCross * hMiddle.ldlt().solve(g.segment(15, 15));

    // Normal equations are compared instead of J itself, because multiplying the rows of J and the
    // residual by the same orthogonal matrix describes the same cost.
    const Eigen::MatrixXd mergedH = merged.J.transpose() * merged.J;
    const Vector15 e0 = linearValue(merged, s0, s2);
    const Eigen::VectorXd mergedG = merged.J.transpose() * e0;
    EXPECT_LT((mergedH - expectedH).norm(), 1e-8 * expectedH.norm());
    EXPECT_LT((mergedG - expectedG).norm(), 1e-8 * expectedG.norm());
    // The merged residual carries the cost left after the best middle state.
    const Eigen::VectorXd best = hMiddle.ldlt().solve(g.segment(15, 15));
    // With the outer states fixed, moving the middle one by -best minimises the 30-row cost.
    // Eliminating 15 unknowns from 30 rows leaves 15, so the merged residual can hold the whole
    // remaining cost, constant part included.
    Eigen::VectorXd step = Eigen::VectorXd::Zero(45);
    step.segment(15, 15) = -best;
    EXPECT_NEAR(e0.squaredNorm(), (residual + jacobian * step).squaredNorm(), 1e-8 * residual.squaredNorm());
}

TEST(AftImuFactorMerger, MergingTwoWindowsMatchesPreintegratingBoth) {
    const Chain chain;
    aft::NonLinearRecoveredImuFactor a, b, merged, whole;
    ASSERT_TRUE(chain.firstWindow.integrator->recoveredImuFactor(a));
    ASSERT_TRUE(chain.secondWindow.integrator->recoveredImuFactor(b));
    ASSERT_TRUE(chain.whole.integrator->recoveredImuFactor(whole));
    auto merger = aft::createImuFactorMerger();
    ASSERT_TRUE(merger->mergeRecovered(chain.input(a, b, chain.first(), chain.middle(), chain.last()), merged));
    EXPECT_EQ(merged.dt, chain.span());

    const auto value = [](const aft::NonLinearRecoveredImuFactor &f, const ImuState &s0, const ImuState &s1) {
        // Local copies keep the quaternion coefficients alive while evaluate reads them through
        // raw pointers.
        const Eigen::Vector4d q0 = s0.pose.rotation().coeffs(), q1 = s1.pose.rotation().coeffs();
        const double *parameters[6] = {s0.pose.translation().data(), q0.data(), s0.velocityBias.data(),
                                       s1.pose.translation().data(), q1.data(), s1.velocityBias.data()};
        Vector15 r;
        aft::NonLinearRecoveredImuFactor::evaluate<double>(f, parameters, r.data(), nullptr);
        return r;
    };
    EXPECT_LT(value(merged, chain.first(), chain.last()).norm(), 1e-6);
    // Both summarise the same samples: the same cost for moved end states.
    for (const double amount : {0.001, 0.01}) {
        const ImuState end = shifted(chain.last(), amount);
        const double mergedCost = value(merged, chain.first(), end).squaredNorm();
        const double wholeCost = value(whole, chain.first(), end).squaredNorm();
        // The tolerance is relative because the cost grows roughly with the square of the shift,
        // about a hundredfold from 0.001 to 0.01.
        EXPECT_NEAR(mergedCost, wholeCost, 0.02 * wholeCost) << amount;
    }
}

TEST(AftImuFactorMerger, UnconstrainedMiddleStateFailsAndLeavesTheOutputUntouched) {
    const Chain chain;
    LinearImuFactor a, b;
    ASSERT_TRUE(chain.firstWindow.integrator->linearImuFactor(a));
    ASSERT_TRUE(chain.secondWindow.integrator->linearImuFactor(b));
    // Neither factor sees the middle state's accelerometer bias.
    a.J.middleCols<3>(27).setZero();
    // The accelerometer bias is at offset 12 within a state. The middle state is the second state
    // of a, giving column 15 + 12 = 27, and the first of b, giving column 12. With both zeroed,
    // the middle block of the normal equations is singular and cannot be eliminated.
    b.J.middleCols<3>(12).setZero();
    LinearImuFactor out;
    // A recognisable fill value, so that even a partial write to r by the failed merge would show.
    out.r.setConstant(7.0);
    auto merger = aft::createImuFactorMerger();
    EXPECT_FALSE(merger->mergeLinear(chain.input(a, b, chain.first(), chain.middle(), chain.last()), out));
    EXPECT_EQ(out.r, Vector15::Constant(7.0));
    // The next merge starts afresh: with the first factor whole again its
    // rows constrain the column, and the merge succeeds.
    ASSERT_TRUE(chain.firstWindow.integrator->linearImuFactor(a));
    EXPECT_TRUE(merger->mergeLinear(chain.input(a, b, chain.first(), chain.middle(), chain.last()), out));
}

} // namespace
