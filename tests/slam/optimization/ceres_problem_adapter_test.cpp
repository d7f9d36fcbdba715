// The Ceres problem: solver options from the problem's shape and the
// damping, statuses, the restore after a failed solve, the vertical fix,
// bounded link weights, costs and the exported Jacobian.

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "least_squares/factors/residual_blocks.hpp"
#include "config/parameters.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/ceres_solver_options.hpp"
#include "least_squares/problem/variable_intrinsics_records.hpp"

namespace {

using slam::ProblemAdapter;
using ResidualBlock = ProblemAdapter::ResidualBlock;

// Drives the Ceres back end of the problem adapter through its public interface: register
// parameter blocks, add residual blocks that point at them, then solve or evaluate. The blocks are
// plain double arrays owned by the tests, and a solve writes its result straight into them, so
// each array must outlive the problem's use of it. SmallProblem supplies a reusable two-pose
// scene, while the other tests build problems of one or two residuals whose cost can be worked out
// by hand. Return statuses, exported matrix sizes and the arrays themselves are then compared with
// those values.
TEST(CeresAdapter, SolverOptionsFromShapeAndDamping) {
    struct Case {
        double lambda;
        double radius;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The radius is the inverse of the damping, capped at 1e16: 0.5 gives 2, while 0 and 1e-20
    // (inverse 1e20) both end at the cap. A negative or NaN damping has no usable inverse and
    // falls back to 1e4.
    for (const Case &c : {Case{0.5, 2.0}, Case{0.0, 1e16}, Case{-1.0, 1e4}, Case{nan, 1e4}, Case{1e-20, 1e16}}) {
        const ceres::Solver::Options options = slam::optimization::ceresSolverOptions(true, 7, c.lambda);
        EXPECT_EQ(options.initial_trust_region_radius, c.radius) << c.lambda;
        EXPECT_EQ(options.max_num_iterations, 7);
        EXPECT_EQ(options.num_threads, 1);
        EXPECT_EQ(options.linear_solver_type, ceres::DENSE_SCHUR);
        EXPECT_EQ(options.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
    }
    EXPECT_EQ(slam::optimization::ceresSolverOptions(false, 1, 1.0).linear_solver_type,
              ceres::SPARSE_NORMAL_CHOLESKY);
    // IsValid is Ceres' own consistency check; it fills the string with the reason only when the
    // options are rejected.
    std::string why;
    EXPECT_TRUE(slam::optimization::ceresSolverOptions(false, 1, 1.0).IsValid(&why)) << why;
}

// A pose at the origin observing points in front of it, one key frame and
// its poses as parameter values the problems work on.
struct SmallProblem {
    // Starts slightly away from zero on each axis. Together with the anchor one metre behind on x,
    // this gives every point two distinct viewing positions.
    double position[3] = {0.05, -0.02, 0.01};
    double orientation[4] = {0.0, 0.0, 0.0, 1.0};
    double anchorPosition[3] = {-1.0, 0.0, 0.0};
    double anchorOrientation[4] = {0.0, 0.0, 0.0, 1.0};
    double cameraPosition[3] = {0.0, 0.0, 0.0};
    double cameraOrientation[4] = {0.0, 0.0, 0.0, 1.0};
    // Three consecutive values per point. The problem keeps pointers into this storage, so the
    // vector must not grow or be reassigned once fill has run.
    std::vector<double> points;
    double velocity[9] = {};

    SmallProblem() {
        // Gives x in {-0.3, 0, 0.3}, y from -0.3 to 0.3 and depths 4 to 11; the first point is
        // (-0.3, -0.3, 4). All depths are positive, so the division by z in fill is well defined.
        for (int i = 0; i < 8; ++i) points.insert(points.end(), {0.3 * (i % 3) - 0.3, 0.2 * (i % 4) - 0.3, 4.0 + i});
    }

    // Both poses observe every point; the anchor is constant.
    void fill(ProblemAdapter &problem, bool withVelocity) {
        // Clearing first lets one adapter be filled repeatedly; the test of the linear solver
        // choice depends on it.
        problem.clear();
        // The constant anchor fixes the gauge: without it both poses and all points could move
        // together at no cost.
        problem.addPoseBlocks({anchorPosition, anchorOrientation, true, true});
        problem.addPoseBlocks({position, orientation, false, false});
        for (std::size_t p = 0; p < points.size(); p += 3) problem.addPointBlock({&points[p], false});
        ProblemAdapter::CameraBlocks camera;
        camera.position = cameraPosition;
        camera.orientation = cameraOrientation;
        camera.positionConstant = camera.orientationConstant = true;
        problem.addCameraBlocks(camera);
        if (withVelocity) {
            problem.addVelocityAndBiasesBlock({velocity, false}, true);
            ResidualBlock::VelocityAndBiasPrior prior;
            // The velocity block needs a residual of its own, because no reprojection refers to
            // it.
            prior.blocks = {velocity};
            problem.addResidualBlock(prior);
        }
        for (double *pose : {anchorPosition, position}) {
            // The loop carries only the position pointer, so the matching orientation is picked by
            // comparing addresses, not values.
            double *rotation = pose == position ? orientation : anchorOrientation;
            for (std::size_t p = 0; p < points.size(); p += 3) {
                // Subtracting the position is the whole world-to-camera transform only because
                // both orientations and the camera pose are identity. Changing those defaults
                // would make the observations inconsistent with the poses.
                const Eigen::Vector3d c = Eigen::Vector3d(&points[p]) - Eigen::Vector3d(pose);
                ResidualBlock::ReprojectionError record;
                // Observations are normalised image coordinates computed from the values current
                // at the time of the call, then rounded to float. Anything changed before fill is
                // therefore part of the consistent scene; a change after it shows up as residual.
                record.observation = (c.head<2>() / c.z()).cast<float>();
                record.weight = Eigen::Matrix2f::Identity() * 100.0f;
                record.blocks = {pose, rotation, &points[p], cameraPosition, cameraOrientation};
                problem.addResidualBlock(record);
            }
        }
        problem.finishProblem();
    }
};

TEST(CeresAdapter, LinearSolverFollowsTheVariableBlocks) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    // There is no solve information until the first solve.
    EXPECT_EQ(slam::ceresSolveInfo(*problem), nullptr);
    SmallProblem data;
    // Going back to false after true shows that the choice is made afresh for each problem: the
    // velocity block rules out dense Schur, and removing it brings dense Schur back.
    for (bool withVelocity : {false, true, false}) {
        data.fill(*problem, withVelocity);
        // The scene is refilled from its own current values and so is already near its optimum;
        // either non-failing status is acceptable.
        EXPECT_NE(problem->solve(3, 0.5), ProblemAdapter::SOLVE_FAILED);
        const slam::CeresSolveInfo *info = slam::ceresSolveInfo(*problem);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->denseSchur, !withVelocity);
        EXPECT_EQ(info->initialTrustRegionRadius, 2.0);
    }
}

TEST(CeresAdapter, StatusesAndResidualCosts) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    SmallProblem data;
    data.fill(*problem, false);
    // Changed after fill, so the observations still describe the unit quaternion. The solve must
    // hand back a normalised one.
    data.orientation[3] = 0.9; // not a unit quaternion
    EXPECT_EQ(problem->solve(20, 0.01), ProblemAdapter::SOLVE_IMPROVED);
    EXPECT_NEAR(Eigen::Vector4d(data.orientation).norm(), 1.0, 1e-12);

