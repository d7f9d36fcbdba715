#ifndef TERVALO_SLAM_OPTIMIZATION_CERES_SOLVER_OPTIONS_HPP
#define TERVALO_SLAM_OPTIMIZATION_CERES_SOLVER_OPTIONS_HPP

// The options of every Ceres solve of the map optimisation, from the shape of
// the problem and the caller's iteration limit and initial damping. Included
// by the Ceres problem and its tests only (it pulls in Ceres's solver header).

#include <ceres/solver.h>

namespace slam::optimization {

// Levenberg-Marquardt on one thread, quiet. DENSE_SCHUR when denseSchur (map
// points vary and no velocity-and-biases block does), else
// SPARSE_NORMAL_CHOLESKY over Eigen's sparse Cholesky where Ceres has it.
// The initial trust-region radius is 1 / initialLambda for a positive value
// (at most Ceres's maximal radius), the maximal radius for 0, and Ceres's
// default for a negative or NaN value.
ceres::Solver::Options ceresSolverOptions(bool denseSchur, int maxIterations, double initialLambda);

} // namespace slam::optimization

#endif
