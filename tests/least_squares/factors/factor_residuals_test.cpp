// Residual figures of the factor kinds at states where the answer is known:
// consistent measurements give zero, the rolling-shutter switch, the depth
// floor, the robust weight of links, the structure of the linearised
// factors, and the priors' figures.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "least_squares/factors/residual_blocks.hpp"
#include "tests/support/factor_cases.hpp"

namespace {

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;
constexpr double PI = 3.14159265358979323846;

Eigen::Vector4d aboutAxis(const Eigen::Vector3d &axis, double angle) {
    const Eigen::Vector3d v = std::sin(angle / 2.0) * axis.normalized();
    return Eigen::Vector4d(v.x(), v.y(), v.z(), std::cos(angle / 2.0));
}

// Residuals (and, when `jacobians` holds buffers, Jacobians) in double.
template <int R, class Record, class... Blocks>
Eigen::Matrix<double, R, 1> residuals(const Record &record, double **jacobians, const Blocks &...blocks) {
    const double *parameters[] = {blocks.data()...};
    Eigen::Matrix<double, R, 1> r;
    Record::evaluate(record, parameters, r.data(), jacobians);
    return r;
}

TEST(FactorResiduals, ReprojectionCorrectionOnlyWithMotionAndOffset) {
    std::mt19937 rng(31);
    ResidualBlock::ReprojectionError record;
    const Eigen::Vector3d p(1, 2, 3), point(1.2, 2.1, 6.0), tc(0.05, 0, 0);
    const Eigen::Vector4d q = test::turned(Eigen::Vector4d(0, 0, 0, 1), 0.1, rng), qc(0, 0, 0, 1);
    const auto plain = residuals<2>(record, nullptr, p, q, point, tc, qc);

    slam::RollingShutterData motion;
    motion.angularVelocity = Eigen::Vector3d(0.5, 0.1, -0.2);
    motion.linearVelocity = Eigen::Vector3d(1.0, 0.0, 0.0);
    record.motion = &motion;
    EXPECT_EQ(plain, (residuals<2>(record, nullptr, p, q, point, tc, qc))) << "zero offset";
    record.motion = nullptr;
    record.timeOffset = 0.01f;
    EXPECT_EQ(plain, (residuals<2>(record, nullptr, p, q, point, tc, qc))) << "no motion record";
    record.motion = &motion;
    EXPECT_NE(plain, (residuals<2>(record, nullptr, p, q, point, tc, qc)));

    // The exact projection as observation with the identity weight: zero.
    ResidualBlock::ReprojectionError exact;
    const Eigen::Vector3d c = test::rotationOf(q).transpose() * (point - p) + tc;
    exact.observation = Eigen::Vector2f(float(c.x() / c.z()), float(c.y() / c.z()));
    EXPECT_LT((residuals<2>(exact, nullptr, p, q, point, tc, qc)).norm(), 1e-7);
}

// The shift kinds move the observation as kinds 0 and 1 would with the shift
// added to the offset; without motion the shift changes nothing.
TEST(FactorResiduals, TimeShiftKindsAddTheShiftToTheOffset) {
    std::mt19937 rng(37);
    const Eigen::Vector3d p(1, 2, 3), point(1.2, 2.1, 6.0), tc(0.05, 0, 0);
    const Eigen::Vector4d q = test::turned(Eigen::Vector4d(0, 0, 0, 1), 0.1, rng), qc(0, 0, 0, 1);
    const Eigen::Matrix<double, 1, 1> shift(0.0065);
    slam::RollingShutterData motion;
    motion.angularVelocity = Eigen::Vector3d(0.5, 0.1, -0.2);
    motion.linearVelocity = Eigen::Vector3d(1.0, 0.0, 0.3);

    ResidualBlock::ReprojectionError kind0;
    kind0.observation = Eigen::Vector2f(0.1f, -0.05f);
    kind0.timeOffset = 0.002f + float(shift(0));
    kind0.motion = &motion;
    ResidualBlock::ReprojectionErrorWithTimeShift kind18;
    kind18.observation = kind0.observation;
    kind18.timeOffset = 0.002f;
    kind18.motion = motion;
    EXPECT_LT((residuals<2>(kind18, nullptr, p, q, point, tc, qc, shift) -
               residuals<2>(kind0, nullptr, p, q, point, tc, qc))
                  .norm(),
              1e-6);
    kind18.motion = slam::RollingShutterData();
    kind0.motion = nullptr;
    EXPECT_EQ((residuals<2>(kind0, nullptr, p, q, point, tc, qc)),
              (residuals<2>(kind18, nullptr, p, q, point, tc, qc, shift)));

    // Kind 19 against kind 1 at the moved point: a point moved by the
    // camera's motion over tau, seen without motion, gives the same residual.
    ResidualBlock::ReprojectionErrorWithDepth kind1;
    kind1.inverseDepth = 0.2f;
    ResidualBlock::ReprojectionErrorWithDepthAndTimeShift kind19;
    kind19.inverseDepth = kind1.inverseDepth;
    kind19.timeOffset = 0.002f;
    kind19.motion = motion;
    const double tau = 0.002 + shift(0);
    const Eigen::Vector3d c = test::rotationOf(q).transpose() * (point - p);
    const Eigen::Vector3d moved = c + tau * (motion.angularVelocity.cross(c) + motion.linearVelocity);
    const Eigen::Vector3d movedPoint = p + test::rotationOf(q) * moved;
    EXPECT_LT((residuals<3>(kind19, nullptr, p, q, point, shift) - residuals<3>(kind1, nullptr, p, q, movedPoint)).norm(),
              1e-6);
}

// A static point's camera coordinates change at -w x c - v in every camera
// of the rig once the motion is carried over.
TEST(FactorResiduals, MotionInAnotherCameraIsTheSameRigMotion) {
    std::mt19937 rng(41);
    const Eigen::Vector3d omega(0.3, -0.8, 0.5), velocity(0.4, 0.1, -0.7);
    const auto pose = [&](const Eigen::Vector3d &t) {
        const Eigen::Vector4d r = test::randomUnitQuaternion(rng);
        return util::SE3::fromTranslationRotation(t, Eigen::Quaterniond(r.w(), r.x(), r.y(), r.z()));
    };
    const util::SE3 from = pose(Eigen::Vector3d(0.05, -0.02, 0.01)), to = pose(Eigen::Vector3d(-0.1, 0.03, 0.02));
    // The body's motion in the first camera's coordinates.
    slam::RollingShutterData first;
    first.angularVelocity = from.rotation() * omega;
    first.linearVelocity = from.rotation() * velocity - first.angularVelocity.cross(from.translation());
    const slam::RollingShutterData second = aft::motionInCamera(first, from, to);
    for (const Eigen::Vector3d &b : {Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-2, 0.5, 4)}) {
        const Eigen::Vector3d bodyRate = -omega.cross(b) - velocity;
        const Eigen::Vector3d c = to.rotation() * b + to.translation();
        const Eigen::Vector3d expected = to.rotation() * bodyRate;
        EXPECT_LT((expected - (-second.angularVelocity.cross(c) - second.linearVelocity)).norm(), 1e-12);
    }
}

