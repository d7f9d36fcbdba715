// The reduced camera system optimiser's accumulation: the kernel chosen per
// residual shape, every kernel against the dynamic one, repeated parameter
// blocks, blocks and gradients given directly, and residual blocks without
// variables.

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "least_squares/solver/hessian_kernels.hpp"
#include "least_squares/solver/optimizer.hpp"
#include "linear_test_problem.hpp"
#include "tests/support/random_matrix.hpp"

namespace {

using aft::HessianKernel;

TEST(AftRcsKernels, KernelPerResidualShape) {
    struct Case {
        int rows, widest, narrowest;
        HessianKernel kernel;
    };
    const Case cases[] = {
        {2, 3, 3, HessianKernel::Rows2Width3},  {2, 9, 3, HessianKernel::Rows2},
        {2, 3, 1, HessianKernel::Rows2},        {2, 12, 3, HessianKernel::Dynamic},
        {3, 3, 3, HessianKernel::Rows3Width3},  {3, 3, 1, HessianKernel::Rows3},
        {3, 10, 1, HessianKernel::Dynamic},     {15, 9, 3, HessianKernel::Rows15},
        {15, 10, 3, HessianKernel::Dynamic},    {26, 9, 3, HessianKernel::Rows26},
        {1, 9, 3, HessianKernel::Rows1},        {1, 12, 12, HessianKernel::Dynamic},
        {9, 9, 9, HessianKernel::Rows9Width9},  {9, 9, 3, HessianKernel::Dynamic},
        {6, 3, 3, HessianKernel::Rows6Width3},  {7, 3, 1, HessianKernel::Dynamic},
        {4, 0, -1, HessianKernel::None},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.kernel, aft::selectHessianKernel(c.rows, c.widest, c.narrowest))
            << c.rows << " rows, " << c.narrowest << " to " << c.widest << " wide";
    }
}

// The normal matrix that a kernel builds, as the full dense matrix.
template <class T>
Eigen::MatrixXd accumulate(HessianKernel kernel, const Eigen::MatrixXd &stacked, int rows,
                           const std::vector<aft::JacobianColumnBlock> &blocks, int total) {
    auto matrix = aft::createSchurMatrix(std::is_same_v<T, float>);
    matrix->resize(total, total, 0);
    matrix->setZero();
    aft::HessianKernelWork<T> work;
    // Extra rows and columns, as the optimiser's stacked Jacobian keeps them.
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> padded =
        Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>::Constant(stacked.rows() + 4, stacked.cols() + 5, T(7));
    padded.topLeftCorner(stacked.rows(), stacked.cols()) = stacked.cast<T>();
    aft::addHessianBlocks<T>(kernel, padded, rows, blocks, *matrix, work);
    Eigen::MatrixXd full;
    matrix->debugDump(false, Eigen::VectorXd::Zero(total), &full, nullptr, nullptr);
    return full;
}

