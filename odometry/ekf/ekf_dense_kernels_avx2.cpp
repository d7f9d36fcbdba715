// Compiled with AVX2 and FMA enabled and outside the unity batches. Eigen is
// included under a namespace of its own here, so that none of its inline
// functions built for AVX2 can stand in for the portable ones elsewhere in
// the program (the linker keeps one copy of each).

#include "odometry/ekf/ekf_dense_kernels_avx2.hpp"

#if TERVALO_EKF_AVX2_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>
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

// x[c] <- x[c] * d.
void scaleRow(double *x, long n, double d) {
    const __m256d v = _mm256_set1_pd(d);
    long c = 0;
    for (; c + 4 <= n; c += 4) _mm256_storeu_pd(x + c, _mm256_mul_pd(_mm256_loadu_pd(x + c), v));
    for (; c < n; ++c) x[c] *= d;
}

// x[c] <- x[c] - b[c] * l.
void subtractScaledRow(double *x, const double *b, long n, double l) {
    const __m256d v = _mm256_set1_pd(l);
    long c = 0;
    for (; c + 4 <= n; c += 4) {
        _mm256_storeu_pd(x + c, _mm256_sub_pd(_mm256_loadu_pd(x + c),
                                              _mm256_mul_pd(_mm256_loadu_pd(b + c), v)));
    }
    for (; c < n; ++c) x[c] -= b[c] * l;
}

// x[c] <- x[c] - (0 + l[0] p[0][c] + ... + l[3] p[3][c]), the sum in that order.
void subtractPanelRow(double *x, const double *p, long n, const double *l, long lStride) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d l0 = _mm256_set1_pd(l[0]);
    const __m256d l1 = _mm256_set1_pd(l[lStride]);
    const __m256d l2 = _mm256_set1_pd(l[2 * lStride]);
    const __m256d l3 = _mm256_set1_pd(l[3 * lStride]);
    long c = 0;
    for (; c + 4 <= n; c += 4) {
        __m256d sum = _mm256_add_pd(zero, _mm256_mul_pd(l0, _mm256_loadu_pd(p + c)));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(l1, _mm256_loadu_pd(p + n + c)));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(l2, _mm256_loadu_pd(p + 2 * n + c)));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(l3, _mm256_loadu_pd(p + 3 * n + c)));
        _mm256_storeu_pd(x + c, _mm256_sub_pd(_mm256_loadu_pd(x + c), sum));
    }
    for (; c < n; ++c) {
        double sum = 0.0;
        for (long k = 0; k < SOLVE_PANEL; ++k) sum += l[k * lStride] * p[k * n + c];
        x[c] -= sum;
    }
}

// One panel of every right-hand side at once; X holds them side by side (row
// i of the system is X[i * n ...], n long). Each entry sees the operations of
// the portable solve in its order: the panel's triangle row by row, then each
// row below loses the panel's terms, summed from zero in column order.
void solvePanel(const double *L, long m, const double *inverseDiagonal, long k1, double *X,
                long n) {
    const long width = std::min(SOLVE_PANEL, m - k1);
    for (long k = 0; k < width; ++k) {
        const long i = k1 + k;
        scaleRow(X + i * n, n, inverseDiagonal[i]);
        for (long r = i + 1; r < k1 + width; ++r) {
            subtractScaledRow(X + r * n, X + i * n, n, L[r + i * m]);
        }
    }
    // Only a full panel has rows below it.
    if (width < SOLVE_PANEL) return;
    for (long r = k1 + width; r < m; ++r) {
        subtractPanelRow(X + r * n, X + k1 * n, n, L + r + k1 * m, m);
    }
}

} // namespace

