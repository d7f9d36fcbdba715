// The quaternion conventions every factor is built on: product matrices, the
// homogeneous rotation matrix and its derivatives, the logarithm with its
// threshold and sign handling, the error vector, and the tangent update.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "least_squares/factors/quaternion_helpers.hpp"
#include "tests/support/factor_cases.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using Matrix34 = Eigen::Matrix<double, 3, 4>;
constexpr double QUATERNION_HELPERS_PI = 3.14159265358979323846;

// Builds the unit quaternion, stored as x, y, z, w, for a turn by the angle about the axis, whose
// length does not matter as long as it is not zero. A turn by 0.3 about z gives (0, 0, sin 0.15,
// cos 0.15), about (0, 0, 0.149, 0.989).
Eigen::Vector4d axisAngle(const Eigen::Vector3d &axis, double angle) {
    const Eigen::Vector3d v = std::sin(angle / 2.0) * axis.normalized();
    return Eigen::Vector4d(v.x(), v.y(), v.z(), std::cos(angle / 2.0));
}

// Returns only the derivative of the logarithm: three rows for the rotation vector, four columns
// for x, y, z and w.
Matrix34 logJacobian(const Eigen::Vector4d &q) {
    Matrix34 jacobian;
    aft::quaternionLog(q, &jacobian);
    return jacobian;
}

TEST(QuaternionHelpers, ProductMatricesMultiplyAndCommute) {
    std::mt19937 rng(1);
    for (int i = 0; i < 5; ++i) {
        // The factor 1.7 takes q off the unit sphere, because the product matrices are linear in q
        // and must not depend on its length.
        const Eigen::Vector4d q = 1.7 * test::randomUnitQuaternion(rng), p = test::randomUnitQuaternion(rng);
        EXPECT_TRUE((aft::quaternionLeftProductMatrix(q) * p).isApprox(test::multiply(q, p), 1e-14));
        EXPECT_TRUE((aft::quaternionRightProductMatrix(q) * p).isApprox(test::multiply(p, q), 1e-14));
        // Multiplying by q on the left and by p on the right can be done in either order, since (q
        // x) p = q (x p). The matrices therefore have to commute.
        EXPECT_TRUE(
            (aft::quaternionLeftProductMatrix(q) * aft::quaternionRightProductMatrix(p))
                .isApprox(aft::quaternionRightProductMatrix(p) * aft::quaternionLeftProductMatrix(q), 1e-14));
        const Eigen::Vector4f qf = q.cast<float>();
        EXPECT_TRUE(
            aft::quaternionLeftProductMatrix(qf).isApprox(aft::quaternionLeftProductMatrix(q).cast<float>()));
    }
}

TEST(QuaternionHelpers, HomogeneousRotationMatrixAndItsDerivatives) {
    std::mt19937 rng(2);
    const Eigen::Vector4d q = test::randomUnitQuaternion(rng);
    Eigen::Matrix<double, 9, 4> derivative;
    EXPECT_TRUE(
        aft::rotationMatrixWithQuaternionJacobian(q, derivative).isApprox(test::rotationOf(q), 1e-14));
    // Not normalised: scaling q by c scales R by c^2.
    Eigen::Matrix<double, 9, 4> ignored;
    EXPECT_TRUE(aft::rotationMatrixWithQuaternionJacobian(Eigen::Vector4d(1.5 * q), ignored)
                    .isApprox(2.25 * test::rotationOf(q), 1e-14));
    // Column j holds dR/dq_j stacked column by column, at any q.
    const Eigen::Vector4d scaled = 0.8 * q;
    // Evaluated at length 0.8, because a derivative that held only for unit quaternions would pass
    // at q itself.
    aft::rotationMatrixWithQuaternionJacobian(scaled, derivative);
    // Eigen stores the matrix by columns, so mapping its data gives the stacked order directly:
    // R(1, 0) lands in row 1 and R(0, 1) in row 3. The result is copied out because r is local to
    // the lambda.
    const auto stacked = [](const Eigen::VectorXd &x) {
        Eigen::Matrix<double, 9, 4> d;
        const Eigen::Matrix3d r = aft::rotationMatrixWithQuaternionJacobian(Eigen::Vector4d(x), d);
        return Eigen::VectorXd(Eigen::Map<const Eigen::Matrix<double, 9, 1>>(r.data()));
    };
    EXPECT_JACOBIAN_NEAR(derivative, test::numericalJacobian(stacked, scaled),
                         test::tolerance::JACOBIAN_DOUBLE);
}

