// The own problem adapter: layout, residual ids, rejected inputs, solve
// answers, per-block costs, the robust link weight, marginalisation (dense
// Schur complement, list order, the prior fed back), lazy relinearisation,
// and the synthetic bundle adjustment converging in both precisions.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "least_squares/factors/evaluate_block.hpp"
#include "least_squares/factors/residual_blocks.hpp"
#include "least_squares/factors/quaternion_helpers.hpp"
#include "least_squares/solver/problem_adapter.hpp"
#include "config/parameters.hpp"
#include "tests/support/ceres_bundle_adjustment.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/synthetic_bundle_adjustment.hpp"

namespace {

using ProblemPointer = std::unique_ptr<aft::ProblemAdapterWithGetType>;

// Four key frames, twenty points, 30 % of the observations outliers.
test::SyntheticBundleAdjustmentOptions smallSceneWithOutliers() {
    test::SyntheticBundleAdjustmentOptions options;
    options.keyFrames = 4;
    options.points = 20;
    options.outlierShare = 0.3;
    return options;
}

slam::NoiseParameters unitNoise() {
    slam::NoiseParameters noise;
    noise.velocityPriorWeight = noise.biasPriorWeight1 = noise.biasPriorWeight2 = 1.0f;
    return noise;
}

ProblemPointer createAdapter(bool singlePrecision = false) {
    odometry::Parameters parameters;
    parameters.slam.aftSolverSinglePrecision = singlePrecision;
    return aft::createProblemAdapter(parameters, 0, unitNoise());
}

template <class Action>
bool failsInternalCheck(Action &&action) {
    return test::isInternalCheck(test::exceptionText<std::runtime_error>(action));
}

aft::Kind6 vectorPrior(double *block, const Eigen::Vector3d &mean, float weight = 1.0f) {
    aft::Kind6 prior;
    prior.mean = mean;
    prior.matrix = Eigen::Matrix3f::Identity() * weight;
    prior.blocks = {block};
    return prior;
}

// One block of every group, added out of order.
struct LayoutFixture {
    LayoutFixture() {
        problem->addPointBlock({point, false});
        slam::ProblemAdapter::CameraBlocks camera{cameraPosition, cameraOrientation, intrinsics, 4,
                                                 false, false, false};
        problem->addCameraBlocks(camera);
        problem->addVelocityAndBiasesBlock({velocity, false}, false);
        problem->addPoseBlocks({position, orientation, false, false});
        problem->addVelocityAndBiasesBlock({poseVelocity, false}, true);
        problem->addPoseBlocks({fixedPosition, fixedOrientation, true, true});
    }

    // The columns of the Jacobian rows of a residual block, as "first:count".
    std::string columnsOf(slam::ProblemAdapter::ResidualHandle handle, int firstRow, int rows) {
        Eigen::MatrixXd J;
        problem->evaluate(&J, nullptr, nullptr, nullptr);
        int first = -1, last = -1;
        for (int c = 0; c < J.cols(); ++c) {
            if (J.middleRows(firstRow, rows).col(c).isZero()) continue;
            if (first < 0) first = c;
            last = c;
        }
        if (first < 0) return "none";
        return std::to_string(first) + ":" + std::to_string(last - first + 1);
    }

