#include "odometry/ekf/ekf_dense_kernels.hpp"

#include "odometry/ekf/ekf_dense_kernels_avx2.hpp"

namespace odometry {
namespace {

bool processorHasAvx2Fma() {
#if TERVALO_EKF_AVX2_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Decided once: every product of a run takes the same path.
const bool USE_AVX2_KERNELS = processorHasAvx2Fma();

} // namespace

void subtractLowerGram(Eigen::MatrixXd &covariance, const Eigen::MatrixXd &rows) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        avx2::subtractLowerGram(covariance.data(), covariance.rows(), rows.data(), rows.rows());
        return;
    }
#endif
    covariance.selfadjointView<Eigen::Lower>().rankUpdate(rows.transpose(), -1.0);
}

void subtractLowerProduct(Eigen::MatrixXd &covariance, const Eigen::MatrixXd &left,
                          const Eigen::MatrixXd &right) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        avx2::subtractLowerProduct(covariance.data(), covariance.rows(), left.data(),
                                   right.data(), left.rows());
        return;
    }
#endif
    covariance.triangularView<Eigen::Lower>() -= left.transpose() * right;
}

void multiplyDense(Eigen::MatrixXd &product, const Eigen::MatrixXd &left,
                   const Eigen::MatrixXd &right) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS) {
        product.resize(left.rows(), right.cols());
        avx2::multiply(product.data(), left.data(), right.data(), left.rows(), left.cols(),
                       right.cols());
        return;
    }
#endif
    product.noalias() = left * right;
}

namespace {

// Eigen's triangular solve splits the rows into depth blocks by the cache
// sizes; with more than one block it sums in another order.
bool solvedInOneBlock(Eigen::Index m, Eigen::Index n) {
    Eigen::Index depth = m;
    Eigen::Index rows = m;
    Eigen::Index cols = n;
    Eigen::internal::computeProductBlockingSizes<double, double, 4, Eigen::Index>(depth, rows, cols, 1);
    return depth >= m;
}

} // namespace

void solveLowerInPlace(const Eigen::MatrixXd &lower, Eigen::MatrixXd &rhs) {
#if TERVALO_EKF_AVX2_KERNELS
    if (USE_AVX2_KERNELS && rhs.size() > 0 && solvedInOneBlock(rhs.rows(), rhs.cols())) {
        avx2::solveLower(lower.data(), lower.rows(), rhs.data(), rhs.cols());
        return;
    }
#endif
    lower.triangularView<Eigen::Lower>().solveInPlace(rhs);
}

bool denseKernelsUseAvx2() { return USE_AVX2_KERNELS; }

} // namespace odometry
