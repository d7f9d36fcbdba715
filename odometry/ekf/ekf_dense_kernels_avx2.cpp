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

// One product entry: the sum in k order from zero, or, when split, the even
// and the odd k below k & ~7 apart first.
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

// Three product columns over four rows, each row block of `left` loaded
// once for the three.
template <bool splitFirstTwo>
void threeColumnsBlock(double *product, const double *left, long r, long k, const double *right,
                       long j) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d s0 = zero, s1 = zero, s2 = zero;
    long t = 0;
    if (splitFirstTwo) {
        __m256d o0 = zero, o1 = zero;
        for (; t < (k & ~7L); t += 2) {
            const __m256d a = _mm256_loadu_pd(left + j + t * r);
            const __m256d b = _mm256_loadu_pd(left + j + (t + 1) * r);
            const double *even = right + 3 * t;
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(a, _mm256_set1_pd(even[0])));
            o0 = _mm256_add_pd(o0, _mm256_mul_pd(b, _mm256_set1_pd(even[3])));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(a, _mm256_set1_pd(even[1])));
            o1 = _mm256_add_pd(o1, _mm256_mul_pd(b, _mm256_set1_pd(even[4])));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(a, _mm256_set1_pd(even[2])));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(b, _mm256_set1_pd(even[5])));
        }
        s0 = _mm256_add_pd(s0, o0);
        s1 = _mm256_add_pd(s1, o1);
    }
    for (; t < k; ++t) {
        const __m256d a = _mm256_loadu_pd(left + j + t * r);
        s0 = _mm256_add_pd(s0, _mm256_mul_pd(a, _mm256_set1_pd(right[3 * t])));
        s1 = _mm256_add_pd(s1, _mm256_mul_pd(a, _mm256_set1_pd(right[3 * t + 1])));
        s2 = _mm256_add_pd(s2, _mm256_mul_pd(a, _mm256_set1_pd(right[3 * t + 2])));
    }
    _mm256_storeu_pd(product + j, _mm256_add_pd(zero, s0));
    _mm256_storeu_pd(product + r + j, _mm256_add_pd(zero, s1));
    _mm256_storeu_pd(product + 2 * r + j, _mm256_add_pd(zero, s2));
}

} // namespace

// Each block of four rows of `left` is loaded once for all product columns.
void multiplyDepthThree(double *product, const double *left, long r, const double *right,
                        long q) {
    const __m256d zero = _mm256_setzero_pd();
    long j = 0;
    for (; j + 4 <= r; j += 4) {
        const __m256d l0 = _mm256_loadu_pd(left + j);
        const __m256d l1 = _mm256_loadu_pd(left + r + j);
        const __m256d l2 = _mm256_loadu_pd(left + 2 * r + j);
        for (long i = 0; i < q; ++i) {
            __m256d sum = _mm256_add_pd(zero, _mm256_mul_pd(l0, _mm256_set1_pd(right[i])));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(l1, _mm256_set1_pd(right[i + q])));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(l2, _mm256_set1_pd(right[i + 2 * q])));
            _mm256_storeu_pd(product + i * r + j, _mm256_add_pd(zero, sum));
        }
    }
    for (; j < r; ++j) {
        for (long i = 0; i < q; ++i) {
            product[j + i * r] = productEntry(left, r, 3, right, q, i, j, false);
        }
    }
}

void multiplyThreeColumns(double *product, const double *left, long r, long k,
                          const double *right, bool splitFirstTwo, long splitRows) {
    long j = 0;
    for (; j + 4 <= r; j += 4) {
        if (splitFirstTwo && j < splitRows) {
            threeColumnsBlock<true>(product, left, r, k, right, j);
        } else {
            threeColumnsBlock<false>(product, left, r, k, right, j);
        }
    }
    for (; j < r; ++j) {
        for (long i = 0; i < 3; ++i) {
            product[j + i * r] =
                productEntry(left, r, k, right, 3, i, j, splitFirstTwo && i < 2 && j < splitRows);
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
