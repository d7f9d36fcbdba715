// The block QR system: marginalising the middle of two factors over three
// states equals the dense Schur complement, the degeneracy threshold and the
// sign of the triangular factor, the shape after elimination (triangular
// pivot, zeros below, fill-in), removal and reuse, read-backs and errors.

#include <random>
#include <stdexcept>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "least_squares/solver/qr_system.hpp"
#include "tests/support/random_matrix.hpp"

namespace {

// Two six-row factors over states A (columns 0-2), B (3-5) and C (6-8):
// rows 0-5 on A and B, rows 6-11 on B and C, in 3 x 3 blocks.
struct TwoFactors {
    explicit TwoFactors(unsigned seed) : rng(seed) {
        J = Eigen::MatrixXd::Zero(12, 9);
        J.block(0, 0, 6, 6) = test::randomMatrix(rng, 6, 6);
        J.block(6, 3, 6, 6) = test::randomMatrix(rng, 6, 6);
        r = test::randomMatrix(rng, 12, 1);
    }

    void fill(aft::QRSystem &system, bool withRhs = true) const {
        system.clear();
        for (int row = 0; row < 12; row += 3) {
            for (int col = 0; col < 9; col += 3) {
                const Eigen::MatrixXd block = J.block(row, col, 3, 3);
                if (!block.isZero()) system.setBlock(row, col, block);
            }
            if (withRhs) system.setRhs(row, r.segment(row, 3));
        }
    }