void solveLower(const double *lower, long m, double *rhs, long n) {
    // Work space kept per thread: every entry is written before it is read,
    // so a solve of a size seen before neither allocates nor clears memory.
    thread_local std::vector<double> inverseDiagonal;
    thread_local std::vector<double> sideBySide;
    if (inverseDiagonal.size() < static_cast<std::size_t>(m)) {
        inverseDiagonal.resize(static_cast<std::size_t>(m));
    }
    for (long i = 0; i < m; ++i) inverseDiagonal[i] = 1.0 / lower[i + i * m];
    // The right-hand sides side by side, so that the vector lanes run across
    // them: the triangles and the rows after the blocks of four, scalar work
    // for a single column, come in whole vectors too.
    if (sideBySide.size() < static_cast<std::size_t>(m * n)) {
        sideBySide.resize(static_cast<std::size_t>(m * n));
    }
    transpose(rhs, m, n, sideBySide.data());
    for (long k1 = 0; k1 < m; k1 += SOLVE_PANEL) {
        solvePanel(lower, m, inverseDiagonal.data(), k1, sideBySide.data(), n);
    }
    transpose(sideBySide.data(), n, m, rhs);
}

namespace {

// A 4 x 4 block of column-major src (leading dimension srcStride) written
// transposed into dst (leading dimension dstStride), in registers.
inline void transposeBlock4(const double *src, long srcStride, double *dst, long dstStride) {
    const __m256d c0 = _mm256_loadu_pd(src);
    const __m256d c1 = _mm256_loadu_pd(src + srcStride);
    const __m256d c2 = _mm256_loadu_pd(src + 2 * srcStride);
    const __m256d c3 = _mm256_loadu_pd(src + 3 * srcStride);
    const __m256d lo01 = _mm256_unpacklo_pd(c0, c1);
    const __m256d hi01 = _mm256_unpackhi_pd(c0, c1);
    const __m256d lo23 = _mm256_unpacklo_pd(c2, c3);
    const __m256d hi23 = _mm256_unpackhi_pd(c2, c3);
    _mm256_storeu_pd(dst, _mm256_permute2f128_pd(lo01, lo23, 0x20));
    _mm256_storeu_pd(dst + dstStride, _mm256_permute2f128_pd(hi01, hi23, 0x20));
    _mm256_storeu_pd(dst + 2 * dstStride, _mm256_permute2f128_pd(lo01, lo23, 0x31));
    _mm256_storeu_pd(dst + 3 * dstStride, _mm256_permute2f128_pd(hi01, hi23, 0x31));
}

} // namespace

void transpose(const double *src, long rows, long cols, double *dst) {
    long c = 0;
    for (; c + 4 <= cols; c += 4) {
        long r = 0;
        for (; r + 4 <= rows; r += 4) {
            transposeBlock4(src + r + c * rows, rows, dst + c + r * cols, cols);
        }
        for (; r < rows; ++r) {
            for (long j = c; j < c + 4; ++j) dst[j + r * cols] = src[r + j * rows];
        }
    }
    for (; c < cols; ++c) {
        for (long r = 0; r < rows; ++r) dst[c + r * cols] = src[r + c * rows];
    }
}

