// The Ceres cost functions: the wrappers give exactly what the factor
// evaluators give, the variable-intrinsics terms have exact Jacobians, and
// points behind the camera or failed projections are handled as documented.

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "least_squares/factors/residual_blocks.hpp"
#include "slam/optimization/ceres_cost_functions.hpp"
#include "least_squares/problem/variable_intrinsics_records.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/factor_cases.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using slam::optimization::makeCostFunction;
using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

// Gives typed access to the untyped record of a factor case. The cast is unchecked, so Record has
// to be the type that belongs to the case's kind; wrapperOf keeps that pairing. The tests wrap
// such records as Ceres cost functions and send wrapper and direct evaluator through the same run
// helper, so both see identical inputs and buffers. The variable-intrinsics terms are instead
// compared with central differences and hand-computed values. The reference points into the case,
// which must outlive it.
template <class Record>
const Record &recordOf(const test::FactorCase &c) {
    return *static_cast<const Record *>(c.record.get());
}

// The wrapper of the case's kind; null for the kinds Ceres takes as normal priors.
std::unique_ptr<ceres::CostFunction> wrapperOf(const test::FactorCase &c) {
    switch (c.kind) {
    case 0: return makeCostFunction(recordOf<ResidualBlock::ReprojectionError>(c));
    case 1: return makeCostFunction(recordOf<ResidualBlock::ReprojectionErrorWithDepth>(c));
    case 4: return makeCostFunction(recordOf<ResidualBlock::PoseGraphConstraint>(c));
    case 5: return makeCostFunction(recordOf<ResidualBlock::RobustPoseGraphConstraint>(c));
    case 8: return makeCostFunction(recordOf<ResidualBlock::PosePrior>(c));
    case 9: return makeCostFunction(recordOf<ResidualBlock::AbsolutePositionPrior>(c));
    // This kind and the gauge constraint take their weights from the noise parameters. The pointer
    // refers into the case, so the case must stay alive while the wrapper is in use.
    case 10: return makeCostFunction(recordOf<ResidualBlock::ImuFactor>(c), &c.noise);
    case 11: return makeCostFunction(recordOf<ResidualBlock::NonLinearRecoveredImuFactor>(c));
    case 12: return makeCostFunction(recordOf<ResidualBlock::VioFactor>(c));
    case 14: return makeCostFunction(recordOf<ResidualBlock::GravityPrior>(c));
    case 16: return makeCostFunction(recordOf<ResidualBlock::GaugeFixConstraint>(c), &c.noise);
    // A null result makes the bit-for-bit test skip the case. The variable-intrinsics kinds, 2 and
    // 3, have tests of their own further down.
    default: return nullptr;
    }
}

// Everything one evaluation produced, with one Jacobian per parameter block, stored row by row as
// Ceres lays it out.
struct Evaluation {
    bool result = false;
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobians;
};

// requested: null for a null jacobians array, else one flag per block.
using Evaluator = std::function<bool(const double *const *, double *, double **)>;
Evaluation run(const Evaluator &evaluate, const std::vector<Eigen::VectorXd> &blocks, int residuals,
               const std::vector<bool> *requested) {
    Evaluation out;
    // The filler -7 marks entries the evaluator did not write. A result left unset therefore
    // differs from a computed one, and blocks that were not requested still compare equal between
    // two runs.
    out.residuals.assign(residuals, -7.0);
    std::vector<const double *> parameters;
    std::vector<double *> pointers;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        parameters.push_back(blocks[k].data());
        out.jacobians.emplace_back(residuals * blocks[k].size(), -7.0);
        // The stored pointer stays valid when the outer vector grows, because moving an inner
        // vector keeps its heap buffer.
        pointers.push_back(requested && (*requested)[k] ? out.jacobians.back().data() : nullptr);
    }
    // A null array and an array of null entries are distinct requests in Ceres: the first asks for
    // residuals only, the second skips individual blocks.
    out.result = evaluate(parameters.data(), out.residuals.data(), requested ? pointers.data() : nullptr);
    return out;
}

// The cost function is captured by reference and must outlive the evaluator. Passing a temporary
// works within a single full expression, which is how the tests below use it.
Evaluator ofCost(const ceres::CostFunction &cost) {
    return [&cost](const double *const *p, double *r, double **j) { return cost.Evaluate(p, r, j); };
}

