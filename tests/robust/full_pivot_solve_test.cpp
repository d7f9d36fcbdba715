#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <Eigen/LU>

#include "robust/full_pivot_solve.hpp"

namespace {

using Matrix = Eigen::Matrix<double, 10, 10>;

// The same double, bit for bit (any NaN matches any NaN).
bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

void expectEigensBits(const Matrix &a, const Matrix &b, const char *what) {
    const Matrix expected = Eigen::FullPivLU<Matrix>(a).solve(b);
    const Matrix actual = robust::solveFullPivot(a, b);
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(sameBits(actual(i, j), expected(i, j)))
                << what << " at (" << i << ", " << j << "): " << actual(i, j) << " against "
                << expected(i, j);
        }
    }
}

Matrix randomMatrix(std::mt19937 &generator, double scale) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Matrix m;
    for (int k = 0; k < 100; ++k) m.data()[k] = scale * uniform(generator);
    return m;
}

// Full-rank systems of every magnitude, with a few exact zeros and negative
// zeros sprinkled in (the sums started from zero decide their signs).
TEST(FullPivotSolve, KeepsEigensBitsOnGeneralSystems) {
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> entry(0, 99);
    const double scales[] = {1e-6, 1.0, 1e3, 1e9};
    for (int trial = 0; trial < 2000; ++trial) {
        Matrix a = randomMatrix(generator, scales[trial % 4]);
        Matrix b = randomMatrix(generator, scales[(trial / 4) % 4]);
        if (trial % 3 == 0) {
            for (int k = 0; k < 6; ++k) a.data()[entry(generator)] = 0.0;
            for (int k = 0; k < 6; ++k) b.data()[entry(generator)] = -0.0;
        }
        expectEigensBits(a, b, "general");
    }
}

// Pivot ties (small integers), rank-deficient matrices (the rank threshold
// decides how many rows the upper solve takes), zero and non-finite inputs.
TEST(FullPivotSolve, KeepsEigensBitsOnTiesRankDeficiencyAndSpecialValues) {
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> small(-2, 2);
    for (int trial = 0; trial < 500; ++trial) {
        Matrix a, b;
        for (int k = 0; k < 100; ++k) a.data()[k] = small(generator);
        for (int k = 0; k < 100; ++k) b.data()[k] = small(generator);
        expectEigensBits(a, b, "ties");
    }
    for (int rank = 0; rank < 10; ++rank) {
        const Eigen::Matrix<double, 10, Eigen::Dynamic> left =
            randomMatrix(generator, 1.0).leftCols(rank);
        const Eigen::Matrix<double, Eigen::Dynamic, 10> right =
            randomMatrix(generator, 1.0).topRows(rank);
        Matrix a = left * right;
        // A rounding-level remainder in the null space: below the threshold.
        a += 1e-18 * randomMatrix(generator, 1.0);
        expectEigensBits(a, randomMatrix(generator, 1.0), "low rank");
    }
    expectEigensBits(Matrix::Zero(), randomMatrix(generator, 1.0), "zero matrix");
    Matrix permutation = Matrix::Zero();
    for (int i = 0; i < 10; ++i) permutation(i, (3 * i + 1) % 10) = -1.0;
    expectEigensBits(permutation, randomMatrix(generator, 1.0), "permutation");
    Matrix withInfinity = randomMatrix(generator, 1.0);
    withInfinity(4, 6) = std::numeric_limits<double>::infinity();
    expectEigensBits(withInfinity, randomMatrix(generator, 1.0), "infinity");
    Matrix withNan = randomMatrix(generator, 1.0);
    withNan(0, 0) = std::numeric_limits<double>::quiet_NaN();
    expectEigensBits(withNan, randomMatrix(generator, 1.0), "NaN");
}

TEST(FullPivotSolve, SolvesTheSystem) {
    std::mt19937 generator(3);
    const Matrix a = randomMatrix(generator, 1.0) + 4.0 * Matrix::Identity();
    const Matrix b = randomMatrix(generator, 1.0);
    EXPECT_LT((a * robust::solveFullPivot(a, b) - b).cwiseAbs().maxCoeff(), 1e-12);
}

