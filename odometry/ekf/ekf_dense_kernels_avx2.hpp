#ifndef TERVALO_ODOMETRY_EKF_DENSE_KERNELS_AVX2_HPP
#define TERVALO_ODOMETRY_EKF_DENSE_KERNELS_AVX2_HPP

// The dense products of ekf_dense_kernels.hpp compiled for AVX2 and FMA, on
// column-major storage. Only ekf_dense_kernels.cpp calls them, and only after
// checking the processor. TERVALO_EKF_AVX2_KERNELS is set by the build where
// the compiler can produce them (x86-64 with GCC or Clang).

#ifndef TERVALO_EKF_AVX2_KERNELS
#define TERVALO_EKF_AVX2_KERNELS 0
#endif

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

} // namespace odometry::avx2

#endif
