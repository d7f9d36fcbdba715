/*
 * Compares three forms of one preintegrated inertial factor: linear, relative and recovered. All
 * are evaluated through a static evaluate() over the same six parameter blocks, so blocksOf()
 * prepares the states and the residual() template serves every form. The tests begin at the
 * linearisation states, where the residuals vanish, and then apply common motions, small random
 * perturbations and a prescribed offset to see which properties survive the conversions. Jacobians
 * are checked against finite differences, and the last test covers two small geometry helpers.
 */
#include <array>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/imu_factor_recovery.hpp"
#include "tests/aft/backend/imu_window.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using aft::ImuFactorRecovery;
using aft::LinearImuFactor;
using aft::NonLinearRecoveredImuFactor;
using aft::RelativeImuFactor;
using test::ImuState;
using Vector15 = Eigen::Matrix<double, 15, 1>;

// Parameter blocks (position, quaternion, velocity-and-biases of both states).
std::vector<Eigen::VectorXd> blocksOf(const ImuState &a, const ImuState &b) {
    // Block sizes are 3, 4 and 9 for each state, with quaternions in Eigen's x, y, z, w order. The
    // vectors are copies, so they can be varied without touching the states.
    return {a.pose.translation(), a.pose.rotation().coeffs(), a.velocityBias,
            b.pose.translation(), b.pose.rotation().coeffs(), b.velocityBias};
}

template <class Factor>
Eigen::VectorXd residual(const Factor &factor, const std::vector<Eigen::VectorXd> &blocks) {
    const double *parameters[6];
    for (int i = 0; i < 6; ++i) parameters[i] = blocks[i].data();
    Vector15 r;
    Factor::evaluate(factor, parameters, r.data(), nullptr);
    return r;
}

template <class Factor>
std::vector<Eigen::MatrixXd> jacobians(const Factor &factor, const std::vector<Eigen::VectorXd> &blocks) {
    const double *parameters[6];
    // evaluate writes raw row-major arrays of 15 rows by block size, so a quaternion block has
    // four columns. The return statement converts them to Eigen's default column-major matrices.
    std::vector<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> rowMajor;
    double *outputs[6];
    for (int i = 0; i < 6; ++i) {
        parameters[i] = blocks[i].data();
        rowMajor.emplace_back(15, blocks[i].size());
    }
    // The output pointers are taken in a second loop, once rowMajor is complete, because
    // emplace_back can relocate its elements and leave earlier pointers dangling.
    for (int i = 0; i < 6; ++i) outputs[i] = rowMajor[i].data();
    Vector15 r;
    Factor::evaluate(factor, parameters, r.data(), outputs);
    return {rowMajor.begin(), rowMajor.end()};
}

// Moves both states together: rotation about the world vertical, then a shift.
ImuState moved(const ImuState &s, double yaw, const Eigen::Vector3d &shift) {
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    ImuState out = s;
    out.pose = util::SE3::fromTranslationRotation(turn * s.pose.translation() + shift, turn * s.pose.rotation());
    // Velocity turns with the world but is unaffected by the shift. The biases in the remaining
    // six entries are left as they are, since they belong to the sensor's own frame.
    out.velocityBias.head<3>() = turn * s.velocityBias.head<3>();
    return out;
}

ImuState perturbed(const ImuState &s, double scale, int seed) {
    // Eigen's Random draws from std::rand, so seeding here makes the perturbation repeatable;
    // callers pass different seeds so that the two states do not move alike.
    std::srand(seed);
    ImuState out = s;
    out.pose.translation() += scale * Eigen::Vector3d::Random();
    // The rotation angle is exactly scale radians about a random axis, whereas each position
    // component moves by at most scale.
    out.pose.rotation() = s.pose.rotation() * Eigen::Quaterniond(Eigen::AngleAxisd(
                                                  scale, Eigen::Vector3d::Random().normalized()));
    out.velocityBias += scale * aft::ImuPreIntegrator::VelocityBias::Random();
    return out;
}