// Stricter than operator==: 0.0 and -0.0 count as different, while NaNs with the same bits count
// as equal. The size test comes first so that memcmp cannot read past the shorter vector.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(CeresAdapterWrappers, EqualTheFactorEvaluatorsBitForBit) {
    std::mt19937 rng(3);
    int wrapped = 0;
    for (int draw = 0; draw < 2; ++draw) {
        for (const test::FactorCase &c : test::allFactorCases(rng)) {
            if (!c.record) continue;
            const std::unique_ptr<ceres::CostFunction> cost = wrapperOf(c);
            if (!cost) continue;
            SCOPED_TRACE(c.name);
            ++wrapped;
            ASSERT_EQ(cost->num_residuals(), c.residuals);
            ASSERT_EQ(cost->parameter_block_sizes().size(), c.blocks.size());
            const int n = c.blockCount();
            // Three request patterns: every block, no block, and only the last one. The last
            // catches code that assumes an earlier block's Jacobian is present whenever any is
            // requested.
            std::vector<std::vector<bool>> patterns{std::vector<bool>(n, true), std::vector<bool>(n, false)};
            patterns.push_back(std::vector<bool>(n, false));
            patterns.back()[n - 1] = true;
            for (const auto &pattern : patterns) {
                const Evaluation wrapper = run(ofCost(*cost), c.blocks, c.residuals, &pattern);
                const Evaluation direct = run(c.evaluateDouble, c.blocks, c.residuals, &pattern);
                EXPECT_TRUE(wrapper.result);
                EXPECT_TRUE(sameBits(wrapper.residuals, direct.residuals));
                for (int k = 0; k < n; ++k) EXPECT_TRUE(sameBits(wrapper.jacobians[k], direct.jacobians[k])) << k;
            }
            const Evaluation residualsOnly = run(ofCost(*cost), c.blocks, c.residuals, nullptr);
            const Evaluation direct = run(c.evaluateDouble, c.blocks, c.residuals, nullptr);
            EXPECT_TRUE(sameBits(residualsOnly.residuals, direct.residuals));
        }
    }
    // Eleven kinds have a wrapper and kind 0 occurs twice, giving 12 per draw. The count guards
    // against cases being skipped silently.
    EXPECT_EQ(wrapped, 2 * 12); // two rolling-shutter variants of kind 0
}

TEST(CeresAdapterWrappers, GaugeFixKnownAnswers) {
    slam::NoiseParameters noise;
    noise.gaugeFixWeight = 4.0f;
    const double theta = 0.3;
    ResidualBlock::GaugeFixConstraint record;
    const auto cost = makeCostFunction(record, &noise);
    Eigen::VectorXd q(4);
    q << 0.0, 0.0, std::sin(theta / 2.0), std::cos(theta / 2.0);
    const std::vector<bool> all{true};
    Evaluation e = run(ofCost(*cost), {q}, 1, &all);
    // A turn of 0.3 about z has the quaternion component z = sin(0.15) = 0.1494, so the residual
    // is 4 * 0.1494 = 0.598.
    EXPECT_NEAR(e.residuals[0], 4.0 * std::sin(theta / 2.0), 1e-12);
    // With the default reference the residual is linear in the quaternion, 4 * q_z, so the
    // Jacobian is constant and can be compared exactly.
    EXPECT_EQ(e.jacobians[0], (std::vector<double>{0.0, 0.0, 4.0, 0.0}));

    record.reference = Eigen::Vector4f(0.1f, -0.3f, 0.2f, 0.9f).normalized();
    const auto turned = makeCostFunction(record, &noise);
    // An orientation equal to the reference gives zero, so the residual measures the turn relative
    // to the reference and not the absolute heading.
    e = run(ofCost(*turned), {Eigen::VectorXd(record.reference.cast<double>())}, 1, &all);
    EXPECT_NEAR(e.residuals[0], 0.0, 1e-12);
}

// --- Variable-intrinsics terms.

