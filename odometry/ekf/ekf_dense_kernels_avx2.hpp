#ifndef TERVALO_ODOMETRY_EKF_DENSE_KERNELS_AVX2_HPP
#define TERVALO_ODOMETRY_EKF_DENSE_KERNELS_AVX2_HPP

// The dense products of ekf_dense_kernels.hpp compiled for AVX2 and FMA, on
// column-major storage. Only ekf_dense_kernels.cpp calls them, and only after
// checking the processor. TERVALO_EKF_AVX2_KERNELS is set by the build where
// the compiler can produce them (x86-64 with GCC or Clang).

#ifndef TERVALO_EKF_AVX2_KERNELS
#define TERVALO_EKF_AVX2_KERNELS 0
#endif

#include "odometry/ekf/ekf_scaled_column.hpp"

namespace odometry::avx2 {

// covariance (n x n) lower triangle -= rows^T rows, rows m x n.
void subtractLowerGram(double *covariance, long n, const double *rows, long m);

// covariance (n x n) lower triangle -= left^T right, both m x n.
void subtractLowerProduct(double *covariance, long n, const double *left, const double *right,
                          long m);

// product (r x c) = left (r x k) * right (k x c).
void multiply(double *product, const double *left, const double *right, long r, long k, long c);

// rhs (m x n) = L^-1 rhs, with L the lower triangle of lower (m x m), by the
// portable triangular solve's own operations (no FMA): the same bits, as long
// as the portable solve takes all m rows as one depth block.
void solveLower(const double *lower, long m, double *rhs, long n);

// The portable products' own operations again (no FMA), for the filter's
// chain products, all on column-major storage:
// dst (cols x rows) = src^T, src rows x cols.
void transpose(const double *src, long rows, long cols, double *dst);

// Copies the strict lower triangle of a (n x n) onto the upper one.
void mirrorLower(double *a, long n);

// product = left * right^T (column-major, right q x k): each entry
// 0 + (((0 + l0 r0) + l1 r1) + ...), summed in k order.
// Depth three: left r x 3, product r x q.
void multiplyDepthThree(double *product, const double *left, long r, const double *right,
                        long q);
// Three product columns: left r x k, right 3 x k, product r x 3. With
// splitFirstTwo, the first two columns' rows below splitRows (a multiple of
// 4) sum the even and the odd k below k & ~7 apart first, then the rest.
void multiplyThreeColumns(double *product, const double *left, long r, long k,
                          const double *right, bool splitFirstTwo, long splitRows);

// Each term in order: dst.col(target) += value * src.col(source), columns
// `length` long.
void addScaledColumns(double *dst, const double *src, long length, const ScaledColumn *terms,
                      long count);

// The signs of an LDLT, numbered as Eigen numbers them.
enum LdltSign {
    LDLT_POSITIVE_SEMIDEFINITE,
    LDLT_NEGATIVE_SEMIDEFINITE,
    LDLT_ZERO,
    LDLT_INDEFINITE
};

// Eigen's unblocked LDLT of the lower triangle of a (n x n, n >= 2, below
// 128) in place, with its pivoting and the portable build's operations in
// their order (no FMA): the row sums below each pivot run across vector
// lanes, each summed from zero in column order. transpositions and temp hold
// n entries; sign starts at LDLT_ZERO. Returns Eigen's success flag.
bool factorLdltLower(double *a, long n, int *transpositions, double *temp, int &sign);

// Eigen's LLT of the lower triangle of a (n x n, below 128) in place, with
// the portable build's operations in their order (no FMA): unblocked below
// 32 rows, else in diagonal blocks of eight columns, each followed by the
// right-side solve of the panel below it and the rank update of the rest,
// whose rows come in blocks of rowBlocks[block] as the portable update
// splits them. Returns Eigen's success flag (false at a pivot not above 0).
bool factorLltLower(double *a, long n, const long *rowBlocks);

} // namespace odometry::avx2

#endif