void mirrorLower(double *a, long n) {
    // Whole 4 x 4 blocks of the lower triangle, each transposed in registers
    // onto its mirror block; what is left (the blocks on the diagonal and a
    // last block row shorter than four) entry by entry.
    const long whole = n / 4 * 4;
    for (long jb = 0; jb < whole; jb += 4) {
        for (long ib = jb + 4; ib < whole; ib += 4) {
            transposeBlock4(a + ib + jb * n, n, a + jb + ib * n, n);
        }
    }
    for (long c = 1; c < n; ++c) {
        const long first = c < whole ? c / 4 * 4 : 0;
        for (long r = first; r < c; ++r) a[r + c * n] = a[c + r * n];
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

namespace {

// The first largest |a_ii| for i >= k, as Eigen's maxCoeff visits them.
long largestDiagonal(const double *a, long n, long k) {
    long best = k;
    double largest = std::abs(a[k + k * n]);
    for (long i = k + 1; i < n; ++i) {
        const double v = std::abs(a[i + i * n]);
        if (v > largest) {
            largest = v;
            best = i;
        }
    }
    return best;
}

// Eigen's swap of pivot k with p > k, touching the lower triangle only.
void swapPivot(double *a, long n, long k, long p) {
    for (long j = 0; j < k; ++j) std::swap(a[k + j * n], a[p + j * n]);
    for (long i = p + 1; i < n; ++i) std::swap(a[i + k * n], a[i + p * n]);
    std::swap(a[k + k * n], a[p + p * n]);
    for (long i = k + 1; i < p; ++i) {
        const double t = a[i + k * n];
        a[i + k * n] = a[p + i * n];
        a[p + i * n] = t;
    }
}

// sum_j u[j * uStride] v[j * vStride], from the first product on (a dot
// product, or a squared norm).
double stridedDot(const double *u, long uStride, const double *v, long vStride, long count) {
    double sum = u[0] * v[0];
    for (long j = 1; j < count; ++j) sum = sum + u[j * uStride] * v[j * vStride];
    return sum;
}

// res[i] += -1 * (0 + l[i] x[0] + l[i + stride] x[1] + ...), as the portable
// matrix-vector product sums each row (in column order from zero), here
// four rows per vector.
void subtractRowSums(const double *l, long stride, long rows, long cols, const double *x,
                     double *res) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d minusOne = _mm256_set1_pd(-1.0);
    long i = 0;
    for (; i + 16 <= rows; i += 16) {
        __m256d c0 = zero, c1 = zero, c2 = zero, c3 = zero;
        for (long j = 0; j < cols; ++j) {
            const double *column = l + i + j * stride;
            const __m256d b = _mm256_set1_pd(x[j]);
            c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(column), b), c0);
            c1 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(column + 4), b), c1);
            c2 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(column + 8), b), c2);
            c3 = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(column + 12), b), c3);
        }
        _mm256_storeu_pd(res + i,
                         _mm256_add_pd(_mm256_mul_pd(c0, minusOne), _mm256_loadu_pd(res + i)));
        _mm256_storeu_pd(res + i + 4,
                         _mm256_add_pd(_mm256_mul_pd(c1, minusOne), _mm256_loadu_pd(res + i + 4)));
        _mm256_storeu_pd(res + i + 8,
                         _mm256_add_pd(_mm256_mul_pd(c2, minusOne), _mm256_loadu_pd(res + i + 8)));
        _mm256_storeu_pd(res + i + 12,
                         _mm256_add_pd(_mm256_mul_pd(c3, minusOne), _mm256_loadu_pd(res + i + 12)));
    }
    for (; i + 4 <= rows; i += 4) {
        __m256d c0 = zero;
        for (long j = 0; j < cols; ++j) {
            c0 = _mm256_add_pd(
                _mm256_mul_pd(_mm256_loadu_pd(l + i + j * stride), _mm256_set1_pd(x[j])), c0);
        }
        _mm256_storeu_pd(res + i,
                         _mm256_add_pd(_mm256_mul_pd(c0, minusOne), _mm256_loadu_pd(res + i)));
    }
    for (; i < rows; ++i) {
        double c = 0.0;
        for (long j = 0; j < cols; ++j) c = c + l[i + j * stride] * x[j];
        res[i] = res[i] + -1.0 * c;
    }
}

// Column k of the factor below its pivot: what the pivots before it take
// away, Eigen's way (a dot product for a single row, the matrix-vector
// product otherwise).
void eliminateColumn(double *a, long n, long k, double *temp) {
    const long rs = n - k - 1;
    for (long j = 0; j < k; ++j) temp[j] = a[j + j * n] * a[k + j * n];
    a[k + k * n] = a[k + k * n] - stridedDot(a + k, n, temp, 1, k);
    if (rs == 1) {
        a[k + 1 + k * n] = a[k + 1 + k * n] + -1.0 * stridedDot(a + k + 1, n, temp, 1, k);
    } else if (rs > 1) {
        subtractRowSums(a + k + 1, n, rs, k, temp, a + k + 1 + k * n);
    }
}