TEST(AftRcsKernels, EveryKernelAddsWhatTheDynamicKernelAdds) {
    std::mt19937 rng(5);
    struct Shape {
        int rows;
        std::vector<int> widths;
    };
    const Shape shapes[] = {
        {2, {3, 3, 3, 3, 3}}, {3, {3, 3, 3}}, {15, {3, 3, 9, 3, 3, 9}}, {26, {3, 3, 9, 3, 3, 9}},
        {1, {3, 3, 9, 1}},    {9, {9}},       {6, {3, 3, 3, 3}},
        {2, {3, 3, 3, 1, 3}}, {2, {9, 3, 1, 6, 3}}, {3, {3, 3, 1, 3}},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.rows);
        std::vector<aft::JacobianColumnBlock> blocks;
        int column = 0, widest = 0, narrowest = -1;
        // Offsets in the reverse of the stacking order, so that both
        // triangles are met.
        std::vector<int> placed(shape.widths.size());
        int total = 0;
        for (std::size_t k = shape.widths.size(); k-- > 0;) {
            placed[k] = total;
            total += shape.widths[k];
        }
        for (std::size_t k = 0; k < shape.widths.size(); ++k) {
            blocks.push_back({placed[k], shape.widths[k], column});
            column += shape.widths[k];
            widest = std::max(widest, shape.widths[k]);
            narrowest = narrowest == -1 ? shape.widths[k] : std::min(narrowest, shape.widths[k]);
        }
        const HessianKernel kernel = aft::selectHessianKernel(shape.rows, widest, narrowest);
        EXPECT_NE(HessianKernel::Dynamic, kernel);
        const Eigen::MatrixXd stacked = test::randomMatrix(rng, shape.rows, column);

        // The reference: J^T J of the blocks placed at their offsets.
        Eigen::MatrixXd placedJacobian = Eigen::MatrixXd::Zero(shape.rows, total);
        for (const auto &b : blocks) placedJacobian.middleCols(b.offset, b.width) = stacked.middleCols(b.column, b.width);
        const Eigen::MatrixXd expected = placedJacobian.transpose() * placedJacobian;

        const Eigen::MatrixXd dynamic = accumulate<double>(HessianKernel::Dynamic, stacked, shape.rows, blocks, total);
        EXPECT_TRUE(dynamic.isApprox(expected, 1e-12));
        EXPECT_TRUE(accumulate<double>(kernel, stacked, shape.rows, blocks, total).isApprox(dynamic, 1e-12));
        // Two rows make one addition per element: the same bits either way.
        if (shape.rows == 2) {
            EXPECT_EQ(dynamic, accumulate<double>(kernel, stacked, shape.rows, blocks, total));
        }
        EXPECT_TRUE(accumulate<float>(kernel, stacked, shape.rows, blocks, total).isApprox(dynamic, 1e-5));
        EXPECT_TRUE(accumulate<float>(HessianKernel::Dynamic, stacked, shape.rows, blocks, total)
                        .isApprox(dynamic, 1e-5));
    }
}

// Two-row residuals go to the matrix in one call. Against the dynamic
// kernel, which adds each product block by block, the matrix must hold the
// same bits, wherever the blocks land: the reduced system (either triangle
// of the stacking order), the coupling to eliminated points, the keyed
// diagonal blocks, the dense group. A repeated parameter block adds several
// products into one element, so the order of the pairs shows too; a float
// matrix fed double products shows where the conversion happens.
template <class U, class T>
Eigen::MatrixXd accumulateTwoRow(HessianKernel kernel, const std::vector<Eigen::MatrixXd> &jacobians,
                                 const std::vector<std::vector<aft::JacobianColumnBlock>> &residuals) {
    constexpr int TOTAL = 41, REDUCED = 26, DENSE = 6;
    auto matrix = aft::createSchurMatrix(std::is_same_v<T, float>);
    matrix->resize(TOTAL, REDUCED, DENSE);
    matrix->setZero();
    aft::HessianKernelWork<U> work;
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        // A wider and taller stacked matrix, as the optimiser keeps it.
        Eigen::Matrix<U, Eigen::Dynamic, Eigen::Dynamic> padded =
            Eigen::Matrix<U, Eigen::Dynamic, Eigen::Dynamic>::Constant(5, jacobians[k].cols() + 3, U(7));
        padded.topLeftCorner(2, jacobians[k].cols()) = jacobians[k].cast<U>();
        aft::addHessianBlocks<U>(kernel, padded, 2, residuals[k], *matrix, work);
    }
    Eigen::MatrixXd full;
    matrix->debugDump(false, Eigen::VectorXd::Zero(TOTAL), &full, nullptr, nullptr);
    return full;
}