TEST(QuaternionHelpers, LogFiguresAtTheIdentityTheHalfTurnAndZero) {
    Matrix34 expected = Matrix34::Zero();
    // Near the identity the rotation vector is twice the vector part, hence 2 on the diagonal and
    // nothing in the w column.
    expected.leftCols<3>() = 2.0 * Eigen::Matrix3d::Identity();
    EXPECT_TRUE(aft::quaternionLog(Eigen::Vector4d(0, 0, 0, 1)).isZero(0.0));
    EXPECT_EQ(expected, logJacobian(Eigen::Vector4d(0, 0, 0, 1)));
    EXPECT_TRUE(aft::quaternionLog(Eigen::Vector4d(0, 0, 0, -1)).isZero(0.0));
    // The negated identity is the same rotation, so the logarithm is again zero, but the
    // small-angle form carries the sign of w and its derivative changes sign.
    EXPECT_EQ(Matrix34(-expected), logJacobian(Eigen::Vector4d(0, 0, 0, -1)));

    // A half turn about v: pi v, and the w column -2 v.
    const Eigen::Vector4d halfTurn(0.6, 0.0, 0.8, 0.0);
    EXPECT_TRUE(aft::quaternionLog(halfTurn).isApprox(QUATERNION_HELPERS_PI * Eigen::Vector3d(0.6, 0.0, 0.8), 1e-15));
    // The scale 2 acos(w) / sqrt(1 - w^2) has slope -2 at w = 0, so the column is -2 (0.6, 0, 0.8)
    // = (-1.2, 0, -1.6).
    EXPECT_TRUE(logJacobian(halfTurn).col(3).isApprox(Eigen::Vector3d(-1.2, 0.0, -1.6), 1e-15));

    // The zero quaternion divides by nothing.
    Matrix34 atZero = Matrix34::Zero();
    // The denominator depends on w alone and is 1 at w = 0. The scale is then 2 acos(0) = pi,
    // which multiplies a zero vector in the value and remains as pi on the diagonal of the
    // derivative.
    atZero.leftCols<3>() = QUATERNION_HELPERS_PI * Eigen::Matrix3d::Identity();
    EXPECT_TRUE(aft::quaternionLog(Eigen::Vector4d(Eigen::Vector4d::Zero())).isZero(0.0));
    EXPECT_TRUE(logJacobian(Eigen::Vector4d(Eigen::Vector4d::Zero())).isApprox(atZero, 1e-15));
}

TEST(QuaternionHelpers, LogIsTheRotationVectorWhicheverTheSign) {
    const Eigen::Vector3d axis = Eigen::Vector3d(1.0, -2.0, 0.5).normalized();
    // The angles stay below pi. Past it the logarithm would return the shorter turn about the
    // opposite axis, and angle * axis would be the wrong expectation.
    for (double angle : {0.3, 1.0, 2.5, QUATERNION_HELPERS_PI - 1e-3}) {
        const Eigen::Vector4d q = axisAngle(axis, angle);
        EXPECT_TRUE(aft::quaternionLog(q).isApprox(angle * axis, 1e-12)) << angle;
        // q and -q are the same rotation, so the result must not flip with the sign.
        EXPECT_TRUE(aft::quaternionLog(Eigen::Vector4d(-q)).isApprox(angle * axis, 1e-12)) << angle;
        EXPECT_TRUE(aft::quaternionLog(Eigen::Vector4f(q.cast<float>()))
                        .isApprox((angle * axis).cast<float>(), 1e-5f));
    }
}

