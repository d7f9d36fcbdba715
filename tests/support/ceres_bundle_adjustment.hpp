#ifndef TERVALO_TESTS_SUPPORT_CERES_BUNDLE_ADJUSTMENT_HPP
#define TERVALO_TESTS_SUPPORT_CERES_BUNDLE_ADJUSTMENT_HPP

// Ceres Solver run directly on a SyntheticBundleAdjustment: the reference
// that the problem implementations are compared with. The residuals are
// the factors' own reprojection evaluator under Ceres' Huber loss, so the
// cost is the one the problem interface minimises. Solves in place on the
// scene's values; single-threaded; any thread.

#include "tests/support/synthetic_bundle_adjustment.hpp"

namespace test {

struct CeresBundleAdjustmentResult {
    double initialCost = 0.0;
    double finalCost = 0.0;
    int iterations = 0;
};

// Levenberg-Marquardt with the dense Schur linear solver; tight
// tolerances, so that maxIterations decides when the problem is small.
// huberThreshold <= 0: no loss.
CeresBundleAdjustmentResult solveWithCeres(SyntheticBundleAdjustment &scene, int maxIterations,
                                           double huberThreshold);

} // namespace test

#endif
