#ifndef TERVALO_ODOMETRY_EKF_DENSE_KERNELS_HPP
#define TERVALO_ODOMETRY_EKF_DENSE_KERNELS_HPP

// The filter's large dense products, chosen once per process: on a processor
// with AVX2 and FMA they run code compiled for it (FMA rounds once per
// multiply-add, so the last bits differ from the portable code); elsewhere
// the portable code of the build. Free functions without state of their own
// beyond the choice; any thread may call them on matrices it owns.

#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf_scaled_column.hpp"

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
// Unlike the products above this keeps the portable build's bits on every
// processor: the AVX2 code repeats the operations of Eigen's SSE2 code in
// its order, and only where Eigen solves all rows in one block (a build
// whose Eigen uses wider packets or FMA runs Eigen's code).
void solveLowerInPlace(const Eigen::MatrixXd &lower, Eigen::MatrixXd &rhs);

// Work space of the chain products below, kept by the caller so that a
// product of an unchanged shape allocates nothing.
struct ChainProductScratch {
    Eigen::MatrixXd chainRows;
    Eigen::MatrixXd transposedRows;
    Eigen::MatrixXd transposedProduct;
    Eigen::MatrixXd chainColumns;
};

// The products of a Jacobian in factors, H = D + G J, with D given by its
// non-zero entries (target: the row of H; source: the row of rowsOfP).
// hp = H P from rowsOfP = P[cols, :], right = J[:, cols] and left = G.
// Like solveLowerInPlace these keep the portable build's bits on every
// processor: each product's AVX2 code repeats the operations of Eigen's
// SSE2 product in its order, and only where that one runs as one pass.
void multiplyChainRows(Eigen::MatrixXd &hp, const Eigen::MatrixXd &rowsOfP,
                       const Eigen::MatrixXd &right, const Eigen::MatrixXd &left,
                       const std::vector<ScaledColumn> &direct, ChainProductScratch &scratch);

// projected = H P H^T from hpColumns = (H P)[:, cols] and the same factors.
void multiplyChainColumns(Eigen::MatrixXd &projected, const Eigen::MatrixXd &hpColumns,
                          const Eigen::MatrixXd &right, const Eigen::MatrixXd &left,
                          const std::vector<ScaledColumn> &direct,
                          ChainProductScratch &scratch);

// Copies the strict lower triangle of a square matrix onto the upper one.
void mirrorLower(Eigen::MatrixXd &matrix);

// Whether factorLdltInPlace runs for a square matrix of n rows: on AVX2
// where that keeps the portable build's bits (else the caller runs Eigen's).
bool ldltKernelRuns(Eigen::Index n);
// Eigen's unblocked LDLT of the lower triangle of matrix (square, with
// ldltKernelRuns(rows)) in place, with its pivoting and the portable build's
// operations in their order: fills transpositions and temp (matrix.rows()
// entries each), sets sign to Eigen's SignMatrix value and returns Eigen's
// success flag.
bool factorLdltInPlace(Eigen::MatrixXd &matrix, int *transpositions, double *temp, int &sign);

// Eigen's LLT of the lower triangle of matrix (square) in place, with the
// portable build's operations in their order, where that is kept on AVX2
// (fewer than 128 rows). Returns false where it does not run (the caller
// runs Eigen's); else sets succeeded to Eigen's success flag.
bool factorLltInPlace(Eigen::MatrixXd &matrix, bool &succeeded);

// Whether the processor-specific code runs (for the benchmarks' reports).
bool denseKernelsUseAvx2();

} // namespace odometry

#endif