// u = (t0 n_x + t2, t1 n_y + t3); fails when `fail` is set.
struct Pinhole {
    // Read at each call through the captured this pointer, so the Pinhole object must outlive
    // every function obtained from it.
    bool fail = false;
    slam::ProblemAdapter::ProjectionFunction function() const {
        return [this](const Eigen::Vector2d &n, const double *theta, Eigen::Vector2d &u, Eigen::Matrix2d *byN,
                      double *byTheta) {
            static const double own[4] = {400.0, 380.0, 300.0, 200.0};
            // A null theta selects the model's own intrinsics, which is the case for terms without
            // an intrinsics block.
            const double *t = theta ? theta : own;
            u = Eigen::Vector2d(t[0] * n.x() + t[2], t[1] * n.y() + t[3]);
            if (byN) *byN = Eigen::Vector2d(t[0], t[1]).asDiagonal();
            if (byTheta) {
                // The comma list is written row by row, but the mapped matrix is column-major, so
                // memory holds n_x, 0, 0, n_y, 1, 0, 0, 1. Ceres Jacobians are row-major, so the
                // two layouts must not be mixed up.
                Eigen::Map<Eigen::Matrix<double, 2, 4>>(byTheta) << n.x(), 0.0, 1.0, 0.0, 0.0, n.y(), 0.0, 1.0;
            }
            return !fail;
        };
    }
};

// A key frame, a camera and a point 3 m in front of it.
struct Scene {
    Eigen::VectorXd position{3}, orientation{4}, point{3}, cameraTranslation{3}, cameraRotation{4},
        intrinsics{4};
    slam::RollingShutterData motion;

    explicit Scene(std::mt19937 &rng) {
        position = Eigen::Vector3d(0.3, -0.2, 1.1);
        orientation = test::randomUnitQuaternion(rng);
        cameraTranslation = Eigen::Vector3d(0.02, -0.01, 0.03);
        cameraRotation = test::randomUnitQuaternion(rng);
        intrinsics = Eigen::Vector4d(410.0, 395.0, 318.0, 243.0);
        const Eigen::Vector3d c(0.4, -0.3, 3.0);
        // Works backwards from the wanted camera coordinates c. The camera transform takes body to
        // camera, c = R * body + t, so it is inverted here before the key-frame pose carries the
        // point into the world.
        const Eigen::Vector3d body = test::rotationOf(cameraRotation).transpose() * (c - cameraTranslation);
        point = position + test::rotationOf(orientation) * body;
        motion.angularVelocity = Eigen::Vector3d(0.3, -0.5, 0.2);
        motion.linearVelocity = Eigen::Vector3d(0.4, 0.1, -0.3);
        motion.timePerRow = 3e-5f;
    }

    util::SE3 camera() const {
        // Eigen reads a four-vector as x, y, z, w, the order the orientation blocks use as well.
        return util::SE3::fromTranslationRotation(Eigen::Vector3d(cameraTranslation),
                                                  Eigen::Quaterniond(Eigen::Vector4d(cameraRotation)));
    }
};

// Every block's analytic Jacobian against central differences; orientations
// along their tangent.
void expectExactJacobians(const ceres::CostFunction &cost, const std::vector<Eigen::VectorXd> &blocks) {
    const int r = cost.num_residuals();
    const std::vector<bool> all(blocks.size(), true);
    const Evaluation analytic = run(ofCost(cost), blocks, r, &all);
    ASSERT_TRUE(analytic.result);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE("block " + std::to_string(k));
        // Re-evaluates the residuals with block k replaced and all others unchanged. The values
        // are copied out because the evaluation holding them ends with the call.
        const auto residualsAt = [&](const Eigen::VectorXd &value) {
            std::vector<Eigen::VectorXd> moved = blocks;
            moved[k] = value;
            const Evaluation e = run(ofCost(cost), moved, r, nullptr);
            return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(e.residuals.data(), r));
        };
        // Ceres writes Jacobians row by row, whereas Eigen defaults to columns, so the storage
        // order has to be named here.
        Eigen::MatrixXd jacobian = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            analytic.jacobians[k].data(), r, blocks[k].size());
        Eigen::MatrixXd numeric;
        // The key-frame orientation, and the camera's in the six-block kind.
        const bool orientation = k == 1 || (blocks.size() == 6 && k == 4);
        // A new block layout with an orientation elsewhere needs this condition extended; a plain
        // difference would leave the unit sphere and disagree with the analytic result.
        if (orientation) {
            const auto plus = [](const Eigen::VectorXd &q, const Eigen::VectorXd &delta) {
                return Eigen::VectorXd(aft::quaternionBoxPlus(q, delta));
            };
            numeric = test::numericalJacobian(residualsAt, blocks[k], test::DEFAULT_STEP, plus, 3);
            // The analytic Jacobian has four columns, one per quaternion component. Multiplying by
            // the 4x3 plus Jacobian reduces it to the three tangent directions that the numeric
            // one was taken along.
            jacobian = jacobian * aft::quaternionPlusJacobian(blocks[k]);
        } else {
            numeric = test::numericalJacobian(residualsAt, blocks[k]);
        }
        EXPECT_JACOBIAN_NEAR(jacobian, numeric, test::tolerance::JACOBIAN_DOUBLE);
    }
}