    ProblemPointer problem = aft::createProblemAdapter(odometry::Parameters(), 0, unitNoise());
    double point[3] = {1, 2, 3}, cameraPosition[3] = {0, 0, 0}, cameraOrientation[4] = {0, 0, 0, 1};
    double intrinsics[4] = {1, 1, 0, 0}, velocity[9] = {}, poseVelocity[9] = {};
    double position[3] = {0, 0, 0}, orientation[4] = {0, 0, 0, 1};
    double fixedPosition[3] = {5, 5, 5}, fixedOrientation[4] = {0, 0, 0, 1};
};

TEST(AftProblemAdapter, LayoutPutsPosesCamerasVelocitiesThenPoints) {
    LayoutFixture f;
    auto *problem = dynamic_cast<aft::OptimizationProblem<double> *>(f.problem.get());
    ASSERT_NE(nullptr, problem);
    // 3 + 4 + 9 pose group, 3 + 4 + 4 camera, 9 velocity, 3 point; the
    // constant pose counts nothing.
    EXPECT_EQ(3 + 4 + 9 + 3 + 4 + 4 + 9 + 3, problem->numParameters());
    EXPECT_EQ(3 + 3 + 9 + 3 + 3 + 4 + 9 + 3, problem->numTangentParameters());

    const auto pointId = f.problem->addResidualBlock(vectorPrior(f.point, Eigen::Vector3d::Zero()));
    aft::Kind13 velocityPrior, poseVelocityPrior;
    velocityPrior.blocks = {f.velocity};
    poseVelocityPrior.blocks = {f.poseVelocity};
    const auto velocityId = f.problem->addResidualBlock(velocityPrior);
    const auto poseVelocityId = f.problem->addResidualBlock(poseVelocityPrior);
    aft::Kind7 orientationPrior;
    orientationPrior.blocks = {f.cameraOrientation};
    orientationPrior.mean = Eigen::Vector4d(0.1, 0, 0, 1);
    const auto cameraId = f.problem->addResidualBlock(orientationPrior);
    const auto fixedId = f.problem->addResidualBlock(vectorPrior(f.fixedPosition, Eigen::Vector3d::Zero()));
    f.problem->finishProblem();
    EXPECT_EQ((std::vector<slam::ProblemAdapter::ResidualHandle>{1, 2, 3, 4, 5}),
              (std::vector<slam::ProblemAdapter::ResidualHandle>{pointId, velocityId, poseVelocityId, cameraId, fixedId}));
    EXPECT_EQ(3 + 9 + 9 + 4 + 3, problem->numResiduals());

    EXPECT_EQ("34:3", f.columnsOf(pointId, 0, 3)) << "the point last";
    EXPECT_EQ("25:9", f.columnsOf(velocityId, 3, 9)) << "the velocity after the reduced system";
    EXPECT_EQ("6:9", f.columnsOf(poseVelocityId, 12, 9)) << "with the poses";
    EXPECT_EQ("18:3", f.columnsOf(cameraId, 21, 4)) << "camera orientation after the poses";
    EXPECT_EQ("none", f.columnsOf(fixedId, 25, 3)) << "a constant block has no columns";

    const aft::ParameterOrdering *ordering = problem->ordering();
    EXPECT_EQ(0, ordering->state);
    EXPECT_EQ(25, ordering->reducedSize);
    ASSERT_EQ(1u, ordering->ranges.size());
    EXPECT_EQ(25, ordering->ranges[0].start);
    EXPECT_EQ(9, ordering->ranges[0].size);
    EXPECT_EQ(1, ordering->ranges[0].kind);
}

TEST(AftProblemAdapter, ResidualIdsCountEveryKindAndRejectionsChangeNothing) {
    LayoutFixture f;
    auto *problem = dynamic_cast<aft::OptimizationProblem<double> *>(f.problem.get());
    EXPECT_EQ(1u, f.problem->addResidualBlock(vectorPrior(f.point, Eigen::Vector3d::Zero())));

    // A dense prior in Hessian form: an id, no rows.
    slam::DensePrior prior;
    prior.form = slam::DensePrior::HESSIAN_FORM;
    prior.matrix = Eigen::MatrixXd::Identity(6, 6);
    prior.vector = Eigen::VectorXd::Zero(6);
    prior.linearizationPoint = Eigen::VectorXd::Zero(7);
    prior.linearizationPoint(6) = 1.0;
    EXPECT_EQ(2u, f.problem->addResidualBlock(prior, {f.position, f.orientation}));
    EXPECT_EQ(3, problem->numResiduals());

    const int parameters = problem->numParameters();
    double unknown[3] = {};
    EXPECT_TRUE(failsInternalCheck([&] { f.problem->addResidualBlock(vectorPrior(unknown, Eigen::Vector3d::Zero())); }))
        << "an unregistered block";
    EXPECT_TRUE(failsInternalCheck([&] { f.problem->addResidualBlock(prior, {f.position, f.orientation}); }))
        << "a second dense prior";
    EXPECT_TRUE(failsInternalCheck([&] { f.problem->addPointBlock({unknown, false}); })) << "a block after the layout";
    f.problem->addPointBlock({f.point, false}); // the same block again: kept as it was
    EXPECT_EQ(parameters, problem->numParameters());
    EXPECT_EQ(3, problem->numResiduals());
    EXPECT_EQ(3u, f.problem->addResidualBlock(vectorPrior(f.point, Eigen::Vector3d::Zero())));

    // A prior whose sizes do not match its blocks.
    f.problem->clear();
    f.problem->addPoseBlocks({f.position, f.orientation, false, false});
    prior.matrix = Eigen::MatrixXd::Identity(7, 7);
    EXPECT_TRUE(failsInternalCheck([&] { f.problem->addResidualBlock(prior, {f.position, f.orientation}); }));
    EXPECT_EQ(0, problem->numResiduals());
}

TEST(AftProblemAdapter, FactoryKindsAndPrecision) {
    odometry::Parameters parameters;
    EXPECT_EQ(1, aft::createProblemAdapter(parameters, 0)->getType());
    EXPECT_NE(nullptr, dynamic_cast<aft::OptimizationProblem<double> *>(aft::createProblemAdapter(parameters, 1).get()));
    parameters.slam.aftSolverSinglePrecision = true;
    EXPECT_NE(nullptr, dynamic_cast<aft::OptimizationProblem<float> *>(aft::createProblemAdapter(parameters, 0).get()));
    EXPECT_TRUE(failsInternalCheck([&] { aft::createProblemAdapter(parameters, 2); }));
    EXPECT_EQ("Tervalo error: not supported",
              test::exceptionText<std::runtime_error>([&] { aft::createProblemAdapter(parameters, 9); }));
}

// The factory builds the noise weights from the settings, not from defaults.
TEST(AftProblemAdapter, FactoryTakesTheNoiseWeightsFromTheParameters) {
    odometry::Parameters parameters;
    parameters.odometry.initialVelocityVariance *= 4.0;
    const auto priorCost = [](slam::ProblemAdapter &problem) {
        double velocityAndBiases[9] = {1, -2, 3, 0.1, 0.2, 0.3, -0.1, -0.2, -0.3};
        problem.addVelocityAndBiasesBlock({velocityAndBiases, false}, false);
        aft::Kind13 prior;
        prior.blocks = {velocityAndBiases};
        problem.addResidualBlock(prior);
        problem.finishProblem();
        return problem.evaluate(nullptr, nullptr, nullptr, nullptr);
    };
    const double cost = priorCost(*aft::createProblemAdapter(parameters, 0));
    EXPECT_DOUBLE_EQ(priorCost(*aft::createProblemAdapter(parameters, 0,
                                                          slam::NoiseParameters::fromParameters(parameters))),
                     cost);
    EXPECT_NE(priorCost(*aft::createProblemAdapter(parameters, 0, slam::NoiseParameters())), cost);
}

TEST(AftProblemAdapter, SolveAnswers) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single);
        double x[3] = {0, 0, 0};
        auto problem = createAdapter(single);
        // Nothing variable: not improved, nothing run.
        problem->addPointBlock({x, true});
        problem->addResidualBlock(vectorPrior(x, Eigen::Vector3d(1, 1, 1)));
        problem->finishProblem();
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_NOT_IMPROVED, problem->solve(10, -1));

        problem->clear();
        problem->addPointBlock({x, false});
        problem->addResidualBlock(vectorPrior(x, Eigen::Vector3d(1, 2, 3)));
        problem->finishProblem();
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_FAILED, problem->solve(0, -1)) << "no iteration";
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, problem->solve(10, -1));
        EXPECT_NEAR(3.0, x[2], 1e-3);

        // At the exact minimum of two opposite priors: the cost stays.
        x[0] = x[1] = x[2] = 0.0;
        problem->clear();
        problem->addPointBlock({x, false});
        problem->addResidualBlock(vectorPrior(x, Eigen::Vector3d(1, 1, 1)));
        problem->addResidualBlock(vectorPrior(x, Eigen::Vector3d(-1, -1, -1)));
        problem->finishProblem();
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_NOT_IMPROVED, problem->solve(3, -1));

        // Decreasing, but still above 1e10 after one heavily damped step.
        x[0] = x[1] = x[2] = 0.0;
        problem->clear();
        problem->addPointBlock({x, false});
        problem->addResidualBlock(vectorPrior(x, Eigen::Vector3d(1e3, 0, 0), 1e3f));
        problem->finishProblem();
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_FAILED, problem->solve(1, 1e6));
        EXPECT_GT(x[0], 0.0) << "the step was taken";
    }
}

