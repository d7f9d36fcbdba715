#include <gtest/gtest.h>

#include <cmath>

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
    exact << std::cos(0.3) * 2.0, std::sin(0.3), 0.6, 0.0;
    const Eigen::MatrixXd numeric = test::numericalJacobian(f, x);
    EXPECT_JACOBIAN_NEAR(exact, numeric, test::tolerance::JACOBIAN_DOUBLE);
    Eigen::MatrixXd wrong = exact;
    wrong(1, 0) += 1e-3;
    EXPECT_FALSE(test::jacobiansMatch(wrong, numeric, test::tolerance::JACOBIAN_DOUBLE));
}

} // namespace