TEST(FactorResiduals, ReprojectionWithDepthAlongTheRayAndAtTheFloor) {
    ResidualBlock::ReprojectionErrorWithDepth record;
    const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    const Eigen::Vector4d identity(0, 0, 0, 1);
    // On the optical axis at the measured depth: zero.
    record.inverseDepth = 0.25f;
    EXPECT_LT((residuals<3>(record, nullptr, origin, identity, Eigen::Vector3d(0, 0, 4))).norm(), 1e-12);

    // Along the point's own ray only the inverse-depth error changes.
    const Eigen::Vector3d ray(0.3, -0.2, 2.0);
    const auto near = residuals<3>(record, nullptr, origin, identity, ray);
    const auto far = residuals<3>(record, nullptr, origin, identity, Eigen::Vector3d(2.5 * ray));
    EXPECT_NEAR(near(0), far(0), 1e-15);
    EXPECT_NEAR(near(1), far(1), 1e-15);
    EXPECT_NEAR(1.0 / 5.0 - 0.25, far(2), 1e-15);

    // Behind the camera and at zero depth the floor 0.001 (as a float) holds
    // the residual; the Jacobians stay finite.
    const double floor = 0.001f;
    for (const double depth : {-3.0, 0.0}) {
        double jp[9], jq[12], jx[9];
        double *jacobians[] = {jp, jq, jx};
        const auto r = residuals<3>(record, jacobians, origin, identity, Eigen::Vector3d(0.5, 0.25, depth));
        EXPECT_DOUBLE_EQ(0.5 / floor, r(0));
        EXPECT_DOUBLE_EQ(0.25 / floor, r(1));
        EXPECT_DOUBLE_EQ(1.0 / floor - 0.25, r(2));
        for (double v : jp) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(FactorResiduals, PoseGraphLinksAndTheirRobustWeight) {
    std::mt19937 rng(32);
    ResidualBlock::RobustPoseGraphConstraint record;
    record.translation = Eigen::Vector3d(0.5, -1.0, 0.2);
    record.rotation = test::randomUnitQuaternion(rng);
    record.weightPrior = 3.0f;
    // T1 = T2 Tm.
    const Eigen::Vector3d p2(4, 5, 6);
    const Eigen::Vector4d q2 = test::randomUnitQuaternion(rng);
    const Eigen::Vector3d p1 = p2 + test::rotationOf(q2) * record.translation;
    const Eigen::Vector4d q1 = test::multiply(q2, record.rotation);
    ResidualBlock::PoseGraphConstraint plain;
    plain.translation = record.translation;
    plain.rotation = record.rotation;
    EXPECT_LT((residuals<6>(plain, nullptr, p1, q1, p2, q2)).norm(), 1e-12);

    // Off the measurement: weight 1 keeps the link, weight 0 switches it off
    // at the price of the prior.
    const Eigen::Vector3d moved = p1 + Eigen::Vector3d(0.1, 0.0, 0.0);
    const auto r = residuals<6>(plain, nullptr, moved, q1, p2, q2);
    for (const double s : {1.0, 0.0}) {
        double jp1[21], jq1[28], jp2[21], jq2[28], js[7];
        double *jacobians[] = {jp1, jq1, jp2, jq2, js};
        const auto robust =
            residuals<7>(record, jacobians, moved, q1, p2, q2, Eigen::Matrix<double, 1, 1>(s));
        EXPECT_TRUE(robust.head<6>().isApprox(s * r, 1e-15) || s == 0.0);
        EXPECT_DOUBLE_EQ(3.0 * (1.0 - s), robust(6));
        EXPECT_TRUE((Eigen::Map<Eigen::Matrix<double, 7, 1>>(js).head<6>().isApprox(r, 1e-15)));
        EXPECT_EQ(-3.0, js[6]);
        if (s == 0.0) {
            EXPECT_TRUE(robust.head<6>().isZero(0.0));
            EXPECT_TRUE((Eigen::Map<Eigen::Matrix<double, 7, 4>>(jq1).isZero(0.0)));
        }
    }
}

TEST(FactorResiduals, PosePositionAndGravityPriors) {
    std::mt19937 rng(33);
    ResidualBlock::PosePrior pose;
    pose.position = Eigen::Vector3d(1, 2, 3);
    pose.orientation = test::randomUnitQuaternion(rng);
    EXPECT_TRUE((residuals<6>(pose, nullptr, pose.position, pose.orientation)).isZero(1e-15));
    EXPECT_TRUE(
        (residuals<6>(pose, nullptr, pose.position, Eigen::Vector4d(-pose.orientation))).isZero(1e-15));

    // A half turn about z moves the body point at (1, 0, 0) to -x.
    ResidualBlock::AbsolutePositionPrior position;
    position.position = Eigen::Vector3d(10, 0, 0);
    position.leverArm = Eigen::Vector3f(1, 0, 0);
    const Eigen::Vector3d p(3, 4, 5);
    EXPECT_TRUE((residuals<3>(position, nullptr, p, Eigen::Vector4d(0, 0, 1, 0)))
                    .isApprox(p - Eigen::Vector3d(1, 0, 0) - position.position, 1e-15));

    // Gravity along z seen from a body turned by alpha about x: (0, sin alpha);
    // turns about z leave it at zero.
    ResidualBlock::GravityPrior gravity;
    gravity.basis << 1, 0, 0, 1, 0, 0;
    EXPECT_TRUE((residuals<2>(gravity, nullptr, aboutAxis(Eigen::Vector3d::UnitZ(), 1.3))).isZero(1e-15));
    EXPECT_TRUE((residuals<2>(gravity, nullptr, aboutAxis(Eigen::Vector3d::UnitX(), 0.4)))
                    .isApprox(Eigen::Vector2d(0, std::sin(0.4)), 1e-15));
}

TEST(FactorResiduals, ImuFactorVanishesOnItsOwnModel) {
    std::mt19937 rng(34);
    const slam::NoiseParameters noise = test::factorNoise();
    ResidualBlock::ImuFactor record;
    record.dt = 0.125f;
    record.angularVelocity = Eigen::Vector3f(0.3f, -0.2f, 0.5f);
    record.acceleration = Eigen::Vector3f(0.5f, 0.2f, 9.7f);

    const Eigen::Vector3d p1(1, 2, 3), v1(0.5, -0.2, 0.1), bg(0.01, 0.02, -0.01), ba(0.1, -0.05, 0.02);
    const Eigen::Vector4d q1 = test::randomUnitQuaternion(rng);
    const double dt = record.dt;
    const Eigen::Vector3d rotation = dt * (record.angularVelocity.cast<double>() - bg);
    const Eigen::Vector4d q2 = test::multiply(q1, aboutAxis(rotation, rotation.norm()));
    const Eigen::Vector3d acceleration =
        test::rotationOf(q2) * (record.acceleration.cast<double>() - ba) + Eigen::Vector3d(0, 0, -9.81f);
    Eigen::Matrix<double, 9, 1> s1, s2;
    s1 << v1, bg, ba;
    s2 << v1 + dt * acceleration, bg, ba;
    const Eigen::Vector3d p2 = p1 + dt * v1;
    const double *parameters[] = {p1.data(), q1.data(), s1.data(), p2.data(), q2.data(), s2.data()};
    Eigen::Matrix<double, 15, 1> r;
    ResidualBlock::ImuFactor::evaluate(record, noise, parameters, r.data(), nullptr);
    EXPECT_LT(r.norm(), 1e-9) << r.transpose();

    // A new accelerometer bias at the second key frame moves its own residual only.
    s2.tail<3>() += Eigen::Vector3d(0.05, 0, 0);
    ResidualBlock::ImuFactor::evaluate(record, noise, parameters, r.data(), nullptr);
    EXPECT_NEAR(0.05 / noise.biasWalkSigma1, r(9), 1e-12);
    r(9) = 0.0;
    EXPECT_LT(r.norm(), 1e-9);
}

TEST(FactorResiduals, LinearizedFactorsAreAffineInTheirStateFunction) {
    std::mt19937 rng(35);
    // A = 0: the offset whatever the state, and zero Jacobians.
    aft::NonLinearRecoveredImuFactor imu;
    imu.offset.setConstant(0.5);
    imu.dt = 0.1f;
    const test::FactorCase states = test::factorCase(11, rng);
    const auto parameters = states.parameters();
    Eigen::Matrix<double, 15, 1> r;
    double buffers[6][15 * 9];
    double *jacobians[6] = {buffers[0], buffers[1], buffers[2], buffers[3], buffers[4], buffers[5]};
    aft::NonLinearRecoveredImuFactor::evaluate(imu, parameters.data(), r.data(), jacobians);
    EXPECT_EQ(imu.offset, r);
    const int columns[6] = {3, 4, 9, 3, 4, 9};
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 15 * columns[k]; ++i) EXPECT_EQ(0.0, buffers[k][i]) << k;
    }

    // The identity on h[2..16]: b + (rotation error, position, velocity, biases 1);
    // moving p2 by d moves residuals 3-5 by R(q1)^T d.
    imu.coefficients.setZero();
    imu.coefficients.middleCols<15>(2).setIdentity();
    aft::NonLinearRecoveredImuFactor::evaluate(imu, parameters.data(), r.data(), nullptr);
    const Eigen::Vector3d d(0.3, -0.1, 0.2);
    Eigen::Vector3d p2 = states.blocks[3] + d;
    const double *moved[] = {parameters[0], parameters[1], parameters[2],
                             p2.data(),     parameters[4], parameters[5]};
    Eigen::Matrix<double, 15, 1> rMoved;
    aft::NonLinearRecoveredImuFactor::evaluate(imu, moved, rMoved.data(), nullptr);
    EXPECT_TRUE(
        (rMoved - r).segment<3>(3).isApprox(test::rotationOf(states.blocks[1]).transpose() * d, 1e-12));
    EXPECT_TRUE(r.tail<6>().isApprox(imu.offset.tail<6>() + states.blocks[2].tail<6>(), 1e-15));
}