TEST(AftProblemAdapter, ResidualBlockCostIsHalfTheUnrobustSquaredNormAtTheSynchronizedState) {
    test::SyntheticBundleAdjustment scene(smallSceneWithOutliers());
    odometry::Parameters parameters;
    // Without a loss the reported residuals are the plain ones.
    parameters.slam.slamHuberThreshold = 0.0f;
    auto plainProblem = aft::createProblemAdapter(parameters, 0);
    scene.fill(*plainProblem);
    Eigen::VectorXd r;
    const double plainCost = plainProblem->evaluate(nullptr, &r, nullptr, nullptr);

    parameters.slam.slamHuberThreshold = 1.5f;
    auto problem = aft::createProblemAdapter(parameters, 0);
    const auto handles = scene.fill(*problem);
    // Before any evaluation: at the current values.
    double sum = 0.0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const double block = problem->residualBlockCost(handles[i]);
        EXPECT_NEAR(r.segment<2>(2 * i).squaredNorm() / 2.0, block, 1e-9 * std::max(1.0, block)) << i;
        sum += block;
    }
    EXPECT_NEAR(plainCost, sum, 1e-9 * sum);
    EXPECT_LT(problem->evaluate(nullptr, nullptr, nullptr, nullptr), 0.5 * sum)
        << "the solver's cost has the Huber loss, the block costs do not";

    const double before = problem->residualBlockCost(handles[0]);
    ASSERT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, problem->solve(5, -1));
    EXPECT_EQ(before, problem->residualBlockCost(handles[0])) << "not synchronised yet";
    problem->synchronizeState();
    EXPECT_NE(before, problem->residualBlockCost(handles[0]));

    EXPECT_THROW(problem->residualBlockCost(0), std::out_of_range);
    EXPECT_THROW(problem->residualBlockCost(handles.size() + 1), std::out_of_range);
}