TEST(CeresAdapterVariableIntrinsics, ReprojectionWithVariableCameraHasExactJacobians) {
    std::mt19937 rng(5);
    const Scene s(rng);
    const Pinhole pinhole;
    const slam::ProblemAdapter::ProjectionFunction projection = pinhole.function();
    ResidualBlock::ReprojectionErrorWithVariableIntrinsics record;
    record.observation = Eigen::Vector2f(470.0f, 165.0f);
    record.weight << 0.5f, 0.1f, -0.05f, 0.4f;
    record.intrinsicsCount = 4;
    record.projection = &projection;
    const auto cost = makeCostFunction(record);
    // Position, orientation, point, camera translation, camera rotation and intrinsics, in that
    // order. The camera pose is a variable of this term, so the record itself needs none.
    ASSERT_EQ(cost->parameter_block_sizes(), (std::vector<int32_t>{3, 4, 3, 3, 4, 4}));
    const std::vector<Eigen::VectorXd> blocks{s.position,          s.orientation,    s.point,
                                              s.cameraTranslation, s.cameraRotation, s.intrinsics};
    expectExactJacobians(*cost, blocks);

    // The intrinsics Jacobian is M_w [n_x, 0, 1, 0; 0, n_y, 0, 1] at c = (0.4, -0.3, 3).
    const std::vector<bool> all(6, true);
    const Evaluation e = run(ofCost(*cost), blocks, 2, &all);
    Eigen::Matrix<double, 2, 4> byTheta;
    byTheta << 0.4 / 3.0, 0.0, 1.0, 0.0, 0.0, -0.1, 0.0, 1.0;
    const Eigen::Matrix<double, 2, 4> expected = record.weight.cast<double>() * byTheta;
    // Row-major indexing: i = 1 is row 0, column 1. With n = (0.1333, -0.1) the first row is
    // 0.0667, -0.01, 0.5, 0.1, and the off-diagonal weight 0.1 is what mixes in n_y.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(e.jacobians[5][i], expected(i / 4, i % 4), 1e-9) << i;
}

TEST(CeresAdapterVariableIntrinsics, DepthTermResidualsAndJacobians) {
    std::mt19937 rng(9);
    const Scene s(rng);
    const Pinhole pinhole;
    const slam::ProblemAdapter::ProjectionFunction projection = pinhole.function();
    ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics record;
    record.camera = s.camera();
    // The inverse of the z coordinate 3, not of the distance to the point, which is about 3.04.
    record.inverseDepth = float(1.0 / 3.0);
    record.observation = Eigen::Vector2f(float(0.4 / 3.0), -0.1f);
    record.weight = Eigen::Vector3f(2.0f, 3.0f, 5.0f).asDiagonal();

    // No projection: the normalised plane; a matching observation gives 0.
    const auto plain = makeCostFunction(record);
    // The camera pose comes from the record and is constant in this term, so no camera blocks
    // appear.
    ASSERT_EQ(plain->parameter_block_sizes(), (std::vector<int32_t>{3, 4, 3}));
    const std::vector<Eigen::VectorXd> three{s.position, s.orientation, s.point};
    Evaluation e = run(ofCost(*plain), three, 3, nullptr);
    for (double r : e.residuals) EXPECT_NEAR(r, 0.0, 1e-7);
    record.observation += Eigen::Vector2f(0.01f, -0.02f);
    record.inverseDepth -= 0.05f;
    e = run(ofCost(*makeCostFunction(record)), three, 3, nullptr);
    // The residual is weight times predicted minus observed, so raising the observation by 0.01
    // gives -0.02.
    EXPECT_NEAR(e.residuals[0], 2.0 * -0.01, 1e-7);
    EXPECT_NEAR(e.residuals[1], 3.0 * 0.02, 1e-7);
    // The predicted inverse depth now exceeds the recorded one by 0.05, and the third weight of 5
    // makes that 0.25.
    EXPECT_NEAR(e.residuals[2], 5.0 * 0.05, 1e-6);

    // With rolling shutter and a general weight the Jacobians stay exact,
    // with the model's own intrinsics and with variable ones.
    record.timeOffset = 0.02f;
    record.motion = &s.motion;
    // Off-diagonal and asymmetric entries reveal a transposed or diagonal-only use of the weight.
    record.weight << 2.0f, 0.2f, 0.1f, -0.3f, 3.0f, 0.2f, 0.1f, 0.0f, 5.0f;
    record.projection = &projection;
    // With a projection set, the observation is in pixels and no longer on the normalised plane.
    record.observation = Eigen::Vector2f(450.0f, 150.0f);
    expectExactJacobians(*makeCostFunction(record), three);
    // A non-zero count adds the intrinsics as a fourth block, and their values replace the model's
    // own.
    record.intrinsicsCount = 4;
    const auto variable = makeCostFunction(record);
    ASSERT_EQ(variable->parameter_block_sizes(), (std::vector<int32_t>{3, 4, 3, 4}));
    expectExactJacobians(*variable, {s.position, s.orientation, s.point, s.intrinsics});
}