    // A problem at its optimum (cost 0) does not improve, though Ceres converges.
    problem->clear();
    problem->addPoseBlocks({data.position, data.orientation, false, false});
    ResidualBlock::PosePrior prior;
    // The prior's target is the current pose itself, which makes the starting cost zero.
    prior.position = Eigen::Vector3d(data.position);
    prior.orientation = Eigen::Vector4d(data.orientation);
    prior.blocks = {data.position, data.orientation};
    problem->addResidualBlock(prior);
    EXPECT_EQ(problem->solve(20, 0.01), ProblemAdapter::SOLVE_NOT_IMPROVED);

    // residualBlockCost is half the squared weighted residual, without the
    // Huber loss; evaluate's cost applies it.
    problem->clear();
    problem->addPoseBlocks({data.position, data.orientation, true, true});
    problem->addPointBlock({data.points.data(), true});
    problem->addCameraBlocks({data.cameraPosition, data.cameraOrientation, nullptr, 0, true, true, true});
    ResidualBlock::ReprojectionError record;
    record.weight = Eigen::Matrix2f::Identity() * 10.0f;
    record.blocks = {data.position, data.orientation, data.points.data(), data.cameraPosition,
                     data.cameraOrientation};
    const Eigen::Vector3d c = Eigen::Vector3d(data.points.data()) - Eigen::Vector3d(data.position);
    // Shifts the observation by a vector of length 0.5, so the error is known without any
    // projection arithmetic.
    record.observation = (c.head<2>() / c.z()).cast<float>() + Eigen::Vector2f(0.3f, 0.4f);
    const ProblemAdapter::ResidualHandle handle = problem->addResidualBlock(record);
    const double residual = 10.0 * 0.5; // |(0.3, 0.4)| deviations times the weight
    // The weight multiplies the residual before squaring: 10 * 0.5 = 5, and half of 25 is 12.5.
    // The tolerance leaves room for the float observation.
    EXPECT_NEAR(problem->residualBlockCost(handle), 0.5 * residual * residual, 1e-4);
    const double huber = parameters.slam.slamHuberThreshold;
    Eigen::MatrixXd jacobian;
    // Every block constant: a cost, no columns.
    EXPECT_NEAR(problem->evaluate(&jacobian, nullptr, nullptr, nullptr), 0.5 * (2.0 * huber * residual - huber * huber),
                1e-4);
    EXPECT_EQ(jacobian.cols(), 0);
    EXPECT_EQ(jacobian.rows(), 2);
    // All outputs are optional; with none requested evaluate still returns the cost.
    EXPECT_NEAR(problem->evaluate(nullptr, nullptr, nullptr, nullptr), 0.5 * (2.0 * huber * residual - huber * huber),
                1e-4);
}