// After a solve the block costs come from the norms its last cost-only pass
// kept where that pass was at the synchronised state: the same bits as an
// evaluation, and never norms of another state.
TEST(AftProblemAdapter, BlockCostsAfterASolveAreTheEvaluatedOnes) {
    test::SyntheticBundleAdjustment scene(smallSceneWithOutliers());
    odometry::Parameters parameters;
    parameters.slam.slamHuberThreshold = 1.5f;
    auto problem = aft::createProblemAdapter(parameters, 0);
    const auto handles = scene.fill(*problem);
    ASSERT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, problem->solve(5, -1));
    problem->synchronizeState();
    std::vector<double> kept;
    for (auto handle : handles) kept.push_back(problem->residualBlockCost(handle));

    // A fresh problem over the same state evaluates each block anew.
    auto fresh = aft::createProblemAdapter(parameters, 0);
    const auto freshHandles = scene.fill(*fresh);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(fresh->residualBlockCost(freshHandles[i]), kept[i]) << i;
    }

    // The state moved outside the solver: the kept norms are not its.
    scene.points[0] += 0.05;
    problem->synchronizeState();
    fresh->synchronizeState();
    int changed = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const double cost = problem->residualBlockCost(handles[i]);
        EXPECT_EQ(fresh->residualBlockCost(freshHandles[i]), cost) << i;
        changed += cost != kept[i];
    }
    EXPECT_GT(changed, 0) << "the moved point's observations";
}

TEST(AftProblemAdapter, RobustLinkWeightIsRegisteredByTheSolverAndStaysInRange) {
    double p1[3] = {0, 0, 0}, q1[4] = {0, 0, 0, 1}, p2[3] = {1.2, 0, 0}, q2[4] = {0, 0, 0, 1};
    double weight = 1.5;
    auto problem = createAdapter();
    problem->addPoseBlocks({p1, q1, true, true});
    problem->addPoseBlocks({p2, q2, false, false});
    aft::RobustPoseGraphConstraint link;
    link.translation = Eigen::Vector3d(-3, 0, 0);
    link.weightPrior = 0.5f;
    link.blocks = {p1, q1, p2, q2, &weight};
    aft::PosePrior anchor;
    anchor.position = Eigen::Vector3d(1.2, 0, 0);
    anchor.blocks = {p2, q2};
    problem->addResidualBlock(link);
    problem->addResidualBlock(anchor);
    problem->finishProblem();
    auto *optimization = dynamic_cast<aft::OptimizationProblem<double> *>(problem.get());
    EXPECT_EQ(3 + 4 + 1, optimization->numParameters()) << "the weight is a variable";
    EXPECT_EQ(6 + 1, optimization->numTangentParameters());

    problem->solve(10, -1);
    EXPECT_GE(weight, 0.0);
    EXPECT_LE(weight, 1.0);
    EXPECT_LT(weight, 0.5) << "the inconsistent link is weighted down";
}

// Normal equations of the whole problem from its Jacobian and residuals.
struct DenseSystem {
    Eigen::MatrixXd H;
    Eigen::VectorXd b;
};

DenseSystem denseSystem(slam::ProblemAdapter &problem, double damping) {
    Eigen::MatrixXd J;
    Eigen::VectorXd r;
    problem.evaluate(&J, &r, nullptr, nullptr);
    DenseSystem system{J.transpose() * J, -J.transpose() * r};
    system.H.diagonal() *= 1.0 + damping;
    return system;
}

