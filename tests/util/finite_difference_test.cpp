/*
 * Tests the finite-difference helpers that other tests rely on to verify analytic derivatives.
 * Jacobians worked out by hand must match the numeric ones, and slightly altered copies must be
 * rejected, which shows that the tolerance is tight enough to notice mistakes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/finite_difference.hpp"

namespace {

TEST(FiniteDifference, MatchesKnownJacobianAndDetectsErrors) {
    auto f = [](const Eigen::VectorXd &x) {
        Eigen::VectorXd y(2);
        y << std::sin(x(0)) * x(1), x(0) * x(0);
        return y;
    };
    Eigen::VectorXd x(2);
    x << 0.3, 2.0;
    Eigen::MatrixXd exact(2, 2);
    // Rows are outputs and columns are inputs: the second row is the gradient of x0^2, (2 * 0.3,
    // 0) = (0.6, 0).
    exact << std::cos(0.3) * 2.0, std::sin(0.3), 0.6, 0.0;
    const Eigen::MatrixXd numeric = test::numericalJacobian(f, x);
    EXPECT_JACOBIAN_NEAR(exact, numeric, test::tolerance::JACOBIAN_DOUBLE);
    Eigen::MatrixXd wrong = exact;
    wrong(1, 0) += 1e-3;
    EXPECT_FALSE(test::jacobiansMatch(wrong, numeric, test::tolerance::JACOBIAN_DOUBLE));
}

TEST(FiniteDifference, BlockJacobiansNameTheFailingBlock) {
    // f(a, b) = (a0 * b0, a1 + b0^2): one 2-vector block and one scalar block.
    const test::BlockFunction f = [](const std::vector<Eigen::VectorXd> &blocks) {
        const Eigen::VectorXd &a = blocks[0];
        const double b = blocks[1](0);
        return Eigen::Vector2d(a(0) * b, a(1) + b * b).eval();
    };
    const std::vector<Eigen::VectorXd> blocks{Eigen::Vector2d(1.5, -0.5),
                                              Eigen::VectorXd::Constant(1, 2.0)};
    Eigen::MatrixXd byA(2, 2);
    byA << 2.0, 0.0, 0.0, 1.0;
    Eigen::MatrixXd byB(2, 1);
    // Derivatives by b at a0 = 1.5, b = 2: a0 = 1.5 and 2b = 4.
    byB << 1.5, 4.0;
    // The parentheses around the vector keep the preprocessor from splitting its braces at the
    // comma.
    EXPECT_BLOCK_JACOBIANS_NEAR(f, blocks, (std::vector<Eigen::MatrixXd>{byA, byB}),
                                test::tolerance::JACOBIAN_DOUBLE);
    // Only the second block is now wrong, so the message has to carry that block's name.
    byB(1, 0) = 4.01;
    const ::testing::AssertionResult result = test::blockJacobiansMatch(
        f, blocks, {byA, byB}, test::tolerance::JACOBIAN_DOUBLE, {"a", "timeShift"});
    ASSERT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("block timeShift"), std::string::npos);
}

} // namespace
