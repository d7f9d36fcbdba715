// The profile factorisation against the dense LDLT: a block-tridiagonal
// system with a dense corner (a chain of key frames whose oldest share a
// prior) in both precisions, the profile it finds, and the matrices it must
// refuse rather than factor: singular, nearly singular, indefinite, NaN.

#include <limits>
#include <random>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "least_squares/solver/profile_ldlt.hpp"
#include "tests/support/random_matrix.hpp"

namespace {

constexpr int BLOCK = 9;
constexpr int BLOCKS = 6;
constexpr int CORNER_BLOCKS = 2;
constexpr int SIZE = BLOCK * BLOCKS;

// J^T J of random factors between neighbouring blocks, one dense factor over
// the first CORNER_BLOCKS blocks, and a small diagonal: symmetric positive
// definite with a block band and a dense corner. Only the lower triangle is
// kept, as the Schur matrix stores it.
Eigen::MatrixXd chainWithCorner(unsigned seed) {
    std::mt19937 rng(seed);
    const auto random = [&](int rows, int cols) { return test::randomMatrix(rng, rows, cols); };
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(SIZE, SIZE);
    for (int k = 0; k + 1 < BLOCKS; ++k) {
        const Eigen::MatrixXd J = random(2 * BLOCK, 2 * BLOCK);
        H.block(k * BLOCK, k * BLOCK, 2 * BLOCK, 2 * BLOCK) += J.transpose() * J;
    }
    const Eigen::MatrixXd prior = random(CORNER_BLOCKS * BLOCK, CORNER_BLOCKS * BLOCK);
    H.topLeftCorner(CORNER_BLOCKS * BLOCK, CORNER_BLOCKS * BLOCK) += prior.transpose() * prior;
    H.diagonal().array() += 0.01;
    return H.triangularView<Eigen::Lower>();
}

Eigen::MatrixXd symmetric(const Eigen::MatrixXd &lower) { return lower.selfadjointView<Eigen::Lower>(); }

// Rows of the corner reach column 0; every later row reaches back to the
// first column of the block before its own.
long expectedProfileEntries() {
    long entries = 0;
    for (int i = 0; i < SIZE; ++i) {
        const int block = i / BLOCK;
        const int first = block < CORNER_BLOCKS ? 0 : (block - 1) * BLOCK;
        entries += i - first + 1;
    }
    return entries;
}

template <class T>
void expectEqualsTheDenseSolve(double tolerance) {
    using Matrix = typename aft::ProfileLdlt<T>::Matrix;
    const Eigen::MatrixXd lower = chainWithCorner(7);
    const Eigen::MatrixXd H = symmetric(lower);
    aft::ProfileLdlt<T> factor;
    EXPECT_EQ(expectedProfileEntries(), factor.analyze(lower.cast<T>()));
    ASSERT_TRUE(factor.compute(lower.cast<T>()));
    for (int i = 0; i < SIZE; ++i) EXPECT_GT(factor.pivot(i), T(0));

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::MatrixXd rhs(SIZE, 5);
    for (Eigen::Index i = 0; i < rhs.size(); ++i) rhs.data()[i] = uniform(rng);
    const Eigen::LDLT<Eigen::MatrixXd> dense(H);

    Matrix solved = rhs.cast<T>();
    factor.solveInPlace(solved);
    const Eigen::MatrixXd expected = dense.solve(rhs);
    EXPECT_LT((solved.template cast<double>() - expected).norm(), tolerance * expected.norm());

    // The half solve's Gram matrix is rhs^T H^-1 rhs, as the Schur update uses it.
    Matrix half = rhs.cast<T>();
    factor.halfSolveInPlace(half);
    const Eigen::MatrixXd gram = half.template cast<double>().transpose() * half.template cast<double>();
    const Eigen::MatrixXd expectedGram = rhs.transpose() * expected;
    EXPECT_LT((gram - expectedGram).norm(), tolerance * expectedGram.norm());
}

TEST(AftProfileLdlt, ABlockBandWithADenseCornerSolvesLikeTheDenseFactorisation) {
    {
        SCOPED_TRACE("double");
        expectEqualsTheDenseSolve<double>(1e-9);
    }
    {
        SCOPED_TRACE("float");
        expectEqualsTheDenseSolve<float>(2e-2);
    }
}

TEST(AftProfileLdlt, SingularNearlySingularIndefiniteAndNanMatricesAreRefused) {
    const Eigen::MatrixXd base = symmetric(chainWithCorner(11));
    // Row and column 40 made (nearly) equal to 39: inside the band, so the
    // profile does not change. A relative difference of 5e-15 leaves a pivot
    // of a few rounding errors.
    const auto duplicated = [&](double relative) {
        Eigen::MatrixXd H = base;
        H.row(40) = H.row(39);
        H.col(40) = H.col(39);
        H(40, 40) = H(39, 39) * (1.0 + relative);
        return H;
    };
    Eigen::MatrixXd indefinite = base;
    indefinite(30, 30) = -indefinite(30, 30);
    Eigen::MatrixXd withNan = base;
    withNan(20, 19) = withNan(19, 20) = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd zeroRow = base;
    zeroRow.row(50).setZero();
    zeroRow.col(50).setZero();
    const struct {
        const char *name;
        Eigen::MatrixXd matrix;
    } cases[] = {
        {"singular", duplicated(0.0)},
        {"nearly singular", duplicated(5e-15)},
        {"indefinite", indefinite},
        {"NaN", withNan},
        {"zero row", zeroRow},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd lower = c.matrix.triangularView<Eigen::Lower>();
        aft::ProfileLdlt<double> factor;
        factor.analyze(lower);
        EXPECT_FALSE(factor.compute(lower));
    }
    // The same duplicate with a clear difference is only badly conditioned.
    const Eigen::MatrixXd lower = duplicated(1e-4).triangularView<Eigen::Lower>();
    aft::ProfileLdlt<double> factor;
    factor.analyze(lower);
    EXPECT_TRUE(factor.compute(lower));
}

} // namespace