DenseSystem schurComplement(const DenseSystem &s, int kept) {
    const int rest = static_cast<int>(s.H.rows()) - kept;
    const auto factor = s.H.bottomRightCorner(rest, rest).ldlt();
    const Eigen::MatrixXd coupling = s.H.bottomLeftCorner(rest, kept);
    return {s.H.topLeftCorner(kept, kept) - coupling.transpose() * factor.solve(coupling),
            s.b.head(kept) - coupling.transpose() * factor.solve(s.b.tail(rest))};
}

// A bundle adjustment whose first key frame is variable (the second and
// third are fixed), so that it can be marginalised.
struct MarginalizationScene {
    MarginalizationScene() : scene(options()) {
        // The first key frame variable, anchored by a pose prior.
        problem = aft::createProblemAdapter(odometry::Parameters(), 0);
        problem->clear();
        for (int k = 0; k < 4; ++k) {
            const bool fixed = k == 1 || k == 2;
            problem->addPoseBlocks({&scene.positions[3 * k], &scene.orientations[4 * k], fixed, fixed});
        }
        for (int p = 0; p < scene.options().points; ++p) problem->addPointBlock({&scene.points[3 * p], false});
        slam::ProblemAdapter::CameraBlocks camera{cameraPosition, cameraOrientation, nullptr, 0, true, true, true};
        problem->addCameraBlocks(camera);
        for (const auto &o : scene.observations()) {
            aft::ReprojectionError record;
            record.observation = o.normalized;
            record.weight = Eigen::Matrix2f::Identity() * 500.0f;
            record.blocks = {&scene.positions[3 * o.keyFrame], &scene.orientations[4 * o.keyFrame],
                             &scene.points[3 * o.point], cameraPosition, cameraOrientation};
            problem->addResidualBlock(record);
        }
        problem->finishProblem();
    }

    static test::SyntheticBundleAdjustmentOptions options() {
        test::SyntheticBundleAdjustmentOptions o;
        o.keyFrames = 4;
        o.points = 30;
        o.fixedKeyFrames = 0;
        o.outlierShare = 0.0;
        return o;
    }

    test::SyntheticBundleAdjustment scene;
    double cameraPosition[3] = {0, 0, 0}, cameraOrientation[4] = {0, 0, 0, 1};
    ProblemPointer problem;
};

TEST(AftProblemAdapter, MarginalizationEqualsTheDenseSchurComplementInListOrder) {
    MarginalizationScene m;
    const double damping = 1e-6;
    const DenseSystem expected = schurComplement(denseSystem(*m.problem, damping), 6);

    slam::DensePrior prior;
    ASSERT_TRUE(m.problem->marginalize({&m.scene.positions[0], &m.scene.orientations[0]}, damping, prior));
    EXPECT_EQ(slam::DensePrior::HESSIAN_FORM, prior.form);
    EXPECT_TRUE(prior.matrix.isApprox(expected.H, 1e-7)) << prior.matrix - expected.H;
    EXPECT_TRUE(prior.vector.isApprox(expected.b, 1e-7));
    Eigen::VectorXd point(7);
    point << m.scene.positions[0], m.scene.positions[1], m.scene.positions[2], m.scene.orientations[0],
        m.scene.orientations[1], m.scene.orientations[2], m.scene.orientations[3];
    EXPECT_EQ(point, prior.linearizationPoint);

    // Listed the other way round: the same prior, permuted.
    slam::DensePrior swapped;
    ASSERT_TRUE(m.problem->marginalize({&m.scene.orientations[0], &m.scene.positions[0]}, damping, swapped));
    Eigen::PermutationMatrix<6> swap;
    swap.indices() << 3, 4, 5, 0, 1, 2;
    EXPECT_TRUE(swapped.matrix.isApprox(swap.transpose() * prior.matrix * swap, 1e-12));
    EXPECT_TRUE(swapped.vector.isApprox(swap.transpose() * prior.vector, 1e-12));
    EXPECT_EQ(point.tail(4), swapped.linearizationPoint.head(4));

    // Blocks that are not the first laid out cannot be marginalised onto.
    EXPECT_TRUE(failsInternalCheck([&] { m.problem->marginalize({&m.scene.positions[9]}, damping, prior); }));
}