TEST(CeresAdapterVariableIntrinsics, FailuresAndBadCounts) {
    std::mt19937 rng(13);
    const Scene s(rng);
    Pinhole pinhole;
    // From here on every call of the projection reports failure, which the terms must pass on as a
    // false result.
    pinhole.fail = true;
    const slam::ProblemAdapter::ProjectionFunction projection = pinhole.function();

    ResidualBlock::ReprojectionErrorWithVariableIntrinsics kind2;
    kind2.intrinsicsCount = 4;
    kind2.projection = &projection;
    const std::vector<Eigen::VectorXd> six{s.position,          s.orientation,    s.point,
                                           s.cameraTranslation, s.cameraRotation, s.intrinsics};
    EXPECT_FALSE(run(ofCost(*makeCostFunction(kind2)), six, 2, nullptr).result);

    ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics kind3;
    kind3.camera = s.camera();
    kind3.projection = &projection;
    EXPECT_FALSE(run(ofCost(*makeCostFunction(kind3)), {s.position, s.orientation, s.point}, 3, nullptr).result);

    // A point behind the camera is an outlier, not a failed evaluation.
    std::vector<Eigen::VectorXd> behind = six;
    // Mirrors the point through the key frame's position. In the camera it moves to 2t - c, whose
    // z is 0.06 - 3 = -2.94.
    behind[2] = s.position - (s.point - s.position);
    const std::vector<bool> all(6, true);
    const Evaluation e = run(ofCost(*makeCostFunction(kind2)), behind, 2, &all);
    // The projection still fails at this point, so success here shows that the sign of the depth
    // is tested before the projection is called.
    EXPECT_TRUE(e.result);
    EXPECT_EQ(e.residuals, (std::vector<double>{slam::optimization::BEHIND_CAMERA_RESIDUAL, 0.0}));
    // Zero Jacobians keep the constant penalty from pulling on any block during the solve.
    for (const auto &j : e.jacobians) EXPECT_EQ(j, std::vector<double>(j.size(), 0.0));
    ResidualBlock::ReprojectionError kind0;
    // Kind 0 takes the same blocks except the intrinsics, hence the list without its last entry.
    const Evaluation e0 = run(ofCost(*makeCostFunction(kind0)), {behind.begin(), behind.end() - 1}, 2, nullptr);
    EXPECT_TRUE(e0.result);
    EXPECT_EQ(e0.residuals[0], slam::optimization::BEHIND_CAMERA_RESIDUAL);

    // The four-parameter model is the one exercised above; a count of 5 is refused.
    kind2.intrinsicsCount = 5;
    kind3.intrinsicsCount = 5;
    // The exception comes from creating the term and not from evaluating it, so a bad count
    // surfaces before any solve starts.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { makeCostFunction(kind2); }),
              "Tervalo error: unsupported number of intrinsics 5");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { makeCostFunction(kind3); }),
              "Tervalo error: unsupported number of intrinsics 5");
}

} // namespace