TEST(QuaternionHelpers, LogThresholdIsInclusiveInBothPrecisions) {
    const Eigen::Vector3d v(3e-3, -2e-3, 1e-3);
    // |w| = 0.99999 exactly: the small-angle form 2 sign(w) v.
    EXPECT_EQ(Eigen::Vector3d(2.0 * v), aft::quaternionLog(Eigen::Vector4d(v.x(), v.y(), v.z(), 0.99999)));
    EXPECT_EQ(Eigen::Vector3d(-2.0 * v), aft::quaternionLog(Eigen::Vector4d(v.x(), v.y(), v.z(), -0.99999)));
    const Eigen::Vector3f vf = v.cast<float>();
    // The threshold has to be rounded to float like the input: compared with the double 0.99999,
    // the rounded value could fall on either side of it.
    EXPECT_EQ(Eigen::Vector3f(2.0f * vf),
              aft::quaternionLog(Eigen::Vector4f(vf.x(), vf.y(), vf.z(), 0.99999f)));
    // Just below it the acos form, larger by about |v|^2 / 3 relative.
    const double w = 0.99998;
    const Eigen::Vector3d below = aft::quaternionLog(Eigen::Vector4d(v.x(), v.y(), v.z(), w));
    // At w = 0.99998 this is about 2.0000133, close to the small-angle factor 2, so only the tight
    // tolerance on the next line tells the two forms apart.
    const double k = 2.0 * std::acos(w) / std::sqrt(1.0 - w * w);
    EXPECT_TRUE(below.isApprox(k * v, 1e-14));
    EXPECT_GT(k, 2.0);
    // The w column of the derivative is 0 in the small-angle form only.
    EXPECT_TRUE(logJacobian(Eigen::Vector4d(v.x(), v.y(), v.z(), 0.99999)).col(3).isZero(0.0));
    // Just below the threshold the scale changes with w at a rate of about -2/3, so the column is
    // near (-0.002, 0.0013, -0.0007), far above the 1e-6 limit.
    EXPECT_FALSE(logJacobian(Eigen::Vector4d(v.x(), v.y(), v.z(), w)).col(3).isZero(1e-6));
}

TEST(QuaternionHelpers, LogAndErrorVectorDerivativesMatchCentralDifferences) {
    std::mt19937 rng(3);
    for (int i = 0; i < 5; ++i) {
        // The differences step each stored value on its own and so leave the unit sphere; the
        // length of 1.1 checks that the derivatives hold there too.
        const Eigen::Vector4d q = 1.1 * test::randomUnitQuaternion(rng);
        const auto log = [](const Eigen::VectorXd &x) {
            return Eigen::VectorXd(aft::quaternionLog(Eigen::Vector4d(x)));
        };
        EXPECT_JACOBIAN_NEAR(logJacobian(q), test::numericalJacobian(log, q),
                             test::tolerance::JACOBIAN_DOUBLE);

        const Eigen::Vector4d b = test::turned(q, 0.4, rng);
        Matrix34 errorJacobian;
        aft::quaternionErrorVector(q, b, &errorJacobian);
        // Only the first argument is varied while b stays fixed, as the Jacobian is taken with
        // respect to a alone.
        const auto error = [&](const Eigen::VectorXd &a) {
            return Eigen::VectorXd(aft::quaternionErrorVector(Eigen::Vector4d(a), b));
        };
        EXPECT_JACOBIAN_NEAR(errorJacobian, test::numericalJacobian(error, q),
                             test::tolerance::JACOBIAN_DOUBLE);
    }
}

