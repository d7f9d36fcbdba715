/*
 * Compares robust::solvePivotedQr with robust::solvePivotedQrWithEigen on 6x5 least-squares
 * systems, requiring the same rank and the same solution bits. The first two tests draw systems
 * with uniformEntries or small integers, alter them to reach special cases, and pass them to
 * expectEigensQrBits, which runs both solvers. The last test checks the solver against a known
 * solution and a known rank instead. Each test seeds its own generator, so adding or reordering
 * draws changes the systems that follow in that test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "robust/pivoted_qr_solve.hpp"

namespace {

using System = Eigen::Matrix<double, 6, 5>;
using Rhs = Eigen::Matrix<double, 6, 1>;
using Solution = Eigen::Matrix<double, 5, 1>;

// The same double, bit for bit (any NaN matches any NaN).
bool sameQrBits(double a, double b) {
    // NaNs are matched first because two of them can differ in sign or payload, which the bit
    // comparison below would report as a mismatch.
    if (std::isnan(a) && std::isnan(b)) return true;
    std::uint64_t x = 0, y = 0;
    // Comparing representations tells 0.0 from -0.0, which == would treat as equal.
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

void expectEigensQrBits(const System &a, const Rhs &b, const char *what, int trial) {
    // Both vectors start uninitialized, so the comparison relies on each solver writing all five
    // entries, whatever the rank.
    Solution expected, actual;
    const int expectedRank = robust::solvePivotedQrWithEigen(a, b, &expected);
    const int actualRank = robust::solvePivotedQr(a, b, &actual);
    // A failed ASSERT leaves only this helper, so the calling loop still goes on to its next
    // trial.
    ASSERT_EQ(actualRank, expectedRank) << what << " " << trial;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(sameQrBits(actual(i), expected(i)))
            << what << " " << trial << " at " << i << ": " << actual(i) << " against "
            << expected(i);
    }
}

template <typename Matrix> Matrix uniformEntries(std::mt19937 &generator, double scale) {
    std::uniform_real_distribution<double> distribution(-1.0, 1.0);
    // Default construction gives the size, so Matrix must be a fixed-size type; a dynamic one
    // would stay empty.
    Matrix m;
    for (int k = 0; k < m.size(); ++k) m.data()[k] = scale * distribution(generator);
    return m;
}

// Full-rank systems of every magnitude down to subnormal entries, with exact
// zeros and negative zeros sprinkled in (a zero right-hand side entry skips
// its step of the upper solve).
TEST(PivotedQrSolve, KeepsEigensBitsOnGeneralSystems) {
    std::mt19937 generator(5);
    std::uniform_int_distribution<int> entry(0, 29);
    const double scales[] = {1e-310, 1e-160, 1e-6, 1.0, 1e3, 1e12, 1e90};
    for (int trial = 0; trial < 7000; ++trial) {
        // The two indices step through all 49 pairs of scales: trial 10 takes 1.0 for the matrix
        // (10 % 7 = 3) and 1e-160 for the right-hand side (10 / 7 = 1).
        System a = uniformEntries<System>(generator, scales[trial % 7]);
        Rhs b = uniformEntries<Rhs>(generator, scales[(trial / 7) % 7]);
        if (trial % 3 == 0) {
            // Positions may repeat, so up to four entries become zero.
            for (int k = 0; k < 4; ++k) a.data()[entry(generator)] = 0.0;
            for (int k = 0; k < 2; ++k) b(entry(generator) % 6) = -0.0;
        }
        expectEigensQrBits(a, b, "general", trial);
    }
}

// Column norm ties (small integers), exactly and nearly dependent columns
// (the norms lose accuracy and are computed again; the rank threshold
// decides how many pivots the solve takes), zero columns, and entries the
// decomposition leaves to Eigen.
TEST(PivotedQrSolve, KeepsEigensBitsOnTiesRankDeficiencyAndSpecialValues) {
    std::mt19937 generator(9);
    std::uniform_int_distribution<int> small(-2, 2);
    for (int trial = 0; trial < 2000; ++trial) {
        System a;
        Rhs b;
        for (int k = 0; k < 30; ++k) a.data()[k] = small(generator);
        for (int k = 0; k < 6; ++k) b(k) = small(generator);
        expectEigensQrBits(a, b, "ties", trial);
    }
    const double remainders[] = {0.0, 1e-18, 1e-12, 1e-9, 1e-6};
    for (int trial = 0; trial < 1500; ++trial) {
        const int rankOf = trial % 6;
        // Naming the matrix type copies the block while the temporary is alive; auto would keep a
        // view into a destroyed matrix.
        const Eigen::Matrix<double, 6, Eigen::Dynamic> left =
            uniformEntries<System>(generator, 1.0).leftCols(rankOf);
        const Eigen::Matrix<double, Eigen::Dynamic, 5> right =
            uniformEntries<Eigen::Matrix<double, 5, 5>>(generator, 1.0).topRows(rankOf);
        // The product has rank at most rankOf, and rankOf 0 gives a zero matrix. Trial 8 has
        // rankOf 2 and then adds noise scaled by 1e-18.
        System a = left * right;
        a += remainders[(trial / 6) % 5] * uniformEntries<System>(generator, 1.0);
        expectEigensQrBits(a, uniformEntries<Rhs>(generator, 1.0), "low rank", trial);
    }
    for (int trial = 0; trial < 500; ++trial) {
        System a = uniformEntries<System>(generator, 1.0);
        a.col(trial % 5).setZero();
        // The three column indices differ modulo 5, so the zero column survives. Doubling is
        // exact, so the two columns are exactly parallel: trial 4 clears column 4 and sets column
        // 1 to twice column 0.
        a.col((trial + 2) % 5) = a.col((trial + 1) % 5) * 2.0;
        expectEigensQrBits(a, uniformEntries<Rhs>(generator, 1.0), "zero and parallel columns",
                           trial);
    }
    // Columns holding the same entries in other orders: their norms are equal
    // but for the rounding of their sums, which decides the pivots.
    for (int trial = 0; trial < 2000; ++trial) {
        const Rhs entries = uniformEntries<Rhs>(generator, 1.0);
        System a;
        for (int j = 0; j < 5; ++j) {
            Rhs column = entries;
            std::shuffle(column.data(), column.data() + 6, generator);
            a.col(j) = column;
        }
        expectEigensQrBits(a, uniformEntries<Rhs>(generator, 1.0), "permuted columns", trial);
    }
    expectEigensQrBits(System::Zero(), uniformEntries<Rhs>(generator, 1.0), "zero matrix", 0);
    expectEigensQrBits(uniformEntries<System>(generator, 1.0), Rhs::Zero(), "zero right-hand side",
                       0);
    const double specials[] = {1e150, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    for (double special : specials) {
        System a = uniformEntries<System>(generator, 1.0);
        // The special value goes into the matrix and the right-hand side in separate systems, so
        // each path is tested alone.
        a(3, 2) = special;
        expectEigensQrBits(a, uniformEntries<Rhs>(generator, 1.0), "special system entry", 0);
        Rhs b = uniformEntries<Rhs>(generator, 1.0);
        b(1) = special;
        expectEigensQrBits(uniformEntries<System>(generator, 1.0), b, "special right-hand side", 0);
    }
}

TEST(PivotedQrSolve, SolvesConsistentSystemsAndReportsTheRank) {
    std::mt19937 generator(3);
    const System a = uniformEntries<System>(generator, 1.0);
    const Solution truth = uniformEntries<Solution>(generator, 1.0);
    Solution x;
    // The right-hand side lies in the column space up to rounding, so the solution must come back
    // within a tolerance, not bit for bit.
    EXPECT_EQ(robust::solvePivotedQr(a, a * truth, &x), 5);
    EXPECT_LT((x - truth).cwiseAbs().maxCoeff(), 1e-12);
    System rankTwo = System::Zero();
    rankTwo.leftCols<2>() = a.leftCols<2>();
    // Columns 2 and 3 stay zero and column 4 depends on the first two, which leaves rank 2.
    rankTwo.col(4) = a.col(0) - a.col(1);
    EXPECT_EQ(robust::solvePivotedQr(rankTwo, a.col(0), &x), 2);
}

} // namespace
