#ifndef TERVALO_LEAST_SQUARES_SOLVER_SCHUR_MATRIX_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_SCHUR_MATRIX_HPP

// aft::SchurMatrix: the normal-equation matrix of the own least-squares
// solver. The reduced camera system optimiser fills it per linearisation with
// blocks J_p^T J_q of the lower block triangle, sets the Levenberg-Marquardt
// damping and asks for damped steps, marginal systems and debug copies.
//
// resize() splits the tangent variables into three groups: the reduced
// system [0, reduced) (poses and cameras, kept densely and factored by LDLT),
// the dense group [reduced, reduced + dense) (coupled variables eliminated
// together) and every later variable, eliminated block by block (map points).
// Eliminated variables outside the dense group may only couple to reduced
// variables. Damping multiplies every diagonal element of every diagonal
// block by (1 + lambda) on copies made while solving, so one linearisation
// can be solved with any number of dampings.
//
// Every numeric operation exists for float and double arguments; the matrix
// computes in its own precision and converts at the border. Owned by one
// optimiser and used on its owner's thread.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "least_squares/solver/matrix_block_view.hpp"

namespace aft {

// One Jacobian block of the current residual block: its parameter block's
// tangent offset, its width, and its first column in the stacked Jacobian.
struct JacobianColumnBlock {
    std::int32_t offset = 0;
    std::int32_t width = 0;
    std::int32_t column = 0;
};

// One residual block's Jacobian: its blocks side by side, column-major with
// column stride `stride`, described by `count` entries of `blocks`. Points
// into the caller's storage, valid during the call that receives it.
template <class T>
struct StackedJacobianView {
    const T *data = nullptr;
    std::int64_t stride = 0;
    const JacobianColumnBlock *blocks = nullptr;
    int count = 0;
};

class SchurMatrix {
public:
    // Sizes the groups; the blocks are gone afterwards (call setZero before
    // adding). Storage is reallocated only when a size changes.
    virtual void resize(int total, int reduced, int dense) = 0;
    // Drops every block.
    virtual void setZero() = 0;
    // Adds the block at tangent offsets (row, col); row < col is ignored.
    // Blocks at one place add up.
    virtual void addBlock(int row, int col, const MatrixBlockView<float> &block) = 0;
    virtual void addBlock(int row, int col, const MatrixBlockView<double> &block) = 0;
    // Adds J_p^T J_q for every pair of blocks of a two-row Jacobian with
    // offset_p >= offset_q (blocks at most 9 wide), in the order of the pairs
    // (p outer, q inner): the same bits as addBlock with each product, in
    // one call instead of one per block.
    virtual void addTwoRowProducts(const StackedJacobianView<float> &jacobian) = 0;
    virtual void addTwoRowProducts(const StackedJacobianView<double> &jacobian) = 0;
    // Takes J_p^T J_q of a two-row Jacobian out again (the same pairs).
    virtual void subtractTwoRowProducts(const StackedJacobianView<float> &jacobian) = 0;
    virtual void subtractTwoRowProducts(const StackedJacobianView<double> &jacobian) = 0;
    virtual void setLambda(double lambda) = 0;

    // The damped step for the right-hand side g (length total, b = -sum J^T r)
    // into x (already of length total). False when the reduced factorisation
    // fails or has a negative pivot, or the step holds a NaN or an element
    // above 1e100; the blocks stay for another try.
    virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXf &g) = 0;
    virtual bool solve(Eigen::VectorXd &x, const Eigen::VectorXd &g) = 0;
    virtual bool solve(Eigen::VectorXf &x, const Eigen::VectorXf &g) = 0;

    // The damped system (H, b) of the reduced variables [start, start +
    // count) once every other variable is eliminated (reduced variables
    // before start are left out); the whole reduced system when start +
    // count reaches it. False when eliminating the trailing reduced
    // variables fails.
    virtual bool marginalizeOnto(const Eigen::VectorXf &g, int start, int count, Eigen::MatrixXd &H,
                                 Eigen::VectorXd &b) = 0;
    virtual bool marginalizeOnto(const Eigen::VectorXd &g, int start, int count, Eigen::MatrixXd &H,
                                 Eigen::VectorXd &b) = 0;
    virtual bool marginalizeOnto(const Eigen::VectorXf &g, int start, int count, Eigen::MatrixXf &H,
                                 Eigen::VectorXf &b) = 0;

    // Debug copies, each optional: full, the undamped normal matrix (total x
    // total; the dense group's blocks above the diagonal stay zero);
    // reducedMatrix and reducedSolution, the Schur complement and the reduced
    // step of a solve with g, damped only when withDamping is set.
    virtual void debugDump(bool withDamping, const Eigen::VectorXd &g, Eigen::MatrixXd *full,
                           Eigen::MatrixXd *reducedMatrix, Eigen::VectorXd *reducedSolution) = 0;

    virtual ~SchurMatrix() = default;
};

// An empty matrix (sizes 0, damping 0) computing in single or double precision.
std::unique_ptr<SchurMatrix> createSchurMatrix(bool singlePrecision);

} // namespace aft

#endif