TEST(CeresAdapter, FailedSolveRestoresEveryBlock) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    double position[3] = {0.2, 0.1, -0.3};
    // The squared norm is 1.000025, so this is not quite a unit quaternion. A restore that
    // normalised it would fail the exact comparison below.
    double orientation[4] = {0.1, 0.0, 0.0, 0.995};
    const std::vector<double> start{0.2, 0.1, -0.3, 0.1, 0.0, 0.0, 0.995};
    problem->addPoseBlocks({position, orientation, false, false});
    // Two strong priors 10 m apart: the best cost is still far above 1e10.
    for (double x : {0.0, 10.0}) {
        ResidualBlock::PosePrior prior;
        prior.position = Eigen::Vector3d(x, 0.0, 0.0);
        // At the midpoint each prior is 5 m off, a weighted residual of 5e5 and a cost of 1.25e11.
        // The two together cannot go below about 2.5e11, however well the solver does.
        prior.weight = Eigen::Matrix<float, 6, 6>::Identity() * 1e5f;
        prior.blocks = {position, orientation};
        problem->addResidualBlock(prior);
    }
    EXPECT_EQ(problem->solve(10, 0.01), ProblemAdapter::SOLVE_FAILED);
    // Ties the failure to the size of the cost, and shows that the solve information remains
    // available after a failed solve.
    ASSERT_GT(slam::ceresSolveInfo(*problem)->finalCost, 1e10);
    const std::vector<double> after{position[0],    position[1],    position[2],   orientation[0],
                                    orientation[1], orientation[2], orientation[3]};
    // Compared exactly, without tolerance: the values must be put back from a copy, not
    // recomputed.
    EXPECT_EQ(after, start);
}

