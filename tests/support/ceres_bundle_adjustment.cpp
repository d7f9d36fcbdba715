/*
 * Turns the observations of a synthetic scene into a Ceres problem and solves it. The parameter
 * blocks are pointers into the scene, so the solver's result replaces the scene's values.
 * ReprojectionCost lets Ceres call the factors' evaluator.
 */
#include "tests/support/ceres_bundle_adjustment.hpp"

#include <algorithm>
#include <memory>

#include <ceres/ceres.h>

namespace test {
namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;

// The template sizes are 2 residuals, then key-frame position and orientation, point, camera
// translation and orientation; they must agree with BLOCK_SIZES.
class ReprojectionCost final : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4> {
public:
    explicit ReprojectionCost(const Reprojection &record) : record_(record) {}

    bool Evaluate(const double *const *parameters, double *residuals, double **jacobians) const override {
        if (Reprojection::evaluate<double>(record_, parameters, residuals, jacobians)) return true;
        // Behind the camera: no residual, as in the problem implementations.
        if (jacobians) {
            for (std::size_t b = 0; b < Reprojection::BLOCK_SIZES.size(); ++b) {
                // Ceres passes a null entry for a block whose derivative it does not need.
                // Otherwise the block holds 2 rows, so a quaternion has 2 * 4 = 8 values.
                if (jacobians[b]) std::fill_n(jacobians[b], 2 * Reprojection::BLOCK_SIZES[b], 0.0);
            }
        }
        return true;
    }

private:
    Reprojection record_;
};

} // namespace

CeresBundleAdjustmentResult solveWithCeres(SyntheticBundleAdjustment &scene, int maxIterations,
                                           double huberThreshold) {
    ceres::Problem problem;
    const int fixed = scene.options().fixedKeyFrames;
    for (const SyntheticBundleAdjustment::Observation &o : scene.observations()) {
        const Reprojection record = scene.record(o);
        // The problem owns the cost and loss objects by default and deletes them. A null loss
        // means plain least squares.
        ceres::LossFunction *loss = huberThreshold > 0.0 ? new ceres::HuberLoss(huberThreshold) : nullptr;
        std::vector<double *> blocks(record.blocks.begin(), record.blocks.end());
        problem.AddResidualBlock(new ReprojectionCost(record), loss, blocks);
        // Key-frame orientation and camera orientation.
        for (int b : {1, 4}) {
            // Observations share blocks, so the manifold is set at the first sight of each
            // quaternion. It keeps the steps on the unit sphere.
            if (!problem.HasManifold(blocks[b])) problem.SetManifold(blocks[b], new ceres::EigenQuaternionManifold);
        }
        if (o.keyFrame < fixed) {
            problem.SetParameterBlockConstant(blocks[0]);
            problem.SetParameterBlockConstant(blocks[1]);
        }
        // The camera's mounting stays constant, leaving the points and the key frames that are not
        // fixed to be solved.
        problem.SetParameterBlockConstant(blocks[3]);
        problem.SetParameterBlockConstant(blocks[4]);
    }

    ceres::Solver::Options options;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    options.linear_solver_type = ceres::DENSE_SCHUR;
    options.num_threads = 1;
    options.max_num_iterations = maxIterations;
    options.function_tolerance = 1e-15;
    options.gradient_tolerance = 1e-15;
    options.parameter_tolerance = 1e-15;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    // Ceres lists the initial evaluation as iteration 0, so it is subtracted.
    return {summary.initial_cost, summary.final_cost, static_cast<int>(summary.iterations.size()) - 1};
}

} // namespace test
