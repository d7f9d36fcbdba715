#include <gtest/gtest.h>

#include <limits>

#include <Eigen/Dense>

#include "calib/optimization/normal_equation_solve.hpp"
#include "calib/optimization/sparse_hash_accumulator.hpp"

namespace {

using calib::SparseHashAccumulator;

constexpr double SEED = std::numeric_limits<double>::min();

Eigen::MatrixXd denseH(const SparseHashAccumulator &accumulator) {
    return Eigen::MatrixXd(accumulator.getH());
}

TEST(CalibAccumulator, RepeatedKeysSumAndShapesAreSeparateEntries) {
    SparseHashAccumulator accumulator;
    accumulator.reset(8);
    const Eigen::Matrix3d a = Eigen::Matrix3d::Identity() * 2.0;
    accumulator.addHessianBlock<3, 3>(1, 1, a);
    accumulator.addHessianBlock<3, 3>(1, 1, -a * 0.5);
    Eigen::Matrix<double, 6, 6> big = Eigen::Matrix<double, 6, 6>::Constant(1.0);
    accumulator.addHessianBlock<6, 6>(1, 1, big);
    EXPECT_EQ(accumulator.blockCount(), 2u);
    accumulator.addGradientSegment<3>(5, Eigen::Vector3d(1, 2, 3));
    accumulator.addGradientSegment<3>(5, Eigen::Vector3d(1, 1, 1));
    accumulator.buildSparseMatrix();

    const Eigen::MatrixXd H = denseH(accumulator);
    ASSERT_EQ(H.rows(), 8);
    EXPECT_DOUBLE_EQ(H(1, 1), 2.0 + SEED);  // 2 - 1 from the 3x3 entry, 1 from the 6x6
    EXPECT_DOUBLE_EQ(H(3, 2), 1.0);         // off-diagonal of the 6x6 only
    EXPECT_DOUBLE_EQ(H(6, 6), 1.0 + SEED);
    EXPECT_EQ(H(0, 0), SEED);               // untouched parameter: only the seed
    EXPECT_EQ(H(7, 7), SEED);
    EXPECT_EQ(H(0, 7), 0.0);
    EXPECT_EQ(accumulator.getB(), (Eigen::VectorXd(8) << 0, 0, 0, 0, 0, 2, 3, 4).finished());
    EXPECT_EQ(accumulator.hessianDiagonal(), H.diagonal());

    // Building again gives the same matrix; a zero block entry keeps its place.
    accumulator.addHessianBlock<1, 1>(7, 0, Eigen::Matrix<double, 1, 1>::Zero());
    accumulator.buildSparseMatrix();
    EXPECT_EQ(accumulator.getH().nonZeros(), 36 + 2 + 1);  // the 6x6, the seeds of 0 and 7, the zero
}

TEST(CalibAccumulator, EmptyAndZeroSizedProblems) {
    SparseHashAccumulator accumulator;
    accumulator.reset(0);
    accumulator.buildSparseMatrix();
    EXPECT_EQ(accumulator.getH().rows(), 0);
    EXPECT_EQ(accumulator.hessianDiagonal().size(), 0);
    Eigen::VectorXd x;
    EXPECT_TRUE(calib::solveDamped(accumulator, x, Eigen::VectorXd()));
    EXPECT_EQ(x.size(), 0);

    accumulator.reset(4);
    accumulator.addGradientSegment<2>(2, Eigen::Vector2d(1, 1));  // last possible start
    accumulator.buildSparseMatrix();
    EXPECT_EQ(accumulator.hessianDiagonal(), Eigen::VectorXd::Constant(4, SEED));
}

TEST(CalibAccumulator, DampedSolveReadsTheLowerTriangleOnly) {
    // A symmetric positive definite 7x7 system given as diagonal blocks and
    // lower coupling blocks, with garbage in the diagonal blocks' upper halves.
    Eigen::MatrixXd random = Eigen::MatrixXd::Random(10, 7);
    Eigen::MatrixXd full = random.transpose() * random;
    SparseHashAccumulator accumulator;
    accumulator.reset(7);
    Eigen::Matrix3d top = full.topLeftCorner<3, 3>();
    top(0, 2) = 100.0;
    Eigen::Matrix4d bottom = full.bottomRightCorner<4, 4>();
    bottom(1, 3) = -50.0;
    accumulator.addHessianBlock<3, 3>(0, 0, top);
    accumulator.addHessianBlock<4, 4>(3, 3, bottom);
    accumulator.addHessianBlock<4, 3>(3, 0, full.bottomLeftCorner<4, 3>());
    const Eigen::VectorXd b = Eigen::VectorXd::Random(7);
    accumulator.addGradientSegment<3>(0, b.head<3>());
    accumulator.addGradientSegment<4>(3, b.tail<4>());
    accumulator.buildSparseMatrix();

    const Eigen::VectorXd damping = 0.1 * accumulator.hessianDiagonal();
    Eigen::VectorXd x;
    ASSERT_TRUE(calib::solveDamped(accumulator, x, damping));
    Eigen::MatrixXd damped = full;
    damped.diagonal() += damping + Eigen::VectorXd::Constant(7, SEED);
    const Eigen::VectorXd expected = damped.ldlt().solve(b);
    EXPECT_LT((x - expected).norm(), 1e-9 * expected.norm());

    // A second solve with another damping leaves H unchanged.
    const Eigen::MatrixXd before = denseH(accumulator);
    ASSERT_TRUE(calib::solveDamped(accumulator, x, 2.0 * damping));
    EXPECT_EQ(denseH(accumulator), before);
}

TEST(CalibAccumulator, DiagonalSystemsAndFailedFactorisations) {
    SparseHashAccumulator accumulator;
    accumulator.reset(3);
    accumulator.addHessianBlock<1, 1>(0, 0, Eigen::Matrix<double, 1, 1>(4.0));
    accumulator.addHessianBlock<1, 1>(1, 1, Eigen::Matrix<double, 1, 1>(2.0));
    accumulator.addGradientSegment<2>(0, Eigen::Vector2d(8.0, 3.0));
    accumulator.buildSparseMatrix();
    Eigen::VectorXd x;
    ASSERT_TRUE(calib::solveDamped(accumulator, x, Eigen::Vector3d(0.0, 1.0, 1e-12)));
    EXPECT_NEAR(x[0], 2.0, 1e-12);
    EXPECT_NEAR(x[1], 1.0, 1e-12);
    EXPECT_EQ(x[2], 0.0);  // untouched parameter: zero gradient

    // A zero pivot, or a non-finite system, is a failed solve, never a step.
    ASSERT_FALSE(calib::solveDamped(accumulator, x, Eigen::Vector3d(0.0, 0.0, -SEED)));
    EXPECT_EQ(x, Eigen::Vector3d::Zero());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(calib::solveDamped(accumulator, x, Eigen::Vector3d(nan, 0.0, 1.0)));
}

} // namespace
