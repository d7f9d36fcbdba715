/*
 * Checks the rotation type SO3, the rigid transform SE3 and the SO3 Jacobian functions against
 * independent references: Eigen's angle-axis and matrix algebra, central differences, and
 * written-out series. Rotation vectors go through exp to a unit quaternion and come back through
 * log, and the later tests build their inputs and expected values on that pair. Poses are packed
 * as six-vectors with translation first and rotation last. Tolerances sit close to double
 * rounding, and exact comparisons are used where a particular branch or bit pattern is expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "calib/lie/se3.hpp"
#include "calib/lie/so3.hpp"
#include "calib/lie/so3_jacobians.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calib::lie::SE3;
using calib::lie::SO3;

// Unit length, so that `s * AXIS` is a rotation vector whose angle is s itself.
const Eigen::Vector3d AXIS = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();

// Rotation vectors over the whole range, near 0 and near pi included.
std::vector<Eigen::Vector3d> rotationVectors() {
    // Each angle stays below pi, where log has a single answer. At pi itself v and -v give the
    // same rotation, so a round trip could not be compared with v.
    return {Eigen::Vector3d::Zero(),      1e-13 * AXIS,          1e-10 * AXIS,
            1e-7 * AXIS,                  Eigen::Vector3d(0.4, -0.2, 0.1),
            2.0 * AXIS,                   (M_PI - 1e-4) * AXIS,  (M_PI - 1e-7) * AXIS,
            (M_PI - 1e-10) * AXIS,        Eigen::Vector3d(0, M_PI - 1e-9, 0)};
}

TEST(CalibLie, LogInvertsExpNearZeroAndNearPi) {
    for (const Eigen::Vector3d &v : rotationVectors()) {
        SCOPED_TRACE(::testing::Message() << v.transpose());
        const SO3 rotation = SO3::exp(v);
        EXPECT_NEAR(rotation.unitQuaternion().norm(), 1.0, 1e-15);
        // The bound is absolute up to norm 1 and relative above it: 1e-12 for the tiny vectors,
        // about 3.1e-12 near pi.
        EXPECT_LT((rotation.log() - v).norm(), 1e-12 * std::max(1.0, v.norm()));
        // Hamilton convention: the active rotation about v by |v|.
        const Eigen::Matrix3d expected =
            v.norm() > 0 ? Eigen::AngleAxisd(v.norm(), v.normalized()).toRotationMatrix()
                         : Eigen::Matrix3d::Identity();
        EXPECT_LT((rotation.matrix() - expected).norm(), 1e-14);
        // q and -q are the same rotation.
        const SO3 negated(Eigen::Quaterniond(-rotation.unitQuaternion().coeffs()));
        // Negation makes w negative for these angles, so log has to allow for the sign or it would
        // return the long way round, of length 2 pi - |v|.
        EXPECT_LT((negated.log() - v).norm(), 1e-12 * std::max(1.0, v.norm()));
    }
    // Past pi the logarithm takes the shorter way round.
    const Eigen::Vector3d beyond = (M_PI + 0.1) * AXIS;
    // Turning by pi + 0.1 about AXIS equals turning by 2 pi - (pi + 0.1) = pi - 0.1 about -AXIS.
    EXPECT_LT((SO3::exp(beyond).log() - (-(M_PI - 0.1) * AXIS)).norm(), 1e-12);
}

TEST(CalibLie, SmallAngleBranchesAreFirstOrderExact) {
    const Eigen::Vector3d v = 3e-11 * AXIS;
    const SO3 rotation = SO3::exp(v);
    // The half angle is 1.5e-11, so its cosine is 1 - 1.1e-22, which rounds to exactly 1.0 in
    // double.
    EXPECT_EQ(rotation.unitQuaternion().w(), 1.0);
    // The cubic term of the sine, about 6e-34, fits under this bound, but one rounding step of a
    // component, near 1e-27, does not. The result must therefore match 0.5 * v practically bit for
    // bit.
    EXPECT_LT((rotation.unitQuaternion().vec() - 0.5 * v).norm(), 1e-30);
    EXPECT_LT((rotation.log() - v).norm(), 1e-30);
}

TEST(CalibLie, ProductsStayNormalisedOverAMillionSteps) {
    const Eigen::Vector3d step(1e-3, -2e-3, 0.5e-3);
    const SO3 increment = SO3::exp(step);
    SO3 rotation;
    double worst = 0.0;
    constexpr int STEPS = 1000000;
    for (int i = 0; i < STEPS; ++i) {
        // Each product feeds the next, so any norm error left in place would build up.
        rotation = rotation * increment;
        worst = std::max(worst, std::abs(rotation.unitQuaternion().norm() - 1.0));
    }
    // This admits one double above 1 (2.2e-16) or three below (3.3e-16), so the error may not grow
    // with the step count.
    EXPECT_LE(worst, 4e-16);
    // The same angle about the same axis, wrapped: a million steps lose little.
    const double angle = std::fmod(STEPS * step.norm(), 2.0 * M_PI);
    // The total is about 2291.29 rad: 364 whole turns plus about 4.21 rad.
    EXPECT_TRUE(rotation.isApprox(SO3::exp(angle * step.normalized()), 1e-8));
}

TEST(CalibLie, GroupOperationsAgreeWithMatrices) {
    const SO3 a = SO3::exp(Eigen::Vector3d(0.3, -1.1, 0.4));
    const SO3 b = SO3::exp(Eigen::Vector3d(-2.0, 0.2, 0.9));
    const Eigen::Vector3d point(1.5, -0.3, 2.0);
    EXPECT_LT(((a * b).matrix() - a.matrix() * b.matrix()).norm(), 1e-14);
    EXPECT_LT((a * point - a.matrix() * point).norm(), 1e-14);
    EXPECT_TRUE((a * a.inverse()).isApprox(SO3(), 1e-15));
    EXPECT_LT((a.inverse().matrix() - a.matrix().transpose()).norm(), 1e-15);
    EXPECT_EQ(SO3::hat(point) * b.log(), point.cross(b.log()));
    // Exact, since hat only places and negates the components and vee reads them back.
    EXPECT_EQ(SO3::vee(SO3::hat(point)), point);
    EXPECT_TRUE(SO3::fromMatrix(a.matrix()).isApprox(a, 1e-14));

    const SE3 t1(a, Eigen::Vector3d(1, 2, 3));
    const SE3 t2(b, Eigen::Vector3d(-0.5, 0.1, 4));
    EXPECT_LT(((t1 * t2).matrix() - t1.matrix() * t2.matrix()).norm(), 1e-13);
    EXPECT_LT((t1 * point - (t1.matrix() * point.homogeneous()).head<3>()).norm(), 1e-14);
    EXPECT_TRUE((t1 * t1.inverse()).isApprox(SE3(), 1e-14));
    // Compares the group inverse with Eigen's general 4x4 inverse, which knows nothing of the
    // rigid structure.
    EXPECT_LT((t1.inverse().matrix() - t1.matrix().inverse()).norm(), 1e-13);
    EXPECT_TRUE(SE3::fromMatrix(t1.matrix()).isApprox(t1, 1e-14));
    EXPECT_EQ(t1.matrix3x4(), t1.matrix().topRows<3>());
    // Guards the checks above: an isApprox that accepted everything would pass them too.
    EXPECT_FALSE(t1.isApprox(t2, 1e-3));
}

TEST(CalibLie, InvalidRotationsThrow) {
    // Eigen's constructor takes w, x, y, z, so this quaternion has norm 1e-6. `rfind(prefix, 0)`
    // can match only at index 0, which makes it a starts-with test.
    EXPECT_EQ(test::quietExceptionText<std::runtime_error>([] { SO3(Eigen::Quaterniond(0, 0, 0, 1e-6)); }).rfind("Tervalo ", 0),
              0u);
    Eigen::Matrix3d skewed = SO3::exp(Eigen::Vector3d(0.1, 0.2, 0.3)).matrix();
    skewed(0, 1) += 1e-3;
    EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { SO3::fromMatrix(skewed); }).rfind("Tervalo ", 0), 0u);
    // Orthogonal but with determinant -1, so testing only that R^T R is the identity would let it
    // through.
    const Eigen::Matrix3d reflection = Eigen::Vector3d(1, 1, -1).asDiagonal();
    EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { SO3::fromMatrix(reflection); }).rfind("Tervalo ", 0), 0u);
    Eigen::Matrix4d scaled = Eigen::Matrix4d::Identity() * 2.0;
    EXPECT_EQ(test::quietExceptionText<std::runtime_error>([&] { SE3::fromMatrix(scaled); }).rfind("Tervalo ", 0), 0u);
    // A slightly denormalised quaternion is accepted and normalised.
    const SO3 normalised(Eigen::Quaterniond(2.0, 0.0, 0.0, 0.0));
    EXPECT_EQ(normalised.unitQuaternion().w(), 1.0);
}

TEST(CalibLie, AdjointMapsIncrementsAcrossTheTransform) {
    const SE3 t(SO3::exp(Eigen::Vector3d(0.7, -0.3, 1.2)), Eigen::Vector3d(0.4, -2.0, 1.5));
    // T Inc(xi) T^-1 to first order equals Inc(Adj xi), with the calibration's
    // increment Inc(xi) = SE3(Exp(rotation), translation).
    const auto conjugated = [&](const Eigen::VectorXd &xi) -> Eigen::VectorXd {
        // The translation is the head and the rotation the tail; packing the result in the same
        // order is what lets the numerical Jacobian line up with adjoint() block by block.
        const SE3 increment(SO3::exp(xi.tail<3>()), xi.head<3>());
        const SE3 result = t * increment * t.inverse();
        Eigen::Matrix<double, 6, 1> packed;
        packed << result.translation(), result.so3().log();
        return packed;
    };
    EXPECT_JACOBIAN_NEAR(t.adjoint(),
                         test::numericalJacobian(conjugated, Eigen::VectorXd::Zero(6)),
                         test::tolerance::JACOBIAN_DOUBLE);
    const SE3 u(SO3::exp(Eigen::Vector3d(-0.2, 0.5, 0.1)), Eigen::Vector3d(3, 0, -1));
    // The adjoint of a product is the product of the adjoints, in the same order.
    EXPECT_LT(((t * u).adjoint() - t.adjoint() * u.adjoint()).norm(), 1e-12);
    EXPECT_LT((t.inverse().adjoint() * t.adjoint() - Eigen::Matrix<double, 6, 6>::Identity())
                  .norm(),
              1e-13);
    EXPECT_EQ(t.so3().adjoint(), t.so3().matrix());
}

TEST(CalibLie, JacobiansMatchCentralDifferences) {
    // Even the smallest vector has squared norm 5e-6, well above the 1e-10 series threshold, so
    // these cases exercise the closed forms.
    for (const Eigen::Vector3d &phi : {Eigen::Vector3d(0.4, -0.2, 0.1), Eigen::Vector3d(1.0, 2.0, -0.5),
                                       Eigen::Vector3d(1e-3, 0, 2e-3)}) {
        SCOPED_TRACE(::testing::Message() << phi.transpose());
        const SO3 rotation = SO3::exp(phi);
        // To first order Exp(phi + d) = Exp(Jl d) Exp(phi), so removing Exp(phi) on the right
        // leaves Jl d. The right Jacobian puts its increment on the other side, hence the swapped
        // order below.
        const auto left = [&](const Eigen::VectorXd &d) -> Eigen::VectorXd {
            return (SO3::exp(phi + Eigen::Vector3d(d)) * rotation.inverse()).log();
        };
        const auto right = [&](const Eigen::VectorXd &d) -> Eigen::VectorXd {
            return (rotation.inverse() * SO3::exp(phi + Eigen::Vector3d(d))).log();
        };
        Eigen::Matrix3d jl, jr;
        calib::lie::leftJacobianSO3(phi, jl);
        calib::lie::rightJacobianSO3(phi, jr);
        EXPECT_JACOBIAN_NEAR(jl, test::numericalJacobian(left, Eigen::VectorXd::Zero(3)),
                             test::tolerance::JACOBIAN_DOUBLE);
        EXPECT_JACOBIAN_NEAR(jr, test::numericalJacobian(right, Eigen::VectorXd::Zero(3)),
                             test::tolerance::JACOBIAN_DOUBLE);
    }
}

TEST(CalibLie, InverseJacobiansInvertOverTheWholeRange) {
    // The eval() calls turn Eigen expressions into plain vectors, because a braced list needs one
    // element type. The angle pi - 2e-5 lies just outside the band where the limit coefficient is
    // used, and pi lies inside it.
    for (const Eigen::Vector3d &phi :
         {Eigen::Vector3d::Zero().eval(), Eigen::Vector3d(1e-6, 0, 0), Eigen::Vector3d(0.4, -0.2, 0.1),
          (2.5 * AXIS).eval(), ((M_PI - 2e-5) * AXIS).eval(), Eigen::Vector3d(M_PI, 0, 0)}) {
        SCOPED_TRACE(::testing::Message() << phi.transpose());
        Eigen::Matrix3d jl, jlInv, jr, jrInv, jlOfNegated;
        calib::lie::leftJacobianSO3(phi, jl);
        calib::lie::leftJacobianInvSO3(phi, jlInv);
        calib::lie::rightJacobianSO3(phi, jr);
        calib::lie::rightJacobianInvSO3(phi, jrInv);
        calib::lie::leftJacobianSO3(-phi, jlOfNegated);
        EXPECT_TRUE(jlInv.allFinite());
        // (1 + cos theta) loses digits as theta nears pi.
        EXPECT_LT((jl * jlInv - Eigen::Matrix3d::Identity()).norm(), 1e-11);
        EXPECT_LT((jr * jrInv - Eigen::Matrix3d::Identity()).norm(), 1e-11);
        // The right Jacobian at phi is the left one at -phi.
        EXPECT_LT((jr - jlOfNegated).norm(), 1e-15);
    }
    // Within 1e-5 of pi the limit 1 / pi^2 of the coefficient is used; it
    // stays close to the exact inverse.
    const Eigen::Vector3d nearPi = (M_PI - 5e-6) * AXIS;
    Eigen::Matrix3d jl, jlInv;
    calib::lie::leftJacobianSO3(nearPi, jl);
    calib::lie::leftJacobianInvSO3(nearPi, jlInv);
    // Looser than the 1e-11 above because the coefficient is held constant here, 5e-6 away from
    // the angle where it is exact.
    EXPECT_LT((jl * jlInv - Eigen::Matrix3d::Identity()).norm(), 1e-5);
    EXPECT_GT((jl * jlInv - Eigen::Matrix3d::Identity()).norm(), 0.0);
}

TEST(CalibLie, SmallAngleBranchIncludesItsThreshold) {
    // The largest x with x * x <= 1e-10 takes the series I + Phi / 2 + Phi^2 / 6.
    double x = std::sqrt(1e-10);
    while (x * x > 1e-10) x = std::nextafter(x, 0.0);
    while (std::nextafter(x, 1.0) * std::nextafter(x, 1.0) <= 1e-10) x = std::nextafter(x, 1.0);
    // With the other components zero the squared norm is x * x itself, so phi lands on the
    // threshold and not merely near it.
    const Eigen::Vector3d phi(x, 0, 0);
    const Eigen::Matrix3d hat = SO3::hat(phi);
    Eigen::Matrix3d j;
    calib::lie::leftJacobianSO3(phi, j);
    // Exact equality tells the series from the closed form, which could differ in the last bits.
    EXPECT_EQ(j, (Eigen::Matrix3d::Identity() + 0.5 * hat + hat * hat / 6.0).eval());
    calib::lie::rightJacobianInvSO3(phi, j);
    EXPECT_EQ(j, (Eigen::Matrix3d::Identity() + 0.5 * hat + hat * hat / 12.0).eval());
}

TEST(CalibLie, InverseJacobiansRejectAnglesBeyondPi) {
    Eigen::Matrix3d j;
    // Rounding can push an angle slightly past pi, so an excess of 0.5e-10 must pass while 1e-6
    // below must throw.
    EXPECT_NO_THROW(calib::lie::leftJacobianInvSO3(Eigen::Vector3d(M_PI + 0.5e-10, 0, 0), j));
    EXPECT_TRUE(j.allFinite());
    const std::string text =
        test::quietExceptionText<std::runtime_error>([&] { calib::lie::rightJacobianInvSO3(Eigen::Vector3d(0, 0, M_PI + 1e-6), j); });
    EXPECT_EQ(text.rfind("***** Assertion (phi_norm <= M_PI + EPSILON) failed in ", 0), 0u)
        << text;
}

TEST(CalibLie, SplitInverseJacobianOfAPoseVector) {
    Eigen::Matrix<double, 6, 6> j;
    calib::lie::rightJacobianInvSE3Split(Eigen::Matrix<double, 6, 1>::Zero(), j);
    EXPECT_EQ(j, (Eigen::Matrix<double, 6, 6>::Identity()));

    Eigen::Matrix<double, 6, 1> xi;
    // Translation (5, -4, 3), then rotation (0.3, -0.6, 0.2).
    xi << 5, -4, 3, 0.3, -0.6, 0.2;
    calib::lie::rightJacobianInvSE3Split(xi, j);
    Eigen::Matrix3d jrInv;
    calib::lie::rightJacobianInvSO3(xi.tail<3>(), jrInv);
    Eigen::Matrix<double, 6, 6> expected = Eigen::Matrix<double, 6, 6>::Zero();
    expected.topLeftCorner(3, 3) = SO3::exp(xi.tail(3)).matrix();
    expected.bottomRightCorner(3, 3) = jrInv;
    // The whole matrix is compared, so the off-diagonal blocks must be exactly zero and the
    // translation must leave no trace in the result.
    EXPECT_EQ(j, expected);
}

} // namespace