TEST(FactorResiduals, VioFactorIgnoresCommonTranslationAndYaw) {
    std::mt19937 rng(36);
    const test::FactorCase c = test::factorCase(12, rng);
    const auto at = [&](const std::vector<Eigen::VectorXd> &blocks) {
        const double *parameters[] = {blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                      blocks[3].data(), blocks[4].data(), blocks[5].data()};
        Eigen::VectorXd r(26);
        c.evaluateDouble(parameters, r.data(), nullptr);
        return r;
    };
    const Eigen::VectorXd r = at(c.blocks);
    std::vector<Eigen::VectorXd> shifted = c.blocks;
    shifted[0] += Eigen::Vector3d(5, -3, 2);
    shifted[3] += Eigen::Vector3d(5, -3, 2);
    EXPECT_TRUE(at(shifted).isApprox(r, 1e-12));

    // Turning everything about the vertical: positions, velocities, orientations.
    const Eigen::Vector4d yaw = aboutAxis(Eigen::Vector3d::UnitZ(), 0.7);
    const Eigen::Matrix3d turn = test::rotationOf(yaw);
    std::vector<Eigen::VectorXd> turned = c.blocks;
    for (int k : {0, 3}) turned[k] = turn * c.blocks[k];
    for (int k : {1, 4}) turned[k] = test::multiply(yaw, c.blocks[k]);
    for (int k : {2, 5}) turned[k].head<3>() = turn * c.blocks[k].head<3>();
    EXPECT_TRUE(at(turned).isApprox(r, 1e-12));
}

