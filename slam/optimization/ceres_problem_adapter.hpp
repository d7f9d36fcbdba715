#ifndef TERVALO_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP
#define TERVALO_SLAM_OPTIMIZATION_CERES_PROBLEM_ADAPTER_HPP

// The optimisation problem over Ceres Solver: registrations become Ceres
// parameter blocks (orientations on the quaternion manifold, key-frame
// positions on a z-fixing manifold with the planar-motion setting, the
// robust weights of pose-graph links bounded to [0, 1]), residual records
// become the cost functions of ceres_cost_functions.hpp or normal priors,
// reprojections get the Huber loss. Every kind but the dense prior (17) is
// supported; marginalisation is not.
//
// solve runs Levenberg-Marquardt on the calling thread with one thread,
// DENSE_SCHUR when map points vary and no velocity-and-biases block does,
// SPARSE_NORMAL_CHOLESKY otherwise. A failed solve (status 2) puts every
// registered block back to its value before the solve, so a failure never
// leaves half-optimised values in the caller's arrays.
//
// Owned by its map optimiser and used by one thread at a time. The caller's
// arrays must stay in place until clear() or destruction.

#include <memory>

#include "least_squares/problem/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters &parameters);

// How the last solve of a Ceres problem ran, for diagnostics and tests.
struct CeresSolveInfo {
    bool denseSchur = false;
    double initialTrustRegionRadius = 0.0;
    // Ceres's termination type and iteration count.
    int terminationType = -1;
    int iterations = 0;
    double initialCost = 0.0;
    double finalCost = 0.0;
};

// Null when `problem` is not a Ceres problem or has not been solved.
const CeresSolveInfo *ceresSolveInfo(const ProblemAdapter &problem);

} // namespace slam

#endif
