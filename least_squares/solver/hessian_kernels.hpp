#ifndef TERVALO_LEAST_SQUARES_SOLVER_HESSIAN_KERNELS_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_HESSIAN_KERNELS_HPP

// The products J_p^T J_q of one residual block's Jacobian blocks, added to
// the Schur matrix (lower block triangle by tangent offset, pairs p, q with
// offset_p >= offset_q). The common shapes of the factor kinds (residual
// sizes 1, 2, 3, 6, 9, 15, 26 with blocks 3 or 9 wide, and reprojections
// whose time shift adds a one-wide block) have fixed-size kernels; every
// kernel adds the same blocks as the dynamic one. Stateless apart from the
// caller's work storage; used on the optimiser's thread.

#include <vector>

#include <Eigen/Core>

#include "least_squares/solver/schur_matrix.hpp"

namespace aft {

enum class HessianKernel {
    None,        // no Jacobian block
    Rows2Width3, // reprojection
    Rows3Width3, // reprojection with depth, 3-vector priors
    Rows2,       // reprojection with the time shift, blocks up to 9 wide
    Rows3,       // reprojection with depth and the time shift, blocks up to 9 wide
    Rows15,      // IMU factors, blocks up to 9 wide
    Rows26,      // VIO factor, blocks up to 9 wide
    Rows1,       // dense prior rows, blocks up to 9 wide
    Rows9Width9, // velocity-and-biases prior
    Rows6Width3, // pose-graph links, pose priors
    Dynamic,
};

// The kernel for a residual of `rows` rows whose blocks are between
// `narrowest` and `widest` columns wide (widest 0: no block).
HessianKernel selectHessianKernel(int rows, int widest, int narrowest);

// Scratch of the dynamic kernel, kept by the caller between calls.
template <class T>
struct HessianKernelWork {
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> left, right, product;
};

// stacked: the blocks side by side in its first `rows` rows.
template <class T>
void addHessianBlocks(HessianKernel kernel, const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> &stacked,
                      int rows, const std::vector<JacobianColumnBlock> &blocks, SchurMatrix &matrix,
                      HessianKernelWork<T> &work);

extern template void addHessianBlocks(HessianKernel, const Eigen::MatrixXf &, int,
                                      const std::vector<JacobianColumnBlock> &, SchurMatrix &,
                                      HessianKernelWork<float> &);
extern template void addHessianBlocks(HessianKernel, const Eigen::MatrixXd &, int,
                                      const std::vector<JacobianColumnBlock> &, SchurMatrix &,
                                      HessianKernelWork<double> &);

} // namespace aft

#endif
