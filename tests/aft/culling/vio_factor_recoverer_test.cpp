/*
 * Condenses a 30 x 30 Gaussian prior on two key-frame states into a 26-row square-root factor and
 * checks that no information is lost on the way. someStates() supplies the linearisation states,
 * moved() perturbs them along the prior's coordinates and residual() evaluates a record there, so
 * a numeric Jacobian can link both sets of coordinates. The first two tests call recoverVioFactor
 * directly with matrices made by hand. The last one goes through VioFactorRecoverer with a map and
 * a slice of it.
 */
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "aft/backend/imu_factor_recovery.hpp"
#include "aft/culling/vio_factor_recoverer.hpp"
#include "config/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "tests/aft/culling/aft_chain_map.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using Record = aft::VioFactorRecord;
using State = Eigen::Matrix<double, 9, 1>;

// Each state holds velocity in entries 0 to 2 and biases in entries 3 to 8, so a turn of the world
// changes just its first three entries.
struct TwoStates {
    util::SE3 poseP, poseN;
    State stateP, stateN;
};

TwoStates someStates() {
    TwoStates s;
    s.poseP = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(1.0, -2.0, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, -0.3, 1.0).normalized())));
    s.poseN = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(1.6, -1.7, 0.4),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.1, 0.2, 1.0).normalized())));
    s.stateP << 0.4, -0.2, 0.1, 0.01, -0.02, 0.005, 0.05, 0.02, -0.03;
    s.stateN << 0.5, -0.1, 0.0, 0.012, -0.018, 0.004, 0.052, 0.021, -0.029;
    return s;
}

Eigen::Matrix<double, 26, 1> residual(const Record &factor, const TwoStates &s) {
    // Named copies keep the memory alive that the parameter pointers refer to during evaluate. The
    // blocks go in P first, while the prior's coordinates put N first.
    const Eigen::Vector3d pP = s.poseP.translation(), pN = s.poseN.translation();
    const Eigen::Vector4d qP = s.poseP.rotation().coeffs(), qN = s.poseN.rotation().coeffs();
    const double *parameters[6] = {pP.data(), qP.data(), s.stateP.data(), pN.data(), qN.data(), s.stateN.data()};
    Eigen::Matrix<double, 26, 1> e;
    Record::evaluate<double>(factor, parameters, e.data(), nullptr);
    return e;
}

// The states moved along the prior's 30 tangent coordinates (N first).
TwoStates moved(const TwoStates &s, const Eigen::VectorXd &d) {
    auto turn = [](const Eigen::Quaterniond &q, const Eigen::Vector3d &half) {
        // The vector part is half the rotation angle: 0.01 here turns by about 0.02 rad. The
        // product is on the right, so the turn is about the pose's own axes, and normalising keeps
        // the quaternion at unit length for larger steps.
        return (q * Eigen::Quaterniond(1.0, half.x(), half.y(), half.z())).normalized();
    };
    TwoStates m = s;
    // Coordinates 0-2, 3-5 and 6-14 are N's position, rotation and state; 15-17, 18-20 and 21-29
    // are the same for P. The h and b given to recoverVioFactor must use this layout.
    m.poseN.translation() += d.segment<3>(0);
    m.poseN.rotation() = turn(s.poseN.rotation(), d.segment<3>(3));
    m.stateN += d.segment<9>(6);
    m.poseP.translation() += d.segment<3>(15);
    m.poseP.rotation() = turn(s.poseP.rotation(), d.segment<3>(18));
    m.stateP += d.segment<9>(21);
    return m;
}