TEST(AftRcsKernels, TwoRowResidualsInOneCallAddThePerBlockBits) {
    // Variables (offset, width): reduced A, B, C (3), D (2), the time shift
    // S (1), W (9), E (5); the dense group G1, G2; points P1, P2, P3.
    const std::pair<int, int> A{0, 3}, B{3, 3}, C{6, 3}, D{9, 2}, S{11, 1}, W{12, 9}, E{21, 5};
    const std::pair<int, int> G1{26, 3}, G2{29, 3}, P1{32, 3}, P2{35, 3}, P3{38, 3};
    // Each case: its blocks in stacking order.
    const std::vector<std::vector<std::pair<int, int>>> cases = {
        {A, B, P1, S},   // reprojection with the time shift
        {A, B, P2},      // without it
        {C, D, P2},      // the same point again, other poses
        {P3, C, A, S},   // point first, poses in reverse
        {G1, G2, C, S},  // dense group against the reduced system
        {B, A, B, B},    // one parameter block three times
        {W, P3, S},      // a nine-wide block
        {E, D, P1},      // odd widths
    };
    std::mt19937 rng(11);
    std::vector<Eigen::MatrixXd> jacobians;
    std::vector<std::vector<aft::JacobianColumnBlock>> residuals;
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(41, 41);
    for (const auto &blocks : cases) {
        std::vector<aft::JacobianColumnBlock> residual;
        int column = 0;
        for (const auto &[offset, width] : blocks) {
            residual.push_back({offset, width, column});
            column += width;
        }
        jacobians.push_back(test::randomMatrix(rng, 2, column));
        Eigen::MatrixXd placed = Eigen::MatrixXd::Zero(2, 41);
        for (const auto &b : residual) placed.middleCols(b.offset, b.width) += jacobians.back().middleCols(b.column, b.width);
        expected += placed.transpose() * placed;
        residuals.push_back(residual);
    }
    for (const auto &residual : residuals) {
        int widest = 0, narrowest = -1;
        for (const auto &b : residual) {
            widest = std::max(widest, b.width);
            narrowest = narrowest == -1 ? b.width : std::min(narrowest, b.width);
        }
        const HessianKernel kernel = aft::selectHessianKernel(2, widest, narrowest);
        EXPECT_TRUE(kernel == HessianKernel::Rows2 || kernel == HessianKernel::Rows2Width3);
    }
    // Bit for bit, reading Rows2 for every case (the uniform kernel only
    // differs in its selection).
    const auto same = [](const Eigen::MatrixXd &a, const Eigen::MatrixXd &b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * std::size_t(a.size())) == 0;
    };
    const Eigen::MatrixXd batch = accumulateTwoRow<double, double>(HessianKernel::Rows2, jacobians, residuals);
    EXPECT_TRUE(same(accumulateTwoRow<double, double>(HessianKernel::Dynamic, jacobians, residuals), batch));
    EXPECT_TRUE(same(accumulateTwoRow<double, float>(HessianKernel::Dynamic, jacobians, residuals),
                     accumulateTwoRow<double, float>(HessianKernel::Rows2, jacobians, residuals)));
    EXPECT_TRUE(same(accumulateTwoRow<float, double>(HessianKernel::Dynamic, jacobians, residuals),
                     accumulateTwoRow<float, double>(HessianKernel::Rows2, jacobians, residuals)));
    EXPECT_TRUE(same(accumulateTwoRow<float, float>(HessianKernel::Dynamic, jacobians, residuals),
                     accumulateTwoRow<float, float>(HessianKernel::Rows2, jacobians, residuals)));
    // And the normal matrix it is (the dense group keeps its lower half).
    const Eigen::MatrixXd lower = expected.triangularView<Eigen::Lower>();
    EXPECT_TRUE(Eigen::MatrixXd(batch.triangularView<Eigen::Lower>()).isApprox(lower, 1e-12));
}

// A two-row block wider than the batch entry takes, or a point block against
// another eliminated block, fails as the per-block path fails.
TEST(AftRcsKernels, TwoRowBatchKeepsTheMatrixChecks) {
    auto matrix = aft::createSchurMatrix(false);
    matrix->resize(41, 26, 6);
    matrix->setZero();
    const Eigen::MatrixXd stacked = Eigen::MatrixXd::Ones(2, 16);
    const std::vector<aft::JacobianColumnBlock> wide = {{0, 10, 0}};
    const std::vector<aft::JacobianColumnBlock> twoPoints = {{32, 3, 0}, {35, 3, 3}};
    const std::vector<aft::JacobianColumnBlock> straddling = {{24, 3, 0}, {0, 3, 3}};
    for (const auto *blocks : {&wide, &twoPoints, &straddling}) {
        EXPECT_ANY_THROW(matrix->addTwoRowProducts(aft::StackedJacobianView<double>{
            stacked.data(), stacked.rows(), blocks->data(), int(blocks->size())}));
    }
}