TEST(FactorResiduals, SingleBlockPriorFigures) {
    const double *parameters[1];
    // Kind 6: A = diag(2, 1, 1), x - mean = (1, 2, 2).
    ResidualBlock::Vector3Prior vector3;
    vector3.mean = Eigen::Vector3d(1, 1, 1);
    vector3.matrix.diagonal() << 2, 1, 1;
    const Eigen::Vector3d x(2, 3, 3);
    parameters[0] = x.data();
    Eigen::Vector3d r3;
    double j3[9];
    double *jacobians3[] = {j3};
    ResidualBlock::Vector3Prior::evaluate(vector3, parameters, r3.data(), jacobians3);
    EXPECT_EQ(Eigen::Vector3d(2, 2, 2), r3);
    EXPECT_EQ(Eigen::Matrix3d(Eigen::Vector3d(2, 1, 1).asDiagonal()), Eigen::Map<Eigen::Matrix3d>(j3));

    // Kind 7 on an orientation compares stored values: the mean -q gives 2 A q.
    ResidualBlock::Vector4Prior vector4;
    const Eigen::Vector4d q = aboutAxis(Eigen::Vector3d(1, 2, 3), 0.5);
    vector4.mean = -q;
    parameters[0] = q.data();
    Eigen::Vector4d r4;
    ResidualBlock::Vector4Prior::evaluate(vector4, parameters, r4.data(), nullptr);
    EXPECT_TRUE(r4.isApprox(2.0 * q, 1e-15));

    // Kind 13: the weights of the noise parameters, or the velocity alone.
    slam::NoiseParameters noise;
    noise.velocityPriorWeight = 2.0f;
    noise.biasPriorWeight1 = 3.0f;
    noise.biasPriorWeight2 = 5.0f;
    noise.velocityOnlyPriorWeight = 7.0f;
    Eigen::Matrix<double, 9, 1> state, r9, expected;
    state << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    parameters[0] = state.data();
    ResidualBlock::VelocityAndBiasPrior prior;
    ResidualBlock::VelocityAndBiasPrior::evaluate(prior, noise, parameters, r9.data(), nullptr);
    expected << 2, 4, 6, 12, 15, 18, 35, 40, 45;
    EXPECT_EQ(expected, r9);
    prior.velocityOnly = 1;
    ResidualBlock::VelocityAndBiasPrior::evaluate(prior, noise, parameters, r9.data(), nullptr);
    expected << 7, 14, 21, 0, 0, 0, 0, 0, 0;
    EXPECT_EQ(expected, r9);

    // Kind 16: w sin(theta / 2) for a turn about z, 0 for turns about x.
    noise.gaugeFixWeight = 4.0f;
    ResidualBlock::GaugeFixConstraint gauge;
    double r1;
    for (const double theta : {0.0, 0.8, PI}) {
        const Eigen::Vector4d aboutZ = aboutAxis(Eigen::Vector3d::UnitZ(), theta);
        parameters[0] = aboutZ.data();
        ResidualBlock::GaugeFixConstraint::evaluate(gauge, noise, parameters, &r1, nullptr);
        EXPECT_NEAR(4.0 * std::sin(theta / 2.0), r1, 1e-15);
        const Eigen::Vector4d aboutX = aboutAxis(Eigen::Vector3d::UnitX(), theta);
        parameters[0] = aboutX.data();
        ResidualBlock::GaugeFixConstraint::evaluate(gauge, noise, parameters, &r1, nullptr);
        EXPECT_EQ(0.0, r1);
    }
}

} // namespace