bool belowIsZero(const double *a, long n, long j) {
    for (long i = j + 1; i < n; ++i) {
        if (!(a[i + j * n] == 0.0)) return false;
    }
    return true;
}

void updateSign(int &sign, double pivot) {
    if (sign == LDLT_POSITIVE_SEMIDEFINITE) {
        if (pivot < 0.0) sign = LDLT_INDEFINITE;
    } else if (sign == LDLT_NEGATIVE_SEMIDEFINITE) {
        if (pivot > 0.0) sign = LDLT_INDEFINITE;
    } else if (sign == LDLT_ZERO) {
        if (pivot > 0.0) {
            sign = LDLT_POSITIVE_SEMIDEFINITE;
        } else if (pivot < 0.0) {
            sign = LDLT_NEGATIVE_SEMIDEFINITE;
        }
    }
}

} // namespace

bool factorLdltLower(double *a, long n, int *transpositions, double *temp, int &sign) {
    bool foundZeroPivot = false;
    bool ret = true;
    for (long k = 0; k < n; ++k) {
        const long p = largestDiagonal(a, n, k);
        transpositions[k] = static_cast<int>(p);
        if (p != k) swapPivot(a, n, k, p);
        if (k > 0) eliminateColumn(a, n, k, temp);
        const long rs = n - k - 1;
        const double pivot = a[k + k * n];
        const bool pivotIsValid = std::abs(pivot) > 0.0;
        if (k == 0 && !pivotIsValid) {
            // A zero diagonal: nothing to factorise.
            sign = LDLT_ZERO;
            for (long j = 0; j < n; ++j) {
                transpositions[j] = static_cast<int>(j);
                ret = ret && belowIsZero(a, n, j);
            }
            return ret;
        }
        if (rs > 0 && pivotIsValid) {
            for (long i = k + 1; i < n; ++i) a[i + k * n] /= pivot;
        } else if (rs > 0) {
            ret = ret && belowIsZero(a, n, k);
        }
        if (foundZeroPivot && pivotIsValid) {
            ret = false;
        } else if (!pivotIsValid) {
            foundZeroPivot = true;
        }
        updateSign(sign, pivot);
    }
    return ret;
}

