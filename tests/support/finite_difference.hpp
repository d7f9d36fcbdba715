#ifndef TERVALO_TESTS_SUPPORT_FINITE_DIFFERENCE_HPP
#define TERVALO_TESTS_SUPPORT_FINITE_DIFFERENCE_HPP

// The one finite-difference helper that checks analytic Jacobians in tests.
// Central differences; an optional `plus` maps (x, delta) to a perturbed x for
// states on manifolds (rotations, poses).

#include <functional>
#include <string>
#include <vector>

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

// A function of several parameter blocks, for derivative outputs that come
// per block (for example one position, one quaternion and one time shift per
// observing pose).
using BlockFunction = std::function<Eigen::VectorXd(const std::vector<Eigen::VectorXd> &blocks)>;

// Central-difference Jacobian of f by each block in turn, the others held at
// their values.
std::vector<Eigen::MatrixXd> numericalBlockJacobians(const BlockFunction &f,
                                                     const std::vector<Eigen::VectorXd> &blocks,
                                                     double step = DEFAULT_STEP);

// Checks the analytic Jacobian of every block (one matrix per block, f's
// size by the block's size) against central differences; a failure names the
// first block that differs (by `names` when given, else by its position).
::testing::AssertionResult blockJacobiansMatch(const BlockFunction &f,
                                               const std::vector<Eigen::VectorXd> &blocks,
                                               const std::vector<Eigen::MatrixXd> &analytic,
                                               double tolerance,
                                               const std::vector<std::string> &names = {},
                                               double step = DEFAULT_STEP);

} // namespace test

#define EXPECT_JACOBIAN_NEAR(analytic, numeric, tol) \
    EXPECT_TRUE(::test::jacobiansMatch((analytic), (numeric), (tol)))

#define EXPECT_BLOCK_JACOBIANS_NEAR(f, blocks, analytic, tol, ...) \
    EXPECT_TRUE(::test::blockJacobiansMatch((f), (blocks), (analytic), (tol), ##__VA_ARGS__))

#endif