TEST(AftVioFactorRecoverer, SquareRootOfAPriorBuiltInTheRelativeCoordinates) {
    const TwoStates s = someStates();
    // Numeric Jacobian of the relative coordinates z by the prior's coordinates.
    Record unit;
    unit.referenceRotation = (s.poseP.rotation().conjugate() * s.poseN.rotation()).coeffs();
    Eigen::Vector3d b1, b2;
    // Two directions across gravity describe the tilt and leave yaw out. With common translation
    // also left out, 30 - 3 - 1 = 26 coordinates remain.
    aft::perpendicularBasis(aft::rotateIntoPoseFrame(s.poseP, Eigen::Vector3d(0.0, 0.0, -1.0)), b1, b2);
    unit.gravityBasis << b1, b2;
    // Identity coefficients make the residual equal to z itself, so its Jacobian is dz/dd without
    // any weighting.
    unit.coefficients.setIdentity();
    const Eigen::MatrixXd j = test::numericalJacobian(
        [&](const Eigen::VectorXd &d) -> Eigen::VectorXd { return residual(unit, moved(s, d)); },
        Eigen::VectorXd::Zero(30));

    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    Eigen::Matrix<double, 26, 26> a;
    for (int i = 0; i < 26 * 26; ++i) a.data()[i] = normal(rng);
    // The product alone is only semidefinite; the added term lifts the smallest eigenvalue to at
    // least 26, so w has a well-behaved Cholesky factor.
    const Eigen::Matrix<double, 26, 26> w = a * a.transpose() + 26.0 * Eigen::Matrix<double, 26, 26>::Identity();
    // The rank is at most 26 of 30, so the recovery has to cope with a singular h.
    const Eigen::Matrix<double, 30, 30> h = j.transpose() * w * j;

    Record factor;
    ASSERT_TRUE(aft::recoverVioFactor(s.poseP, s.poseN, s.stateP, s.stateN, h, Eigen::Matrix<double, 30, 1>::Zero(),
                                      factor));
    EXPECT_TRUE(factor.coefficients.isUpperTriangular(1e-12));
    EXPECT_LT((factor.coefficients.transpose() * factor.coefficients - w).norm(), 1e-5 * w.norm());
    // b = 0: no pull at the linearisation states.
    EXPECT_LT(residual(factor, s).norm(), 1e-7);

    // A gradient is reproduced: the factor's J^T e equals -b for b = J^T g.
    Eigen::Matrix<double, 26, 1> g;
    for (int i = 0; i < 26; ++i) g(i) = normal(rng);
    // Built from J^T, b has no part along the four free directions, which a 26-row factor could
    // not reproduce.
    const Eigen::Matrix<double, 30, 1> b = j.transpose() * g;
    ASSERT_TRUE(aft::recoverVioFactor(s.poseP, s.poseN, s.stateP, s.stateN, h, b, factor));
    // By the chain rule the factor's Jacobian is its coefficients times the unit record's
    // Jacobian.
    const Eigen::VectorXd gradient = (factor.coefficients * j).transpose() * residual(factor, s);
    EXPECT_LT((gradient + b).norm(), 1e-5 * b.norm());
}

TEST(AftVioFactorRecoverer, ResidualUnchangedByCommonTranslationAndYaw) {
    const TwoStates s = someStates();
    // An identity prior does penalise common translation and yaw, so the invariance checked below
    // has to come from the factor's coordinates.
    const Eigen::Matrix<double, 30, 30> h = Eigen::Matrix<double, 30, 30>::Identity();
    Eigen::Matrix<double, 30, 1> b = Eigen::Matrix<double, 30, 1>::LinSpaced(-1.0, 1.0);
    Record factor;
    ASSERT_TRUE(aft::recoverVioFactor(s.poseP, s.poseN, s.stateP, s.stateN, h, b, factor));
    TwoStates other = s;
    other.poseN.translation() += Eigen::Vector3d(0.05, -0.02, 0.03);
    other.stateP(2) += 0.1;
    const Eigen::Matrix<double, 26, 1> e = residual(factor, other);
    // A residual near zero would make the comparison after the transform meaningless.
    EXPECT_GT(e.norm(), 1e-3);

    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitZ()));
    const Eigen::Vector3d shift(3.0, -7.0, 2.0);
    TwoStates transformed = other;
    for (util::SE3 *pose : {&transformed.poseP, &transformed.poseN}) {
        pose->translation() = yaw * pose->translation() + shift;
        pose->rotation() = yaw * pose->rotation();
    }
    // Velocities turn with the world but do not shift, and the biases stay as they are because
    // they belong to the sensor's own axes.
    transformed.stateP.head<3>() = yaw * other.stateP.head<3>();
    transformed.stateN.head<3>() = yaw * other.stateN.head<3>();
    EXPECT_LT((residual(factor, transformed) - e).norm(), 1e-9);
}

TEST(AftVioFactorRecoverer, RecoversTheStretchOfAConsistentChain) {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = test::makeAftChainMap(4);
    auto recoverer = aft::mapCullingHelpers::VioFactorRecoverer::create(parameters);
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    builder.reset(*map).addFixedCameras().addKeyFrame(0).addKeyFrame(3).addKeyFrame(1).addKeyFrame(2);
    for (int k = 0; k < 4; ++k) builder.addMapPointsOfKeyFrame(k);
    builder.removeWeaklyObservedMapPoints(2).build(slice);

    Record factor;
    util::SE3 pose;
    ASSERT_TRUE(recoverer->recover(*map, slice, 0, 3, factor, &pose, true));
    const slam::KeyFrame &first = map->keyFrame(0, false), &last = map->keyFrame(3, false);
    // The chain agrees with itself, so the factor hardly pulls at its states
    // (the re-optimisation levels the first key frame a little).
    TwoStates s{first.pose, last.pose, map->keyFrameImuState(0).velocityAndBiases,
                map->keyFrameImuState(3).velocityAndBiases};
    EXPECT_LT(residual(factor, s).norm(), 1e-2);
    EXPECT_LT((pose.translation() - last.pose.translation()).norm(), 1e-5);
    EXPECT_TRUE(factor.coefficients.isUpperTriangular(1e-12));
    // An upper triangular matrix with a positive diagonal is invertible, so each of the 26
    // coordinates is constrained.
    EXPECT_GT(factor.coefficients.diagonal().minCoeff(), 0.0);
    // Moving the newer key frame by 10 cm is seen.
    s.poseN.translation().x() += 0.1;
    EXPECT_GT(residual(factor, s).norm(), 1.0);
}

} // namespace