// A matrix refilled with other two-row residuals and coupling blocks (fewer
// coupling rows, other columns) holds and solves, bit for bit, what a fresh
// matrix filled alike does: nothing an earlier fill wrote stays behind,
// whether two-row products or blocks wrote it.
TEST(AftRcsKernels, RefilledMatrixHoldsAndSolvesWhatAFreshOneDoes) {
    using Residual = std::vector<aft::JacobianColumnBlock>;
    struct Fill {
        std::vector<Residual> residuals;
        std::vector<Eigen::MatrixXd> jacobians;
        std::vector<std::pair<int, int>> couplings; // (row, col) of 3 x 3 blocks
    };
    // Variables as in the test above: reduced A 0, B 3, C 6 (3), D 9 (2),
    // S 11 (1), W 12 (9), E 21 (5); the dense group 26 (6); points 32, 35, 38.
    const std::vector<std::pair<int, int>> variables = {{0, 3},  {3, 3},  {6, 3},  {9, 2},  {11, 1}, {12, 9},
                                                        {21, 5}, {26, 6}, {32, 3}, {35, 3}, {38, 3}};
    std::mt19937 rng(5);
    const auto make = [&](std::vector<Residual> residuals, std::vector<std::pair<int, int>> couplings) {
        Fill fill{std::move(residuals), {}, std::move(couplings)};
        for (const Residual &residual : fill.residuals) {
            fill.jacobians.push_back(test::randomMatrix(rng, 2, residual.back().column + residual.back().width));
        }
        return fill;
    };
    const Fill first = make({{{0, 3, 0}, {3, 3, 3}, {32, 3, 6}, {11, 1, 9}},
                             {{6, 3, 0}, {9, 2, 3}, {38, 3, 5}},
                             {{12, 9, 0}, {35, 3, 9}, {11, 1, 12}}},
                            {{26, 0}, {38, 21}, {35, 6}});
    const Fill second = make({{{0, 3, 0}, {3, 3, 3}, {35, 3, 6}}, {{21, 5, 0}, {9, 2, 5}, {32, 3, 7}}}, {{29, 6}});
    const Eigen::Matrix3d coupling = 0.1 * test::randomMatrix(rng, 3, 3);
    const auto fillInto = [&](aft::SchurMatrix &matrix, const Fill &fill) {
        matrix.resize(41, 26, 6);
        matrix.setZero();
        for (const auto &[offset, width] : variables) {
            const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(width, width);
            matrix.addBlock(offset, offset, aft::MatrixBlockView<double>{identity.data(), width, width});
        }
        aft::HessianKernelWork<double> work;
        for (std::size_t k = 0; k < fill.residuals.size(); ++k) {
            aft::addHessianBlocks<double>(HessianKernel::Rows2, fill.jacobians[k], 2, fill.residuals[k], matrix, work);
        }
        for (const auto &[row, col] : fill.couplings) {
            matrix.addBlock(row, col, aft::MatrixBlockView<double>{coupling.data(), 3, 3});
        }
        matrix.setLambda(0.01);
    };
    const Eigen::VectorXd g = test::randomMatrix(rng, 41, 1);
    const auto dumpAndSolve = [&](aft::SchurMatrix &matrix) {
        std::pair<Eigen::MatrixXd, Eigen::VectorXd> result{Eigen::MatrixXd(), Eigen::VectorXd(41)};
        matrix.debugDump(false, g, &result.first, nullptr, nullptr);
        EXPECT_TRUE(matrix.solve(result.second, g));
        return result;
    };
    auto reused = aft::createSchurMatrix(false);
    fillInto(*reused, first);
    dumpAndSolve(*reused);
    fillInto(*reused, second);
    auto fresh = aft::createSchurMatrix(false);
    fillInto(*fresh, second);
    const auto expected = dumpAndSolve(*fresh);
    const auto refilled = dumpAndSolve(*reused);
    EXPECT_EQ(expected.first, refilled.first);
    EXPECT_EQ(expected.second, refilled.second);
}

// The optimiser's own matrices, nothing eliminated (no ordering).
struct Accumulated {
    Eigen::MatrixXd hessian;
    Eigen::VectorXd gradient;
};

template <class T>
Accumulated accumulateProblem(test::LinearTestProblem<T> &problem) {
    auto optimizer = aft::createOptimizer(std::is_same_v<T, float>, 0);
    optimizer->setProblem(problem, T(-1));
    Accumulated result;
    optimizer->debugEvaluate(nullptr, nullptr, &result.hessian, &result.gradient);
    return result;
}