using Wide = Eigen::Matrix<double, 5, 9>;

// The kernel's basis as Eigen gives it, bit for bit, or no basis where
// Eigen's kernel has more than four columns.
void expectEigensKernel(const Wide &a, const char *what) {
    const Eigen::MatrixXd expected = Eigen::FullPivLU<Wide>(a).kernel();
    Eigen::Matrix<double, 9, 4> actual = Eigen::Matrix<double, 9, 4>::Constant(7.0);
    const bool found = robust::fivePointKernel(a, &actual);
    ASSERT_EQ(found, expected.cols() == 4) << what << ": " << expected.cols() << " kernel columns";
    if (!found) {
        EXPECT_TRUE((actual.array() == 7.0).all()) << what << ": basis written without a kernel";
        return;
    }
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 9; ++i) {
            ASSERT_TRUE(sameBits(actual(i, j), expected(i, j)))
                << what << " at (" << i << ", " << j << "): " << actual(i, j) << " against "
                << expected(i, j);
        }
    }
}

// Epipolar-like rows of every magnitude (with exact and negative zeros),
// pivot ties, rank four and below (a null combination of the rows, exact or
// within the rank threshold), and non-finite entries.
TEST(FullPivotSolve, KernelKeepsEigensBits) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::uniform_int_distribution<int> entry(0, 44), small(-2, 2);
    const double scales[] = {1e-6, 1.0, 1e3, 1e9};
    for (int trial = 0; trial < 2000; ++trial) {
        Wide a;
        for (int k = 0; k < 45; ++k) a.data()[k] = scales[trial % 4] * uniform(generator);
        if (trial % 3 == 0) {
            for (int k = 0; k < 5; ++k) a.data()[entry(generator)] = k % 2 ? 0.0 : -0.0;
        }
        expectEigensKernel(a, "general");
    }
    for (int trial = 0; trial < 500; ++trial) {
        Wide a;
        for (int k = 0; k < 45; ++k) a.data()[k] = small(generator);
        expectEigensKernel(a, "ties");
    }
    for (int rank = 0; rank < 5; ++rank) {
        for (const double remainder : {0.0, 1e-18, 1e-6}) {
            Wide a = Wide::Zero();
            for (int i = 0; i < 5; ++i) {
                for (int k = 0; k < 9; ++k) {
                    a(i, k) = i < rank ? uniform(generator) : remainder * uniform(generator);
                }
            }
            // Rows beyond the rank mix the first ones, so the rank shows
            // only after elimination.
            for (int i = rank; i < 5 && rank > 0; ++i) a.row(i) += 0.5 * a.row(i % rank);
            expectEigensKernel(a, "low rank");
        }
    }
    Wide withInfinity = Wide::Constant(0.5);
    withInfinity.row(0) << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    withInfinity(2, 3) = std::numeric_limits<double>::infinity();
    expectEigensKernel(withInfinity, "infinity");
    Wide withNan;
    for (int k = 0; k < 45; ++k) withNan.data()[k] = uniform(generator);
    withNan(1, 1) = std::numeric_limits<double>::quiet_NaN();
    expectEigensKernel(withNan, "NaN");
}

TEST(FullPivotSolve, KernelSpansTheNullSpace) {
    std::mt19937 generator(9);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Wide a;
    for (int k = 0; k < 45; ++k) a.data()[k] = uniform(generator);
    Eigen::Matrix<double, 9, 4> basis;
    ASSERT_TRUE(robust::fivePointKernel(a, &basis));
    EXPECT_LT((a * basis).cwiseAbs().maxCoeff(), 1e-12);
    using Basis = Eigen::Matrix<double, 9, 4>;
    EXPECT_EQ(Eigen::FullPivLU<Basis>(basis).rank(), 4);
}

} // namespace