// The prior fed back into a problem of the kept blocks alone moves them as
// the whole problem would: marginalisation and the normal equations share
// one sign and one cost.
TEST(AftProblemAdapter, MarginalPriorFedBackGivesTheFullProblemsStep) {
    MarginalizationScene m;
    slam::DensePrior prior;
    ASSERT_TRUE(m.problem->marginalize({&m.scene.positions[0], &m.scene.orientations[0]}, 0.0, prior));
    const DenseSystem full = denseSystem(*m.problem, 0.0);
    const Eigen::VectorXd step = full.H.ldlt().solve(full.b).head(6);
    const Eigen::Vector3d startPosition(m.scene.positions[0], m.scene.positions[1], m.scene.positions[2]);
    const Eigen::Vector4d startOrientation(m.scene.orientations[0], m.scene.orientations[1], m.scene.orientations[2],
                                           m.scene.orientations[3]);

    // The prior's cost is relative to its linearisation point and falls
    // below 0 towards its minimum (-b^T H^-1 b / 2); a constant block
    // with a cost of its own keeps the total positive, as a negative total
    // means a failed evaluation.
    const double depth = prior.vector.dot(prior.matrix.ldlt().solve(prior.vector)) / 2.0;
    double far[3] = {std::sqrt(2.0 * (2.0 * depth + 1.0)), 0.0, 0.0};
    const double offset = far[0] * far[0] / 2.0;

    for (const bool single : {false, true}) {
        SCOPED_TRACE(single);
        double position[3] = {startPosition.x(), startPosition.y(), startPosition.z()};
        double orientation[4] = {startOrientation(0), startOrientation(1), startOrientation(2), startOrientation(3)};
        auto kept = createAdapter(single);
        kept->addPoseBlocks({position, orientation, false, false});
        kept->addPointBlock({far, true});
        kept->addResidualBlock(prior, {position, orientation});
        kept->addResidualBlock(vectorPrior(far, Eigen::Vector3d::Zero()));
        kept->finishProblem();
        // The prior's own cost at its linearisation point is 0.
        EXPECT_NEAR(offset, kept->evaluate(nullptr, nullptr, nullptr, nullptr), 1e-6 * offset);
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, kept->solve(10, 1e-9));
        EXPECT_NEAR(offset - depth, kept->evaluate(nullptr, nullptr, nullptr, nullptr), 1e-4 * offset)
            << "the prior's quadratic at its minimum";
        const Eigen::Vector3d moved = Eigen::Map<Eigen::Vector3d>(position) - startPosition;
        EXPECT_TRUE(moved.isApprox(step.head(3), single ? 1e-3 : 1e-4)) << moved.transpose() << " vs "
                                                                         << step.head(3).transpose();
        const Eigen::Vector3d turned = aft::quaternionErrorVector(Eigen::Map<Eigen::Vector4d>(orientation), startOrientation);
        EXPECT_TRUE(turned.isApprox(step.tail(3), single ? 1e-3 : 1e-4)) << turned.transpose() << " vs "
                                                                         << step.tail(3).transpose();
    }
}

TEST(AftProblemAdapter, MarginalizationRefusesEmptyProblemsAndHugeCoefficients) {
    double x[3] = {0, 0, 0};
    auto problem = createAdapter();
    problem->addPointBlock({x, true});
    problem->finishProblem();
    slam::DensePrior prior;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(problem->marginalize({}, 0.0, prior));
    EXPECT_EQ("Tervalo WARN: unexpected empty problem\n", testing::internal::GetCapturedStderr());

    double q[4] = {0, 0, 0, 1};
    problem->clear();
    problem->addPoseBlocks({x, q, false, false});
    aft::PosePrior heavy;
    heavy.position = Eigen::Vector3d(1, 1, 1);
    heavy.weight *= 1e11f;
    heavy.blocks = {x, q};
    problem->addResidualBlock(heavy);
    problem->finishProblem();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(problem->marginalize({x, q}, 0.0, prior));
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind(
                      "Tervalo WARN: marginalization failed numerically with large coefficients (", 0));
}

// The synthetic bundle adjustment shared with the Ceres adapter's tests:
// both precisions reach the minimum that Ceres Solver finds on it.
// Lazy relinearisation. The scene's reprojections take the two-row product
// path and the priors on a few points (pulling them off their start) the
// general one.
class LazyScene {
public:
    LazyScene() : scene(smallSceneWithOutliers()) {
        for (int p = 0; p < PRIORS; ++p) {
            means.emplace_back(scene.points[3 * p] + 0.05, scene.points[3 * p + 1] - 0.02, scene.points[3 * p + 2]);
        }
    }

    ProblemPointer build(float threshold, bool single) {
        odometry::Parameters parameters;
        parameters.slam.aftRelinearizationThreshold = threshold;
        parameters.slam.aftSolverSinglePrecision = single;
        ProblemPointer problem = aft::createProblemAdapter(parameters, 0, unitNoise());
        scene.fill(*problem);
        for (int p = 0; p < PRIORS; ++p) problem->addResidualBlock(vectorPrior(&scene.points[3 * p], means[p], 4.0f));
        return problem;
    }

