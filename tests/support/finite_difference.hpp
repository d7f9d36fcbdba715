#ifndef TERVALO_TESTS_SUPPORT_FINITE_DIFFERENCE_HPP
#define TERVALO_TESTS_SUPPORT_FINITE_DIFFERENCE_HPP

// The one finite-difference helper that checks analytic Jacobians in tests.
// Central differences; an optional `plus` maps (x, delta) to a perturbed x for
// states on manifolds (rotations, poses).

#include <functional>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace test {

// Named tolerances, relative to max(1, |entry|) of the numeric Jacobian.
namespace tolerance {
inline constexpr double JACOBIAN_DOUBLE = 1e-6;  // smooth double-precision functions
inline constexpr double JACOBIAN_LOOSE = 1e-4;   // iterative or strongly non-linear models
inline constexpr double JACOBIAN_FLOAT = 1e-2;   // single-precision evaluators
} // namespace tolerance

inline constexpr double DEFAULT_STEP = 1e-6;

using VectorFunction = std::function<Eigen::VectorXd(const Eigen::VectorXd &)>;
using PlusFunction =
    std::function<Eigen::VectorXd(const Eigen::VectorXd &x, const Eigen::VectorXd &delta)>;

// d f(x [+] delta) / d delta at delta = 0, with `tangentSize` columns.
Eigen::MatrixXd numericalJacobian(const VectorFunction &f, const Eigen::VectorXd &x,
                                  double step = DEFAULT_STEP, const PlusFunction &plus = {},
                                  int tangentSize = -1);

// Fails the current test with the worst entry when the two differ by more than
// tolerance * max(1, |numeric entry|).
::testing::AssertionResult jacobiansMatch(const Eigen::MatrixXd &analytic,
                                          const Eigen::MatrixXd &numeric, double tolerance);

} // namespace test

#define EXPECT_JACOBIAN_NEAR(analytic, numeric, tol) \
    EXPECT_TRUE(::test::jacobiansMatch((analytic), (numeric), (tol)))

#endif
