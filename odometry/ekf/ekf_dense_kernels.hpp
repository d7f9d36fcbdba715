#ifndef TERVALO_ODOMETRY_EKF_DENSE_KERNELS_HPP
#define TERVALO_ODOMETRY_EKF_DENSE_KERNELS_HPP

// The filter's large dense products, chosen once per process: on a processor
// with AVX2 and FMA they run code compiled for it (FMA rounds once per
// multiply-add, so the last bits differ from the portable code); elsewhere
// the portable code of the build. Free functions without state of their own
// beyond the choice; any thread may call them on matrices it owns.

#include <Eigen/Core>

namespace odometry {

// covariance's lower triangle -= rows^T rows (rows: m x n, covariance n x n).
void subtractLowerGram(Eigen::MatrixXd &covariance, const Eigen::MatrixXd &rows);

// covariance's lower triangle -= left^T right (both m x n).
void subtractLowerProduct(Eigen::MatrixXd &covariance, const Eigen::MatrixXd &left,
                          const Eigen::MatrixXd &right);

// product = left * right, resized as needed.
void multiplyDense(Eigen::MatrixXd &product, const Eigen::MatrixXd &left,
                   const Eigen::MatrixXd &right);

// rhs = L^-1 rhs, with L the lower triangle of lower (an LLT's matrixLLT()).
// Unlike the products above this keeps the portable code's bits on every
// processor: the AVX2 code repeats Eigen's operations in Eigen's order, and
// only where Eigen solves all rows in one block.
void solveLowerInPlace(const Eigen::MatrixXd &lower, Eigen::MatrixXd &rhs);

// Whether the processor-specific code runs (for the benchmarks' reports).
bool denseKernelsUseAvx2();

} // namespace odometry

#endif