TEST(CeresAdapter, VerticalFixKeepsTheHeightOfKeyFramePositions) {
    odometry::Parameters parameters;
    parameters.slam.slamPlanarMotion = true;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    double position[3] = {1.0, 2.0, 3.0};
    double orientation[4] = {0.0, 0.0, 0.0, 1.0};
    problem->addPoseBlocks({position, orientation, false, false});
    ResidualBlock::PosePrior prior;
    // The prior pulls the height from 3 to 0 as well, so an unchanged height can only come from
    // the fix.
    prior.position = Eigen::Vector3d(0.0, 0.0, 0.0);
    prior.blocks = {position, orientation};
    problem->addResidualBlock(prior);
    EXPECT_EQ(problem->solve(10, 0.01), ProblemAdapter::SOLVE_IMPROVED);
    EXPECT_NEAR(position[0], 0.0, 1e-3);
    EXPECT_NEAR(position[1], 0.0, 1e-3);
    // Exact on purpose: the height is excluded from the update, not merely held by a strong
    // residual.
    EXPECT_EQ(position[2], 3.0);
    Eigen::MatrixXd jacobian;
    problem->evaluate(&jacobian, nullptr, nullptr, nullptr);
    // Two columns for the horizontal position and three for the rotation; a free pose would have
    // six.
    EXPECT_EQ(jacobian.cols(), 2 + 3);
}

TEST(CeresAdapter, RobustLinkWeightStaysInTheUnitInterval) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    double p1[3] = {0.0, 0.0, 0.0}, q1[4] = {0.0, 0.0, 0.0, 1.0};
    double p2[3] = {1.0, 0.0, 0.0}, q2[4] = {0.0, 0.0, 0.0, 1.0};
    // No add call registers this value; the link's block list alone brings it into the problem.
    // With both poses constant it is the only unknown.
    double weight = 1.0;
    problem->addPoseBlocks({p1, q1, true, true});
    problem->addPoseBlocks({p2, q2, true, true});
    ResidualBlock::RobustPoseGraphConstraint link;
    // A measurement 5 m off with a weak prior on the weight: switching the
    // link off is cheaper than keeping it.
    link.translation = Eigen::Vector3d(-6.0, 0.0, 0.0);
    link.weightPrior = 1.0f;
    link.blocks = {p1, q1, p2, q2, &weight};
    problem->addResidualBlock(link);
    EXPECT_EQ(problem->solve(50, 0.01), ProblemAdapter::SOLVE_IMPROVED);
    EXPECT_GE(weight, 0.0);
    EXPECT_LT(weight, 0.5);
    // The first solve left its result here, so the second case has to start again from a full
    // weight.
    weight = 1.0;
    // With a prior this strong, lowering the weight costs more than the 5 m error, so it stays
    // close to 1. This case exercises the upper bound, the previous one the lower.
    link.weightPrior = 1e3f;
    problem->clear();
    problem->addPoseBlocks({p1, q1, true, true});
    problem->addPoseBlocks({p2, q2, true, true});
    problem->addResidualBlock(link);
    problem->solve(50, 0.01);
    EXPECT_LE(weight, 1.0);
    EXPECT_GT(weight, 0.9);
}

TEST(CeresAdapter, UnsupportedOperationsThrowBeforeChangingAnything) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    double position[3] = {0.0, 0.0, 0.0}, orientation[4] = {0.0, 0.0, 0.0, 1.0};
    problem->addPoseBlocks({position, orientation, false, false});
    ResidualBlock::MarginalizationPrior dense;
    EXPECT_THROW(problem->addResidualBlock(dense, {position, orientation}), std::runtime_error);
    ResidualBlock::MarginalizationPrior output;
    EXPECT_THROW(problem->marginalize({position}, 0.0, output), std::runtime_error);
    Eigen::VectorXd residuals;
    problem->evaluate(nullptr, &residuals, nullptr, nullptr);
    // The pose block is still registered, but no residual rows exist: the rejected prior left
    // nothing behind.
    EXPECT_EQ(residuals.size(), 0);
    problem->clear();
    // Clearing an already empty problem must be harmless.
    problem->clear();
}

