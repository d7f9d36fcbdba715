#ifndef TERVALO_LEAST_SQUARES_SOLVER_REDUCED_CAMERA_SYSTEM_OPTIMIZER_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_REDUCED_CAMERA_SYSTEM_OPTIMIZER_HPP

// The reduced camera system optimiser: the aft::OptimizerBase<T> that
// accumulates the Gauss-Newton normal equations (J_p^T J_q and -J^T r) of
// every residual block the problem reports into a Schur matrix of its own
// precision, eliminating the map points (and the problem's dense group) by
// Schur complement, and solves the damped reduced camera system for steps.
// Which variables stay in the reduced system is the problem's ordering.
// It keeps every block's Jacobian for lazy relinearisation: an incremental
// pass takes a moved block's kept products out of the matrix and adds the
// new ones, and leaves a reused block's products as they are.
// Created and owned by the optimiser front; one owner thread.

#include <memory>

#include "least_squares/solver/optimizer_base.hpp"

namespace aft {

// singlePrecision: the precision of the Schur matrix (the front passes
// T == float).
template <class T>
std::unique_ptr<OptimizerBase<T>> createReducedCameraSystemOptimizer(bool singlePrecision);

extern template std::unique_ptr<OptimizerBase<float>> createReducedCameraSystemOptimizer(bool);
extern template std::unique_ptr<OptimizerBase<double>> createReducedCameraSystemOptimizer(bool);

} // namespace aft

#endif
