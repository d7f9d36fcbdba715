// Compiled with AVX2 and FMA enabled and outside the unity batches. Eigen is
// included under a namespace of its own here, so that none of its inline
// functions built for AVX2 can stand in for the portable ones elsewhere in
// the program (the linker keeps one copy of each).

#include "odometry/ekf/ekf_dense_kernels_avx2.hpp"

#if TERVALO_EKF_AVX2_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <vector>

#define Eigen tervaloEkfAvx2Eigen
#include <Eigen/Core>

namespace odometry::avx2 {

namespace {
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using MatrixMap = Eigen::Map<Matrix>;
using ConstMatrixMap = Eigen::Map<const Matrix>;
} // namespace

void subtractLowerGram(double *covariance, long n, const double *rows, long m) {
    MatrixMap P(covariance, n, n);
    const ConstMatrixMap W(rows, m, n);
    P.selfadjointView<Eigen::Lower>().rankUpdate(W.transpose(), -1.0);
}

void subtractLowerProduct(double *covariance, long n, const double *left, const double *right,
                          long m) {
    MatrixMap P(covariance, n, n);
    const ConstMatrixMap A(left, m, n);
    const ConstMatrixMap B(right, m, n);
    P.triangularView<Eigen::Lower>() -= A.transpose() * B;
}

void multiply(double *product, const double *left, const double *right, long r, long k, long c) {
    MatrixMap C(product, r, c);
    C.noalias() = ConstMatrixMap(left, r, k) * ConstMatrixMap(right, k, c);
}

namespace {

// The portable solve works down the rows in panels of this many.
constexpr long SOLVE_PANEL = 4;

// One panel of one column: its triangle row by row, then each row below
// loses the panel's terms, summed from zero in column order.
void solvePanel(const double *L, long m, const double *inverseDiagonal, long k1, double *x) {
    const long width = std::min(SOLVE_PANEL, m - k1);
    for (long k = 0; k < width; ++k) {
        const long i = k1 + k;
        x[i] *= inverseDiagonal[i];
        const double b = x[i];
        for (long r = i + 1; r < k1 + width; ++r) x[r] -= b * L[r + i * m];
    }
    const double *column = L + k1 * m;
    long r = k1 + width;
    if (width == SOLVE_PANEL) {
        const __m256d x0 = _mm256_set1_pd(x[k1]);
        const __m256d x1 = _mm256_set1_pd(x[k1 + 1]);
        const __m256d x2 = _mm256_set1_pd(x[k1 + 2]);
        const __m256d x3 = _mm256_set1_pd(x[k1 + 3]);
        for (; r + 4 <= m; r += 4) {
            __m256d sum = _mm256_add_pd(_mm256_setzero_pd(),
                                        _mm256_mul_pd(_mm256_loadu_pd(column + r), x0));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(column + m + r), x1));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(column + 2 * m + r), x2));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(column + 3 * m + r), x3));
            _mm256_storeu_pd(x + r, _mm256_sub_pd(_mm256_loadu_pd(x + r), sum));
        }
    }
    for (; r < m; ++r) {
        double sum = 0.0;
        for (long k = 0; k < width; ++k) sum += column[k * m + r] * x[k1 + k];
        x[r] -= sum;
    }
}

} // namespace

void solveLower(const double *lower, long m, double *rhs, long n) {
    std::vector<double> inverseDiagonal(static_cast<std::size_t>(m));
    for (long i = 0; i < m; ++i) inverseDiagonal[i] = 1.0 / lower[i + i * m];
    for (long c = 0; c < n; ++c) {
        double *x = rhs + c * m;
        for (long k1 = 0; k1 < m; k1 += SOLVE_PANEL) {
            solvePanel(lower, m, inverseDiagonal.data(), k1, x);
        }
    }
}

} // namespace odometry::avx2

#undef Eigen

#endif