namespace {

// The portable LLT factorises below this many rows in one pass, else in
// diagonal blocks of this many columns (up to 128 rows).
constexpr long LLT_BLOCKED_FROM = 32;
constexpr long LLT_BLOCK = 8;

// Eigen's unblocked Cholesky of the size x size block at a (leading dimension
// lda), lower triangle, in place: per column the strided squared norm from
// its first term, the square root, the rows below less the matrix-vector
// product (a dot product for a single row) and their division by the root.
// Returns the first column whose pivot is not positive, or -1.
long lltUnblocked(double *a, long lda, long size, double *row) {
    for (long k = 0; k < size; ++k) {
        const long rs = size - k - 1;
        double x = a[k + k * lda];
        if (k > 0) x -= stridedDot(a + k, lda, a + k, lda, k);
        if (x <= 0.0) return k;
        x = std::sqrt(x);
        a[k + k * lda] = x;
        double *below = a + k + 1 + k * lda;
        if (k > 0 && rs == 1) {
            below[0] = below[0] + -1.0 * stridedDot(a + k + 1, lda, a + k, lda, k);
        } else if (k > 0 && rs > 1) {
            for (long j = 0; j < k; ++j) row[j] = a[k + j * lda];
            subtractRowSums(a + k + 1, lda, rs, k, row, below);
        }
        for (long i = 0; i < rs; ++i) below[i] /= x;
    }
    return -1;
}

// The panel below a diagonal block of LLT_BLOCK columns solved against the
// block's transpose, as the portable right-side triangular solve does it in
// panels of four columns: the second panel first loses the first one's
// terms, summed from zero (0 + a0 l0 + ... + a3 l3), then each column loses
// its own panel's earlier columns one by one and is multiplied by the
// reciprocal of its pivot. Vector lanes run down the rows.
void solvePanelRight(const double *l, long lda, double *x, long rows) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d minusOne = _mm256_set1_pd(-1.0);
    for (long c = 0; c < LLT_BLOCK; ++c) {
        double *xc = x + c * lda;
        const long first = c < 4 ? 0 : 4;
        const double inverse = 1.0 / l[c + c * lda];
        const __m256d inv = _mm256_set1_pd(inverse);
        long i = 0;
        for (; i + 4 <= rows; i += 4) {
            __m256d v = _mm256_loadu_pd(xc + i);
            if (c >= 4) {
                __m256d acc = zero;
                for (long t = 0; t < 4; ++t) {
                    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(x + i + t * lda),
                                                           _mm256_set1_pd(l[c + t * lda])));
                }
                v = _mm256_add_pd(_mm256_mul_pd(acc, minusOne), v);
            }
            for (long t = first; t < c; ++t) {
                v = _mm256_sub_pd(v, _mm256_mul_pd(_mm256_loadu_pd(x + i + t * lda),
                                                   _mm256_set1_pd(l[c + t * lda])));
            }
            _mm256_storeu_pd(xc + i, _mm256_mul_pd(v, inv));
        }
        for (; i < rows; ++i) {
            double v = xc[i];
            if (c >= 4) {
                double acc = 0.0;
                for (long t = 0; t < 4; ++t) acc = acc + x[i + t * lda] * l[c + t * lda];
                v = acc * -1.0 + v;
            }
            for (long t = first; t < c; ++t) v = v - x[i + t * lda] * l[c + t * lda];
            xc[i] = v * inverse;
        }
    }
}

// One entry of the rank update's product over the LLT_BLOCK columns: summed
// from zero in column order, or (split) the even and the odd columns apart,
// then added, as the portable product's two-row groups against four-column
// panels do.
double blockProduct(const double *a, const double *b, long lda, bool split) {
    if (!split) {
        double acc = 0.0;
        for (long t = 0; t < LLT_BLOCK; ++t) acc = acc + a[t * lda] * b[t * lda];
        return acc;
    }
    double even = 0.0, odd = 0.0;
    for (long t = 0; t < LLT_BLOCK; t += 2) {
        even = even + a[t * lda] * b[t * lda];
        odd = odd + a[(t + 1) * lda] * b[(t + 1) * lda];
    }
    return even + odd;
}

// Rows [from, to) of column j of the trailing block less the product, each
// entry res + (-1 * sum) with the sum in column order, four rows per vector.
void subtractProductRows(double *res, const double *x, long lda, long j, long from, long to) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d minusOne = _mm256_set1_pd(-1.0);
    __m256d b[LLT_BLOCK];
    for (long t = 0; t < LLT_BLOCK; ++t) b[t] = _mm256_set1_pd(x[j + t * lda]);
    long i = from;
    for (; i + 4 <= to; i += 4) {
        __m256d acc = zero;
        for (long t = 0; t < LLT_BLOCK; ++t) {
            acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(x + i + t * lda), b[t]));
        }
        _mm256_storeu_pd(res + i,
                         _mm256_add_pd(_mm256_mul_pd(acc, minusOne), _mm256_loadu_pd(res + i)));
    }
    if (i == to) return;
    // The last rows in masked lanes.
    const __m256i mask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(to - i), _mm256_set_epi64x(3, 2, 1, 0));
    __m256d acc = zero;
    for (long t = 0; t < LLT_BLOCK; ++t) {
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_maskload_pd(x + i + t * lda, mask), b[t]));
    }
    _mm256_maskstore_pd(
        res + i, mask,
        _mm256_add_pd(_mm256_mul_pd(acc, minusOne), _mm256_maskload_pd(res + i, mask)));
}