struct Factors {
    test::ImuWindow window;
    LinearImuFactor linear;
    RelativeImuFactor relative;
    NonLinearRecoveredImuFactor recovered;
    Factors() {
        // EXPECT is used because ASSERT macros return from the function and do not compile in a
        // constructor. A failed conversion is therefore reported, but the test body still runs.
        EXPECT_TRUE(window.integrator->linearImuFactor(linear));
        EXPECT_TRUE(window.integrator->relativeImuFactor(relative));
        EXPECT_TRUE(window.integrator->recoveredImuFactor(recovered));
    }
};

TEST(AftImuFactorRecovery, EveryFormIsZeroAtTheLinearisationStates) {
    const Factors f;
    const auto blocks = blocksOf(f.window.start, f.window.end);
    EXPECT_LT(residual(f.linear, blocks).norm(), 1e-6);
    EXPECT_LT(residual(f.relative, blocks).norm(), 1e-6);
    EXPECT_LT(residual(f.recovered, blocks).norm(), 1e-6);
    // The factor is informative: a displaced end state gives a large residual.
    ImuState far = f.window.end;
    far.pose.translation().x() += 0.05;
    EXPECT_GT(residual(f.recovered, blocksOf(f.window.start, far)).norm(), 1.0);
}

TEST(AftImuFactorRecovery, RecoveredResidualIgnoresCommonTranslationAndYaw) {
    const Factors f;
    const ImuState a = perturbed(f.window.start, 0.02, 3);
    const ImuState b = perturbed(f.window.end, 0.02, 4);
    const Eigen::VectorXd before = residual(f.recovered, blocksOf(a, b));
    // Without a clearly non-zero starting residual, the invariance checks below could pass by
    // comparing zero with zero.
    ASSERT_GT(before.norm(), 1e-3);
    const struct {
        double yaw;
        Eigen::Vector3d shift;
    } cases[] = {{0.0, {10.0, -4.0, 2.0}}, {1.3, {0.0, 0.0, 0.0}}, {-2.5, {100.0, 50.0, -3.0}}};
    for (const auto &c : cases) {
        const Eigen::VectorXd after = residual(f.recovered, blocksOf(moved(a, c.yaw, c.shift), moved(b, c.yaw, c.shift)));
        EXPECT_LT((after - before).norm(), 1e-7 * (1.0 + before.norm())) << "yaw " << c.yaw;
    }
    // A common tilt is not a symmetry of the inertial factor.
    ImuState ta = a, tb = b;
    // Turning both orientations about x changes the direction of gravity seen from each body, so
    // the residual has to change, unlike for a turn about the vertical.
    const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()));
    ta.pose.rotation() = tilt * a.pose.rotation();
    tb.pose.rotation() = tilt * b.pose.rotation();
    EXPECT_GT((residual(f.recovered, blocksOf(ta, tb)) - before).norm(), 1e-2);
}

TEST(AftImuFactorRecovery, RecoveredFactorAgreesWithTheLinearFactorToFirstOrder) {
    // The recovery only changes coordinates: near the linearisation point the
    // three forms give the same residual up to second-order terms.
    const Factors f;
    for (const double scale : {1e-3, 1e-4}) {
        const auto blocks = blocksOf(perturbed(f.window.start, scale, 7), perturbed(f.window.end, scale, 8));
        const Eigen::VectorXd linear = residual(f.linear, blocks);
        // Guards the relative comparison below: at scale 1e-3 the residual must exceed 0.1.
        // Second-order differences shrink a hundredfold when the scale drops tenfold, while the
        // residual itself shrinks only tenfold, so the 1e-2 bound becomes easier to meet at 1e-4.
        ASSERT_GT(linear.norm(), 100.0 * scale);
        EXPECT_LT((residual(f.relative, blocks) - linear).norm(), 1e-2 * linear.norm()) << scale;
        EXPECT_LT((residual(f.recovered, blocks) - linear).norm(), 1e-2 * linear.norm()) << scale;
    }
}