TEST(AftRcsKernels, RepeatedParameterBlockGetsBothSquaresAndCrossProducts) {
    std::mt19937 rng(6);
    for (const int rows : {2, 15}) {
        SCOPED_TRACE(rows);
        test::LinearTestProblem<double> problem;
        problem.addBlock(3);
        problem.addBlock(3);
        const Eigen::MatrixXd jp = test::randomMatrix(rng, rows, 3), jq = test::randomMatrix(rng, rows, 3);
        const Eigen::MatrixXd other = test::randomMatrix(rng, rows, 3);
        const Eigen::VectorXd r = test::randomMatrix(rng, rows, 1);
        problem.residualBlocks.push_back({r, {{1, jp}, {0, other}, {1, jq}}});
        const Accumulated a = accumulateProblem(problem);
        const Eigen::MatrixXd sum = jp + jq;
        EXPECT_TRUE(a.hessian.block(3, 3, 3, 3).isApprox(sum.transpose() * sum, 1e-12));
        EXPECT_TRUE(a.hessian.block(3, 0, 3, 3).isApprox(sum.transpose() * other, 1e-12));
        EXPECT_TRUE(a.gradient.tail(3).isApprox(-sum.transpose() * r, 1e-12));
    }
}

// The gradient -sum J^T r equals, to the bit, the general matrix-vector
// product's (each element summed from zero over the rows, then subtracted),
// for every residual size the factor kinds use.
TEST(AftRcsKernels, GradientIsTheMatrixVectorProductToTheBit) {
    std::mt19937 rng(8);
    test::LinearTestProblem<double> problem;
    const int widths[] = {3, 9, 1, 2};
    std::vector<int> offsets;
    int total = 0;
    for (const int width : widths) {
        problem.addBlock(width);
        offsets.push_back(total);
        total += width;
    }
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Eigen::VectorXd expected = Eigen::VectorXd::Zero(total);
    for (const int rows : {1, 2, 3, 6, 9, 15, 26}) {
        const Eigen::VectorXd r = test::randomMatrix(rng, rows, 1);
        test::LinearResidualBlock residual{r, {}};
        for (std::size_t k = 0; k < std::size(widths); ++k) {
            const Eigen::MatrixXd jacobian = test::randomMatrix(rng, rows, widths[k]);
            residual.terms.push_back({int(k), jacobian});
            const RowMajor jacobianRows = jacobian;
            expected.segment(offsets[k], widths[k]).noalias() -= jacobianRows.transpose() * r;
        }
        problem.residualBlocks.push_back(residual);
    }
    EXPECT_EQ(expected, accumulateProblem(problem).gradient);
}

TEST(AftRcsKernels, DirectBlocksAndBlocksWithoutVariables) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single);
        test::LinearTestProblem<double> problem;
        for (int k = 0; k < 3; ++k) problem.addBlock(3);
        const Eigen::Matrix3d h = (Eigen::Matrix3d() << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished();
        problem.hessianBlocks.push_back({6, 3, h});  // lower: added
        problem.hessianBlocks.push_back({3, 6, h});  // upper: ignored
        problem.hessianBlocks.push_back({0, 0, Eigen::Matrix3d::Identity()});
        problem.gradientBlocks.push_back({3, 0, Eigen::Vector3d(1, -2, 3)});
        // A residual without variable blocks adds nothing.
        problem.residualBlocks.push_back({Eigen::Vector2d(5, 5), {}});

        Accumulated a;
        if (single) {
            test::LinearTestProblem<float> floatProblem;
            for (int k = 0; k < 3; ++k) floatProblem.addBlock(3);
            floatProblem.hessianBlocks = problem.hessianBlocks;
            floatProblem.gradientBlocks = problem.gradientBlocks;
            floatProblem.residualBlocks = problem.residualBlocks;
            a = accumulateProblem(floatProblem);
        } else {
            a = accumulateProblem(problem);
        }
        Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(9, 9);
        expected.block(6, 3, 3, 3) = h;
        expected.block(3, 6, 3, 3) = h.transpose();
        expected.block(0, 0, 3, 3).setIdentity();
        EXPECT_TRUE(a.hessian.isApprox(expected)) << a.hessian;
        Eigen::VectorXd gradient = Eigen::VectorXd::Zero(9);
        gradient.segment(3, 3) << 1, -2, 3;
        EXPECT_EQ(gradient, a.gradient) << "given unchanged";
    }
}

} // namespace
