#ifndef TERVALO_CALIB_OPTIMIZATION_NORMAL_EQUATION_SOLVE_HPP
#define TERVALO_CALIB_OPTIMIZATION_NORMAL_EQUATION_SOLVE_HPP

// The damped solve of both calibration optimisers: (H + diag(D)) x = b for the
// accumulator's built H (lower triangle read) and b, by a sparse LDL^T with a
// fill-reducing ordering. The accumulator is only read, so every damping try
// of an iteration solves against the same H and b. Stateless; caller's thread.

#include <Eigen/Core>

#include "calib/optimization/sparse_hash_accumulator.hpp"

namespace calib {

// Writes the solution into `x` (resized). Returns false (x then holds zeros)
// when the factorisation fails (a zero pivot) or the solution is not finite;
// callers reject such a step.
bool solveDamped(const SparseHashAccumulator &accumulator, Eigen::VectorXd &x,
                 const Eigen::VectorXd &damping);

} // namespace calib

#endif