    std::mt19937 rng;
    Eigen::MatrixXd J;
    Eigen::VectorXd r;
};

TEST(AftQrSystem, MarginalisingTheMiddleStateEqualsTheDenseSchurComplement) {
    const TwoFactors factors(1);
    auto system = aft::createQRSystem();
    factors.fill(*system);
    ASSERT_TRUE(system->eliminate(0, 3, true));

    const Eigen::MatrixXd M = system->denseColumns(0, 12, 9);
    const Eigen::VectorXd b = system->denseRhs(12);
    EXPECT_TRUE(M.topRows(3).isZero()) << "the pivot rows are gone";
    EXPECT_TRUE(M.middleCols(3, 3).isZero()) << "so is the column";

    // The dense reference over (A, C) from the normal equations.
    const Eigen::MatrixXd H = factors.J.transpose() * factors.J;
    const Eigen::VectorXd g = factors.J.transpose() * factors.r;
    const std::vector<int> kept{0, 1, 2, 6, 7, 8};
    Eigen::MatrixXd hkk(6, 6), hkb(6, 3);
    Eigen::VectorXd gk(6);
    for (int i = 0; i < 6; ++i) {
        gk(i) = g(kept[i]);
        for (int j = 0; j < 6; ++j) hkk(i, j) = H(kept[i], kept[j]);
        hkb.row(i) = H.block(kept[i], 3, 1, 3);
    }
    const auto bb = H.block(3, 3, 3, 3).ldlt();
    const Eigen::MatrixXd schur = hkk - hkb * bb.solve(hkb.transpose());
    const Eigen::VectorXd rhs = gk - hkb * bb.solve(g.segment(3, 3));

    Eigen::MatrixXd Mk(12, 6);
    Mk << M.leftCols(3), M.rightCols(3);
    EXPECT_TRUE((Mk.transpose() * Mk).isApprox(schur, 1e-12));
    EXPECT_TRUE((Mk.transpose() * b).isApprox(rhs, 1e-12));
}

TEST(AftQrSystem, EliminationLeavesATriangularPivotZerosBelowAndFillIn) {
    const TwoFactors factors(2);
    auto system = aft::createQRSystem();
    factors.fill(*system);
    Eigen::SparseMatrix<double> sparse;
    Eigen::SparseVector<double> rhs;
    system->toSparse(sparse, rhs);
    EXPECT_EQ(8 * 9, sparse.nonZeros());
    EXPECT_EQ(12, sparse.rows());
    EXPECT_EQ(9, sparse.cols());
    EXPECT_TRUE(Eigen::MatrixXd(sparse).isApprox(factors.J));
    EXPECT_TRUE(Eigen::VectorXd(rhs).isApprox(factors.r));

    ASSERT_TRUE(system->eliminate(0, 3, false));
    const Eigen::MatrixXd M = system->denseColumns(0, 12, 9);
    const Eigen::MatrixXd pivot = M.block(0, 3, 3, 3);
    EXPECT_TRUE(pivot.isUpperTriangular(0.0)) << pivot;
    EXPECT_TRUE(M.block(3, 3, 9, 3).isZero(0.0)) << "exactly zero below the pivot";
    // An orthogonal transformation: the normal equations stay.
    EXPECT_TRUE((M.transpose() * M).isApprox(factors.J.transpose() * factors.J, 1e-12));
    EXPECT_TRUE((M.transpose() * system->denseRhs(12)).isApprox(factors.J.transpose() * factors.r, 1e-12));
    // Every column now has a block at each row of the eliminated column.
    system->toSparse(sparse, rhs);
    EXPECT_EQ(12 * 9, sparse.nonZeros());
}

TEST(AftQrSystem, DegenerateColumnsAndTheSignOfTheDiagonal) {
    struct Case {
        double diagonal;
        double below;
        bool solved;
    };
    // The Householder vector's squared length is 4 s for a column on the
    // diagonal alone and 2 s for a zero diagonal (s: the column's squared
    // norm); below 1e-6 the column counts as zero.
    const Case cases[] = {{4.9e-4, 0.0, false}, {5.1e-4, 0.0, true}, {0.0, 7.0e-4, false},
                          {0.0, 7.2e-4, true},  {0.0, 0.0, false},   {-2.0, 1.0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.diagonal << ", " << c.below);
        auto system = aft::createQRSystem();
        system->setBlock(0, 0, Eigen::MatrixXd::Constant(1, 1, c.diagonal));
        system->setBlock(1, 0, Eigen::MatrixXd::Constant(1, 1, c.below));
        EXPECT_EQ(c.solved, system->eliminate(0, 0, false));
        if (!c.solved) continue;
        const double norm = std::hypot(c.diagonal, c.below);
        // Opposite to the diagonal entry before the reflection; + for 0.
        const double expected = c.diagonal > 0.0 ? -norm : norm;
        EXPECT_NEAR(expected, system->denseColumns(0, 2, 1)(0, 0), 1e-15);
        EXPECT_EQ(0.0, system->denseColumns(0, 2, 1)(1, 0));
    }
}

TEST(AftQrSystem, RemovalReplacementClearingAndReadBacks) {
    const TwoFactors factors(3);
    auto system = aft::createQRSystem();
    factors.fill(*system, false);
    EXPECT_TRUE(system->denseRhs(12).isZero()) << "no right-hand side";
    ASSERT_TRUE(system->eliminate(0, 3, true));
    EXPECT_TRUE(system->denseRhs(12).isZero()) << "still none after an elimination";

    // Replacing a block, and a new block in a row that was removed.
    const Eigen::Matrix3d replacement = Eigen::Matrix3d::Identity();
    system->setBlock(6, 6, replacement);
    system->setBlock(0, 6, 2 * replacement);
    const Eigen::MatrixXd C = system->denseColumns(6, 12, 3);
    EXPECT_EQ(Eigen::MatrixXd(replacement), C.block(6, 0, 3, 3));
    EXPECT_EQ(Eigen::MatrixXd(2 * replacement), C.block(0, 0, 3, 3));

    EXPECT_THROW(system->eliminate(0, 3, false), std::out_of_range) << "the column is gone";
    EXPECT_THROW(system->eliminate(42, 6, false), std::out_of_range) << "no pivot block";
    EXPECT_THROW(system->denseColumns(0, 6, 9), std::runtime_error) << "blocks beyond the requested rows";

    system->clear();
    EXPECT_TRUE(system->denseColumns(0, 12, 9).isZero());
    EXPECT_TRUE(system->denseRhs(4).isZero());
    Eigen::SparseMatrix<double> sparse;
    Eigen::SparseVector<double> rhs;
    system->toSparse(sparse, rhs);
    EXPECT_EQ(0, sparse.rows());
    // Refilled after clearing, the system works as new.
    factors.fill(*system);
    ASSERT_TRUE(system->eliminate(0, 3, true));
    EXPECT_FALSE(system->denseRhs(12).isZero());
}

} // namespace
