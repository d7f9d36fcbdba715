/*
 * Turns the solver choice, an iteration limit and an initial damping into one set of Ceres
 * options, keeping no state between calls.
 */
#include "slam/optimization/ceres_solver_options.hpp"

#include <algorithm>

namespace slam::optimization {

ceres::Solver::Options ceresSolverOptions(bool denseSchur, int maxIterations, double initialLambda) {
    ceres::Solver::Options options;
    options.minimizer_type = ceres::TRUST_REGION;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    options.linear_solver_type = denseSchur ? ceres::DENSE_SCHUR : ceres::SPARSE_NORMAL_CHOLESKY;
    if (ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE)) {
        options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    }
    options.max_num_iterations = maxIterations;
    if (initialLambda > 0.0) {
        // Damping is the inverse of the radius: 1e-4 starts at 1e4. A tiny damping would overshoot
        // the largest radius, so the result is capped there.
        options.initial_trust_region_radius = std::min(1.0 / initialLambda, options.max_trust_region_radius);
    } else if (initialLambda == 0.0) {
        options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    return options;
}

} // namespace slam::optimization
