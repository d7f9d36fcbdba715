// Compiled with AVX2 and FMA enabled and outside the unity batches. Eigen is
// included under a namespace of its own here, so that none of its inline
// functions built for AVX2 can stand in for the portable ones elsewhere in
// the program (the linker keeps one copy of each).

#include "odometry/ekf/ekf_dense_kernels_avx2.hpp"

#if TERVALO_EKF_AVX2_KERNELS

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

} // namespace odometry::avx2

#undef Eigen

#endif