// Rows [j, end) of column j (at most four) on the diagonal triangle, which
// the portable update sums into a zeroed buffer and then adds: each entry
// res + ((-1 * sum) + 0), in masked vector lanes.
void subtractTriangleRows(double *res, const double *x, long lda, long j, long end) {
    const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(end - j), lanes);
    __m256d acc = _mm256_setzero_pd();
    for (long t = 0; t < LLT_BLOCK; ++t) {
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_maskload_pd(x + j + t * lda, mask),
                                               _mm256_set1_pd(x[j + t * lda])));
    }
    const __m256d buffered =
        _mm256_add_pd(_mm256_mul_pd(acc, _mm256_set1_pd(-1.0)), _mm256_setzero_pd());
    _mm256_maskstore_pd(res + j, mask, _mm256_add_pd(_mm256_maskload_pd(res + j, mask), buffered));
}

// The rows of a portable product call, counted from its first, that form its
// two-row group after the groups of four: [begin, end).
void twoRowGroup(long rows, long &begin, long &end) {
    begin = rows / 4 * 4;
    end = begin + (rows - begin) / 2 * 2;
}

// The trailing block (size x size at res) less x x^T over the LLT_BLOCK
// columns of x, lower triangle, as the portable rank update sums it: row
// blocks of rowBlock rows, each with the product left of its diagonal block,
// then, per four columns, the triangle on the diagonal through a zeroed
// buffer and the product below it. Every entry sums in column order except
// those of a two-row group against a four-column panel.
void subtractBlockGram(double *res, const double *x, long lda, long size, long rowBlock) {
    for (long j = 0; j < size; ++j) {
        double *column = res + j * lda;
        const long start = j / rowBlock * rowBlock;
        const long blockRows = std::min(rowBlock, size - start);
        const long panel = (j - start) / 4 * 4;
        const long panelWidth = std::min(4L, blockRows - panel);
        const long belowPanel = start + panel + panelWidth;
        subtractTriangleRows(column, x, lda, j, belowPanel);
        // The rows below the panel within the row block, then every later
        // row block (whose left product covers column j in a whole panel).
        long groupStart = belowPanel;
        long groupRows = start + blockRows - belowPanel;
        bool wholePanel = panelWidth == 4;
        while (groupStart < size) {
            long begin, end;
            twoRowGroup(groupRows, begin, end);
            begin += groupStart;
            end += groupStart;
            if (!wholePanel) begin = end;
            subtractProductRows(column, x, lda, j, groupStart, begin);
            for (long i = begin; i < end; ++i) {
                column[i] = blockProduct(x + i, x + j, lda, true) * -1.0 + column[i];
            }
            subtractProductRows(column, x, lda, j, end, groupStart + groupRows);
            groupStart += groupRows;
            groupRows = std::min(rowBlock, size - groupStart);
            wholePanel = true;
        }
    }
}

} // namespace

bool factorLltLower(double *a, long n, const long *rowBlocks) {
    // Work space on the stack: n is below 128 (see the header).
    double row[128];
    if (n < LLT_BLOCKED_FROM) return lltUnblocked(a, n, n, row) < 0;
    for (long k = 0; k < n; k += LLT_BLOCK) {
        const long bs = std::min(LLT_BLOCK, n - k);
        const long rs = n - k - bs;
        double *diagonal = a + k + k * n;
        if (lltUnblocked(diagonal, n, bs, row) >= 0) return false;
        if (rs == 0) break;
        double *panel = diagonal + bs;
        solvePanelRight(diagonal, n, panel, rs);
        subtractBlockGram(panel + bs * n, panel, n, rs, rowBlocks[k / LLT_BLOCK]);
    }
    return true;
}

} // namespace odometry::avx2

#undef Eigen

#endif