// The exported quantities agree: H = J^T J, g = -J^T r, tangent columns per block.
TEST(CeresAdapter, EvaluateExportsJacobianHessianAndGradient) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    SmallProblem data;
    data.points[0] += 0.2; // off the observations: non-zero residuals
    data.fill(*problem, true);
    Eigen::MatrixXd j, h;
    Eigen::VectorXd r, g;
    const double cost = problem->evaluate(&j, &r, &h, &g);
    // Variable: one pose (3 + 3 tangent), 8 points, the velocity block.
    EXPECT_EQ(j.cols(), 6 + 8 * 3 + 9);
    // Two coordinates for each of 2 poses times 8 points, plus nine rows of the velocity prior:
    // 41.
    EXPECT_EQ(j.rows(), 2 * 2 * 8 + 9);
    EXPECT_EQ(r.size(), j.rows());
    EXPECT_TRUE(h.isApprox(j.transpose() * j, 1e-12));
    // The exported g is the negative gradient, so a step solves H * dx = g without a change of
    // sign.
    EXPECT_TRUE(g.isApprox(-j.transpose() * r, 1e-12));
    EXPECT_NEAR(cost, 0.5 * r.squaredNorm(), 1e-9 * cost);
    EXPECT_GT(cost, 0.0);
}

// Kind 15 pulls the first values to 1 and the others to 0; kind 3 without
// intrinsics adds a block over three parameter blocks.
TEST(CeresAdapter, IntrinsicsPriorAndDepthTermBlocks) {
    const odometry::Parameters parameters;
    const auto problem = slam::createCeresProblemAdapter(parameters);
    double intrinsics[4] = {1.2, 0.7, 0.1, -0.2};
    ProblemAdapter::CameraBlocks camera;
    double cameraPosition[3] = {}, cameraOrientation[4] = {0.0, 0.0, 0.0, 1.0};
    camera.position = cameraPosition;
    camera.orientation = cameraOrientation;
    camera.positionConstant = camera.orientationConstant = true;
    camera.intrinsics = intrinsics;
    camera.intrinsicsCount = 4;
    camera.intrinsicsConstant = false;
    problem->addCameraBlocks(camera);
    ResidualBlock::IntrinsicsPrior prior;
    prior.weight = 3.0f;
    prior.count = 4;
    // The first two of the four values have target 1 and the rest 0, so the target here is (1, 1,
    // 0, 0).
    prior.leadingOnes = 2;
    prior.block = intrinsics;
    const auto handle = problem->addResidualBlock(prior);
    // The squared deviations from the target sum to 0.18, and the weight of 3 enters squared: 0.5
    // * 9 * 0.18 = 0.81.
    EXPECT_NEAR(problem->residualBlockCost(handle), 0.5 * 9.0 * (0.04 + 0.09 + 0.01 + 0.04), 1e-12);
    EXPECT_EQ(problem->solve(10, 0.01), ProblemAdapter::SOLVE_IMPROVED);
    EXPECT_NEAR(intrinsics[0], 1.0, 1e-9);
    EXPECT_NEAR(intrinsics[1], 1.0, 1e-9);
    EXPECT_NEAR(intrinsics[2], 0.0, 1e-9);
    EXPECT_NEAR(intrinsics[3], 0.0, 1e-9);

    double position[3] = {}, orientation[4] = {0.0, 0.0, 0.0, 1.0}, point[3] = {0.1, 0.2, 2.0};
    problem->addPoseBlocks({position, orientation, true, true});
    problem->addPointBlock({point, false});
    ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics depth;
    // Matches the point (0.1, 0.2, 2) seen from the identity pose: 0.1 / 2, 0.2 / 2 and inverse
    // depth 1 / 2.
    depth.observation = Eigen::Vector2f(0.05f, 0.1f);
    depth.inverseDepth = 0.5f;
    // The null last entry means no intrinsics block; the residual must be built over the remaining
    // three and not pass the null on to Ceres.
    depth.blocks = {position, orientation, point, nullptr};
    problem->addResidualBlock(depth);
    Eigen::MatrixXd j;
    problem->evaluate(&j, nullptr, nullptr, nullptr);
    // The problem was not cleared, so the four prior rows are still there; the new block adds two
    // image rows and one depth row.
    EXPECT_EQ(j.rows(), 4 + 3);
    // Four intrinsics and the three coordinates of the point; the pose is constant.
    EXPECT_EQ(j.cols(), 4 + 3);
}

} // namespace
