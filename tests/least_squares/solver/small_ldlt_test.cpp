// The fixed-size LDLT of blocks of up to 3 rows against Eigen's LDLT of the
// same block: pivots, solve and half solve must agree bit for bit (signs of
// zeros included) on definite, indefinite, near-singular and degenerate
// blocks, in both precisions.

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "least_squares/solver/small_ldlt.hpp"

namespace {

struct BlockCase {
    std::string name;
    int n;
    // Row-major lower-and-upper entries; only the lower triangle is read.
    std::vector<double> entries;
};

std::vector<BlockCase> blockCases() {
    const double tiny = std::numeric_limits<double>::min();
    return {
        {"definite 3x3", 3, {4.0, 1.2, -0.7, 1.2, 3.1, 0.4, -0.7, 0.4, 2.3}},
        {"definite, largest pivot last", 3, {0.3, 0.1, 0.2, 0.1, 1.7, -0.6, 0.2, -0.6, 9.5}},
        {"definite, largest pivot in the middle", 3, {1.1, 0.9, 0.2, 0.9, 7.3, 1.4, 0.2, 1.4, 2.2}},
        {"indefinite 3x3", 3, {1.0, 2.0, 0.5, 2.0, -3.0, 1.0, 0.5, 1.0, 0.25}},
        {"negative definite 3x3", 3, {-2.0, 0.3, 0.1, 0.3, -5.0, 0.7, 0.1, 0.7, -1.0}},
        {"equal diagonal magnitudes", 3, {2.0, 0.5, 0.5, 0.5, -2.0, 0.5, 0.5, 0.5, 2.0}},
        {"near singular 3x3", 3, {1.0, 1.0, 1.0, 1.0, 1.0 + 1e-13, 1.0, 1.0, 1.0, 1.0 + 2e-13}},
        {"rank one 3x3", 3, {1.0, 2.0, 3.0, 2.0, 4.0, 6.0, 3.0, 6.0, 9.0}},
        {"zero diagonal, nonzero coupling", 3, {0.0, 1.0, 0.0, 1.0, 0.0, 2.0, 0.0, 2.0, 0.0}},
        {"all zero 3x3", 3, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
        {"subnormal pivot", 3, {1.0, 0.0, 0.0, 0.0, tiny / 4, 0.0, 0.0, 0.0, 2.0}},
        {"upper triangle ignored", 3, {3.0, 99.0, -99.0, 0.5, 2.0, 77.0, 0.25, -0.5, 1.0}},
        {"definite 2x2, swap", 2, {0.5, 0.2, 0.2, 3.0}},
        {"indefinite 2x2", 2, {-1.5, 2.0, 2.0, 0.75}},
        {"singular 2x2", 2, {1.0, 1.0, 1.0, 1.0}},
        {"positive 1x1", 1, {2.5}},
        {"negative 1x1", 1, {-0.3}},
        {"zero 1x1", 1, {0.0}},
    };
}

template <class T>
using Small = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 3>;

template <class T>
using Dynamic = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

template <class T>
bool sameBits(const Dynamic<T> &a, const Dynamic<T> &b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(T) * std::size_t(a.size())) == 0;
}

// The half solve through Eigen's generic factorisation: the rows of
// |D^+|^(1/2) L^-1 P rhs, zero for pivots not above the smallest normal.
template <class T>
Dynamic<T> referenceHalfSolve(const Eigen::LDLT<Small<T>> &factor, const Dynamic<T> &rhs) {
    Dynamic<T> result = factor.transpositionsP() * rhs;
    factor.matrixL().solveInPlace(result);
    for (Eigen::Index i = 0; i < result.rows(); ++i) {
        const T magnitude = std::abs(factor.vectorD()(i));
        if (magnitude > std::numeric_limits<T>::min()) {
            result.row(i) /= std::sqrt(magnitude);
        } else {
            result.row(i).setZero();
        }
    }
    return result;
}

template <class T>
void expectSameAsEigen(const BlockCase &c) {
    SCOPED_TRACE(c.name);
    Small<T> block(c.n, c.n);
    for (int r = 0; r < c.n; ++r) {
        for (int col = 0; col < c.n; ++col) block(r, col) = T(c.entries[std::size_t(r * c.n + col)]);
    }
    const Eigen::LDLT<Small<T>> reference(block);
    aft::SmallLdlt<T> fixed;
    fixed.compute(block.data(), c.n, block.rows());
    ASSERT_EQ(fixed.rows(), c.n);
    for (int i = 0; i < c.n; ++i) {
        const T expected = reference.vectorD()(i);
        const T actual = fixed.pivot(i);
        EXPECT_EQ(std::memcmp(&expected, &actual, sizeof(T)), 0) << "pivot " << i << ": " << actual << " vs " << expected;
    }
    // Columns of mixed magnitudes and signs, one of them zero.
    std::mt19937 random(17);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    Dynamic<T> rhs(c.n, 5);
    for (Eigen::Index j = 0; j < rhs.cols(); ++j) {
        for (Eigen::Index i = 0; i < rhs.rows(); ++i) rhs(i, j) = j == 3 ? T(0) : T(uniform(random) * std::pow(10.0, double(j) - 1));
    }
    Dynamic<T> half = rhs;
    fixed.halfSolveInPlace(half.data(), half.cols(), half.rows());
    const Dynamic<T> expectedHalf = referenceHalfSolve(reference, rhs);
    EXPECT_TRUE(sameBits<T>(half, expectedHalf)) << "half solve\n" << half << "\nvs\n" << expectedHalf;
    // From the rows of a taller source into the rows of a taller target,
    // each with its own column stride; the rows around stay untouched.
    Dynamic<T> source = Dynamic<T>::Constant(c.n + 2, rhs.cols(), T(7));
    source.middleRows(1, c.n) = rhs;
    Dynamic<T> target = Dynamic<T>::Constant(c.n + 3, rhs.cols(), T(-9));
    fixed.halfSolve(source.data() + 1, source.rows(), target.data() + 2, target.rows(), rhs.cols());
    EXPECT_TRUE(sameBits<T>(Dynamic<T>(target.middleRows(2, c.n)), expectedHalf));
    EXPECT_TRUE((target.topRows(2).array() == T(-9)).all() && (target.bottomRows(1).array() == T(-9)).all());
    Dynamic<T> solved = rhs;
    fixed.solveInPlace(solved.data(), solved.cols(), solved.rows());
    const Dynamic<T> expectedSolved = reference.solve(rhs);
    EXPECT_TRUE(sameBits<T>(solved, expectedSolved)) << "solve\n" << solved << "\nvs\n" << expectedSolved;
}

TEST(AftSmallLdlt, FactorSolveAndHalfSolveMatchEigensLdltBitForBit) {
    for (const BlockCase &c : blockCases()) {
        expectSameAsEigen<double>(c);
        expectSameAsEigen<float>(c);
    }
}

// Random symmetric blocks of every size, half of them indefinite, some
// scaled so far apart that the pivot order matters.
TEST(AftSmallLdlt, RandomBlocksMatchEigensLdltBitForBit) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int trial = 0; trial < 300; ++trial) {
        BlockCase c{"random " + std::to_string(trial), 1 + trial % 3, {}};
        Eigen::MatrixXd a = Eigen::MatrixXd::NullaryExpr(c.n, c.n, [&] { return uniform(random); });
        Eigen::MatrixXd m = trial % 2 == 0 ? Eigen::MatrixXd(a * a.transpose()) : Eigen::MatrixXd(a + a.transpose());
        if (trial % 5 == 0) m.row(0) *= 1e6, m.col(0) *= 1e6;
        for (int r = 0; r < c.n; ++r) {
            for (int col = 0; col < c.n; ++col) c.entries.push_back(m(r, col));
        }
        expectSameAsEigen<double>(c);
        expectSameAsEigen<float>(c);
    }
}

} // namespace