TEST(AftImuFactorRecovery, ToRecoveredEqualsBothStagesAndHonoursTheOffset) {
    const Factors f;
    ImuState s0 = f.window.start, s1 = f.window.end;
    Vector15 offset;
    // Fifteen evenly spaced values, 1/7 apart, are all different, so swapped or reordered entries
    // would show up.
    offset.setLinSpaced(-1.0, 1.0);
    // The input holds addresses of s0, s1, offset and the factor, so these must stay alive and
    // unchanged until both conversion routes have run.
    const ImuFactorRecovery::Input<LinearImuFactor> input{
        &f.linear, &s0.pose, &s1.pose, s0.velocityBias.data(), s1.velocityBias.data(), f.window.integrator->deltaTime(),
        offset.data()};
    NonLinearRecoveredImuFactor direct, staged;
    ImuFactorRecovery::toRecovered(input, direct);
    RelativeImuFactor relative;
    ImuFactorRecovery::toRelative(input, relative);
    // The second stage gets the same states and the same offset again. The comparisons below
    // require the offset to count once all the same, and the residual at these states to equal it
    // instead of zero.
    const ImuFactorRecovery::Input<RelativeImuFactor> second{&relative, input.pose0, input.pose1, input.velocityBias0,
                                                             input.velocityBias1, input.deltaTime, input.offset};
    ImuFactorRecovery::fromRelative(second, staged);
    EXPECT_TRUE(direct.coefficients.isApprox(staged.coefficients, 1e-12));
    EXPECT_TRUE(direct.offset.isApprox(staged.offset, 1e-12));
    EXPECT_EQ(direct.dt, staged.dt);
    EXPECT_LT((residual(direct, blocksOf(s0, s1)) - offset).norm(), 1e-8);
}

TEST(AftImuFactorRecovery, LinearAndRelativeJacobiansMatchFiniteDifferences) {
    const Factors f;
    // A perturbation of 0.05 takes the states away from the linearisation point, where Jacobian
    // terms that scale with the error would vanish and go unchecked.
    const auto blocks = blocksOf(perturbed(f.window.start, 0.05, 1), perturbed(f.window.end, 0.05, 2));
    const std::vector<std::string> names{"p0", "q0", "vb0", "p1", "q1", "vb1"};
    EXPECT_BLOCK_JACOBIANS_NEAR([&](const auto &b) { return residual(f.linear, b); }, blocks,
                                jacobians(f.linear, blocks), test::tolerance::JACOBIAN_LOOSE, names);
    EXPECT_BLOCK_JACOBIANS_NEAR([&](const auto &b) { return residual(f.relative, b); }, blocks,
                                jacobians(f.relative, blocks), test::tolerance::JACOBIAN_LOOSE, names);
}

TEST(AftImuFactorRecovery, PerpendicularBasis) {
    Eigen::Vector3d b1, b2;
    // For the straight-down direction the exact vectors are fixed, and with them the handedness:
    // b1 x b2 = (0, 0, -1), the input itself. The checks on the general direction below cover unit
    // length and orthogonality, which a basis of either handedness would satisfy.
    aft::perpendicularBasis(Eigen::Vector3d(0.0, 0.0, -1.0), b1, b2);
    EXPECT_TRUE(b1.isApprox(Eigen::Vector3d(0.0, -1.0, 0.0)));
    EXPECT_TRUE(b2.isApprox(Eigen::Vector3d(-1.0, 0.0, 0.0)));
    const Eigen::Vector3d u = Eigen::Vector3d(0.3, -0.8, 0.2).normalized();
    aft::perpendicularBasis(u, b1, b2);
    EXPECT_NEAR(b1.norm(), 1.0, 1e-12);
    EXPECT_NEAR(b2.norm(), 1.0, 1e-12);
    EXPECT_NEAR(b1.dot(u), 0.0, 1e-12);
    EXPECT_NEAR(b2.dot(u), 0.0, 1e-12);
    EXPECT_NEAR(b1.dot(b2), 0.0, 1e-12);
    // R(q)^T a, written out.
    const util::SE3 pose = test::tiltedStartState().pose;
    const Eigen::Vector3d a(0.1, 2.0, -3.0);
    EXPECT_TRUE(aft::rotateIntoPoseFrame(pose, a).isApprox(pose.rotationMatrix().transpose() * a, 1e-12));
}

} // namespace