TEST(QuaternionHelpers, ErrorVectorIsHalfTheRotationFromBToA) {
    std::mt19937 rng(4);
    const Eigen::Vector4d a = test::randomUnitQuaternion(rng);
    Matrix34 jacobian;
    EXPECT_TRUE(aft::quaternionErrorVector(a, a, &jacobian).isZero(1e-15));
    // With both arguments equal the relative rotation is the identity, where the logarithm's
    // derivative is twice the vector part. Halving it leaves the first three rows of the product
    // with the conjugate.
    EXPECT_TRUE(jacobian.isApprox(aft::quaternionLeftProductMatrix(test::conjugate(a)).topRows<3>(), 1e-12));
    EXPECT_TRUE(aft::quaternionErrorVector(Eigen::Vector4d(-a), a).isZero(1e-15));
    // a = b (x) r with r a turn by 0.3 about z: e = (0, 0, 0.15).
    const Eigen::Vector4d b = test::randomUnitQuaternion(rng);
    // The turn is multiplied on the right, so it is expressed in b's own frame and the error
    // points along z for any b.
    const Eigen::Vector4d turnedB = test::multiply(b, axisAngle(Eigen::Vector3d::UnitZ(), 0.3));
    EXPECT_TRUE(aft::quaternionErrorVector(turnedB, b).isApprox(Eigen::Vector3d(0, 0, 0.15), 1e-12));
}

TEST(QuaternionHelpers, TangentUpdateAndItsDerivative) {
    Eigen::Matrix<double, 4, 3> derivative;
    // Zero is the point where dividing by the angle would fail, so both the value and the
    // derivative are compared exactly.
    EXPECT_EQ(Eigen::Vector4d(0, 0, 0, 1), aft::quaternionExp(Eigen::Vector3d::Zero(), &derivative));
    Eigen::Matrix<double, 4, 3> half = Eigen::Matrix<double, 4, 3>::Zero();
    half.topRows<3>() = 0.5 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(half, derivative);

    // The series just below theta^2 = 1e-10 equals sin and cos to rounding.
    const Eigen::Vector3d v0 = std::sqrt(0.999e-10) * Eigen::Vector3d(1.0, 2.0, -2.0) / 3.0;
    // (1, 2, -2) / 3 has unit length, so theta^2 is 0.999e-10, just inside the range of the
    // series.
    const double theta = v0.norm();
    const Eigen::Vector4d closedForm(std::sin(theta / 2) / theta * v0.x(),
                                     std::sin(theta / 2) / theta * v0.y(),
                                     std::sin(theta / 2) / theta * v0.z(), std::cos(theta / 2));
    EXPECT_TRUE(aft::quaternionExp(v0).isApprox(closedForm, 1e-15));

    std::mt19937 rng(5);
    // Its squared length is 0.09 + 0.25 + 0.64 = 0.98, far from the series, so this covers the
    // derivative of the closed form.
    const Eigen::Vector3d v(0.3, -0.5, 0.8);
    aft::quaternionExp(v, &derivative);
    const auto exp = [](const Eigen::VectorXd &x) {
        return Eigen::VectorXd(aft::quaternionExp(Eigen::Vector3d(x)));
    };
    EXPECT_JACOBIAN_NEAR(derivative, test::numericalJacobian(exp, v), test::tolerance::JACOBIAN_DOUBLE);

    const Eigen::Vector4d q = test::randomUnitQuaternion(rng);
    // A zero step has to return q bit for bit, not merely a value close to it.
    EXPECT_EQ(q, aft::quaternionBoxPlus(q, Eigen::Vector3d::Zero()));
    // delta is half a rotation vector, applied on the right.
    EXPECT_TRUE(aft::quaternionBoxPlus(q, Eigen::Vector3d(0, 0, 0.2))
                    .isApprox(test::multiply(q, axisAngle(Eigen::Vector3d::UnitZ(), 0.4)), 1e-14));
    const auto plus = [&](const Eigen::VectorXd &delta) {
        return Eigen::VectorXd(aft::quaternionBoxPlus(q, Eigen::Vector3d(delta)));
    };
    // The plus Jacobian is the derivative of the update at a zero step, so the differences are
    // taken around zero and not around some other delta.
    EXPECT_JACOBIAN_NEAR(aft::quaternionPlusJacobian(q),
                         test::numericalJacobian(plus, Eigen::Vector3d::Zero()),
                         test::tolerance::JACOBIAN_DOUBLE);
}

} // namespace