    struct Run {
        std::vector<double> values;
        double cost = 0.0;
        slam::DensePrior prior;
    };

    // From the start values: the solve, its cost, and the marginal prior of
    // the first variable key frame at its result.
    Run solve(float threshold, bool single, int iterations) {
        scene.reset();
        ProblemPointer problem = build(threshold, single);
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, problem->solve(iterations, -1));
        Run run;
        for (const std::vector<double> *part : {&scene.positions, &scene.orientations, &scene.points}) {
            run.values.insert(run.values.end(), part->begin(), part->end());
        }
        run.cost = problem->evaluate(nullptr, nullptr, nullptr, nullptr);
        run.prior = marginalPrior(*problem);
        return run;
    }

    slam::DensePrior marginalPrior(slam::ProblemAdapter &problem) {
        const int first = scene.options().fixedKeyFrames;
        slam::DensePrior prior;
        EXPECT_TRUE(problem.marginalize({&scene.positions[3 * first], &scene.orientations[4 * first]}, 1e-6, prior));
        return prior;
    }

    static constexpr int PRIORS = 4;
    test::SyntheticBundleAdjustment scene;
    std::vector<Eigen::Vector3d> means;
};

double largestDifference(const std::vector<double> &a, const std::vector<double> &b) {
    double largest = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

// A threshold below every step relinearises every block in every pass: the
// incremental normal equations (each kept product taken out, the new one
// added) must give the plain iterations up to rounding. With a threshold
// that keeps most products the steps differ, but the gradient is exact, so
// the solve must get at least as low as the plain one; a marginalisation
// after it linearises afresh: the prior of a new problem at the same values.
TEST(AftProblemAdapter, LazyRelinearisationFollowsThePlainIterationsAndReachesTheMinimum) {
    LazyScene lazy;
    const LazyScene::Run plain = lazy.solve(0.0f, false, 4);
    const double minimum = lazy.solve(0.0f, false, 40).cost;

    const LazyScene::Run everyBlock = lazy.solve(1e-12f, false, 4);
    EXPECT_LT(largestDifference(plain.values, everyBlock.values), 1e-9);
    EXPECT_TRUE(everyBlock.prior.matrix.isApprox(plain.prior.matrix, 1e-9));

    for (const bool single : {false, true}) {
        SCOPED_TRACE(single);
        const LazyScene::Run kept = lazy.solve(1e-2f, single, 4);
        EXPECT_GT(largestDifference(plain.values, kept.values), 1e-6) << "no product was kept";
        // At least as low as the plain solve (a stale gradient would stop above it).
        EXPECT_LT(lazy.solve(1e-2f, single, 40).cost, minimum * (1.0 + 1e-6));
    }

    const LazyScene::Run kept = lazy.solve(1e-2f, false, 4);
    ProblemPointer fresh = lazy.build(0.0f, false);
    const slam::DensePrior expected = lazy.marginalPrior(*fresh);
    EXPECT_TRUE(kept.prior.matrix.isApprox(expected.matrix, 1e-12));
    EXPECT_TRUE(kept.prior.vector.isApprox(expected.vector, 1e-12));
}

// Fixed points seen from a fixed pose through a fast motion: only the time
// shift is free, and its column of the normal equations changes with it
// (the corrected point's depth moves by centimetres over the shift).
struct TimeShiftScene {
    TimeShiftScene() {
        motion.angularVelocity = Eigen::Vector3d(2.0, -3.0, 1.5);
        motion.linearVelocity = Eigen::Vector3d(0.5, 0.2, -0.6);
        for (int i = 0; i < 8; ++i) {
            points.emplace_back(0.3 * (i % 3) - 0.3, 0.25 * (i % 2) - 0.1, 1.0 + 0.3 * i);
        }
        // Seen at the true shift, without noise.
        shift = TRUE_SHIFT;
        for (Eigen::Vector3d &point : points) {
            aft::ReprojectionErrorWithTimeShift record = observation(point);
            double residual[2];
            const double *blocks[6] = {position.data(), orientation.data(), point.data(),
                                       cameraPosition.data(), cameraOrientation.data(), &shift};
            EXPECT_TRUE(aft::ReprojectionErrorWithTimeShift::evaluate<double>(record, blocks, residual, nullptr));
            observed.emplace_back(float(residual[0]), float(residual[1]));
        }
    }

    aft::ReprojectionErrorWithTimeShift observation(Eigen::Vector3d &point) {
        aft::ReprojectionErrorWithTimeShift record;
        record.observation = Eigen::Vector2f::Zero();
        record.motion = motion;
        record.blocks = {position.data(), orientation.data(), point.data(), cameraPosition.data(),
                         cameraOrientation.data(), &shift};
        return record;
    }

    // The shift after `iterations` from 0, with a prior of 1 ms sigma at 0.
    double solve(float threshold, int iterations) {
        odometry::Parameters parameters;
        parameters.slam.aftRelinearizationThreshold = threshold;
        ProblemPointer problem = aft::createProblemAdapter(parameters, 0, unitNoise());
        shift = 0.0;
        problem->addPoseBlocks({position.data(), orientation.data(), true, true});
        problem->addCameraBlocks({cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
        problem->addTimeShiftBlock({&shift, false});
        for (Eigen::Vector3d &point : points) problem->addPointBlock({point.data(), true});
        aft::TimeShiftPrior prior;
        prior.weight = 1e3;
        prior.blocks = {&shift};
        problem->addResidualBlock(prior);
        for (std::size_t i = 0; i < points.size(); ++i) {
            aft::ReprojectionErrorWithTimeShift record = observation(points[i]);
            record.observation = observed[i];
            // Normalised-plane errors at a pixel sigma for a 500-pixel focal length.
            record.weight *= 500.0f;
            problem->addResidualBlock(record);
        }
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, problem->solve(iterations, -1));
        return shift;
    }

    static constexpr double TRUE_SHIFT = 0.015;
    slam::RollingShutterData motion;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(0, 0, 0, 1);
    Eigen::Vector3d cameraPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d cameraOrientation = Eigen::Vector4d(0, 0, 0, 1);
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2f> observed;
    double shift = 0.0;
};

// A time shift's move is held to the threshold in seconds (a second of
// shift moves an observed point by about a metre). Below its last steps
// that matter, every pass relinearises the blocks that read it, and the
// lazy solve follows the plain one; above its whole 15 ms move, its
// products stay those of the start and the steps differ. (Held to its
// prior's millisecond sigma, 0.1 s would still relinearise; ignored, 1 us
// would keep the start's products.)
TEST(AftProblemAdapter, LazyRelinearisationHoldsATimeShiftToTheThresholdInSeconds) {
    TimeShiftScene scene;
    struct Case {
        float threshold;
        bool followsPlain;
    };
    const double plain = scene.solve(0.0f, 4);
    EXPECT_GT(std::abs(plain), 1e-2) << "the shift must move by milliseconds";
    for (const Case &c : {Case{1e-6f, true}, Case{0.1f, false}}) {
        SCOPED_TRACE(c.threshold);
        const double lazy = scene.solve(c.threshold, 4);
        if (c.followsPlain) {
            EXPECT_NEAR(lazy, plain, 1e-12);
        } else {
            EXPECT_GT(std::abs(lazy - plain), 1e-9);
        }
    }
}

TEST(AftProblemAdapter, SyntheticBundleAdjustmentConvergesToTheCeresMinimumInBothPrecisions) {
    test::SyntheticBundleAdjustment scene;
    odometry::Parameters parameters;
    auto reference = aft::createProblemAdapter(parameters, 0);
    scene.fill(*reference);
    const double startCost = reference->evaluate(nullptr, nullptr, nullptr, nullptr);
    const double startError = scene.keyFramePositionError();

    const test::CeresBundleAdjustmentResult ceres =
        test::solveWithCeres(scene, 100, parameters.slam.slamHuberThreshold);
    EXPECT_NEAR(startCost, ceres.initialCost, 1e-9 * startCost) << "one cost for both solvers";
    const double minimum = ceres.finalCost;
    EXPECT_LT(minimum, 0.1 * startCost);

    for (const bool single : {false, true}) {
        SCOPED_TRACE(single);
        scene.reset();
        parameters.slam.aftSolverSinglePrecision = single;
        auto problem = aft::createProblemAdapter(parameters, 0);
        scene.fill(*problem);
        EXPECT_EQ(slam::ProblemAdapter::SOLVE_IMPROVED, problem->solve(20, -1));
        // The cost of the result, evaluated in double precision.
        scene.fill(*reference);
        const double cost = reference->evaluate(nullptr, nullptr, nullptr, nullptr);
        EXPECT_NEAR(minimum, cost, 1e-6 * minimum);
        // Within about a noise deviation of the truth.
        EXPECT_LT(scene.keyFramePositionError(), 0.01);
        EXPECT_LT(scene.keyFramePositionError(), 0.2 * startError);
    }
}

} // namespace
