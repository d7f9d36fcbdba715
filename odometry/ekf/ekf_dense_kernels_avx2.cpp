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

void transpose(const double *src, long rows, long cols, double *dst) {
    long c = 0;
    for (; c + 4 <= cols; c += 4) {
        long r = 0;
        for (; r + 4 <= rows; r += 4) {
            // Four columns of src, four rows each, become four columns of dst.
            const __m256d a = _mm256_loadu_pd(src + r + c * rows);
            const __m256d b = _mm256_loadu_pd(src + r + (c + 1) * rows);
            const __m256d e = _mm256_loadu_pd(src + r + (c + 2) * rows);
            const __m256d f = _mm256_loadu_pd(src + r + (c + 3) * rows);
            const __m256d ab0 = _mm256_unpacklo_pd(a, b);
            const __m256d ab1 = _mm256_unpackhi_pd(a, b);
            const __m256d ef0 = _mm256_unpacklo_pd(e, f);
            const __m256d ef1 = _mm256_unpackhi_pd(e, f);
            _mm256_storeu_pd(dst + c + r * cols, _mm256_permute2f128_pd(ab0, ef0, 0x20));
            _mm256_storeu_pd(dst + c + (r + 1) * cols, _mm256_permute2f128_pd(ab1, ef1, 0x20));
            _mm256_storeu_pd(dst + c + (r + 2) * cols, _mm256_permute2f128_pd(ab0, ef0, 0x31));
            _mm256_storeu_pd(dst + c + (r + 3) * cols, _mm256_permute2f128_pd(ab1, ef1, 0x31));
        }
        for (; r < rows; ++r) {
            for (long j = c; j < c + 4; ++j) dst[j + r * cols] = src[r + j * rows];
        }
    }
    for (; c < cols; ++c) {
        for (long r = 0; r < rows; ++r) dst[c + r * cols] = src[r + c * rows];
    }
}

namespace {

// One product column over four rows: the sum in k order from zero, or, when
// split, the even and the odd k below k & ~7 apart first.
__m256d productColumnBlock(const double *left, long r, long k, const double *right, long q,
                           long i, long j, bool split) {
    __m256d sum = _mm256_setzero_pd();
    long t = 0;
    if (split) {
        __m256d odd = _mm256_setzero_pd();
        for (; t < (k & ~7L); t += 2) {
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(left + j + t * r),
                                                   _mm256_set1_pd(right[i + t * q])));
            odd = _mm256_add_pd(odd, _mm256_mul_pd(_mm256_loadu_pd(left + j + (t + 1) * r),
                                                   _mm256_set1_pd(right[i + (t + 1) * q])));
        }
        sum = _mm256_add_pd(sum, odd);
    }
    for (; t < k; ++t) {
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(left + j + t * r),
                                               _mm256_set1_pd(right[i + t * q])));
    }
    return _mm256_add_pd(_mm256_setzero_pd(), sum);
}

double productEntry(const double *left, long r, long k, const double *right, long q, long i,
                    long j, bool split) {
    double sum = 0.0;
    long t = 0;
    if (split) {
        double odd = 0.0;
        for (; t < (k & ~7L); t += 2) {
            sum += left[j + t * r] * right[i + t * q];
            odd += left[j + (t + 1) * r] * right[i + (t + 1) * q];
        }
        sum += odd;
    }
    for (; t < k; ++t) sum += left[j + t * r] * right[i + t * q];
    return 0.0 + sum;
}

} // namespace

void multiplyTransposed(double *product, const double *left, long r, long k, const double *right,
                        long q, long splitBegin, long splitEnd, long splitRows) {
    for (long i = 0; i < q; ++i) {
        const bool splitColumn = i >= splitBegin && i < splitEnd;
        double *column = product + i * r;
        long j = 0;
        for (; j + 4 <= r; j += 4) {
            _mm256_storeu_pd(column + j, productColumnBlock(left, r, k, right, q, i, j,
                                                            splitColumn && j < splitRows));
        }
        for (; j < r; ++j) {
            column[j] = productEntry(left, r, k, right, q, i, j, splitColumn && j < splitRows);
        }
    }
}

void addScaledColumns(double *dst, const double *src, long length, const ScaledColumn *terms,
                      long count) {
    for (long e = 0; e < count; ++e) {
        double *target = dst + terms[e].target * length;
        const double *source = src + terms[e].source * length;
        const __m256d value = _mm256_set1_pd(terms[e].value);
        long j = 0;
        for (; j + 4 <= length; j += 4) {
            _mm256_storeu_pd(target + j,
                             _mm256_add_pd(_mm256_loadu_pd(target + j),
                                           _mm256_mul_pd(value, _mm256_loadu_pd(source + j))));
        }
        for (; j < length; ++j) target[j] += terms[e].value * source[j];
    }
}

} // namespace odometry::avx2

#undef Eigen

#endif
