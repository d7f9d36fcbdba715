/*
 * Rewrites a linear IMU factor in two steps. The first replaces the separate position and velocity
 * columns by columns over their changes; the second expresses those changes in the first pose's
 * frame and the two orientations by a relative rotation and a tilt against the vertical. Each step
 * solves for its new coefficients with a pseudo-inverse from a QR decomposition, then sets the
 * constant term so that the residual at the given states equals the caller's offset. toRecovered
 * chains both steps.
 */
#include "aft/backend/imu_factor_recovery.hpp"

#include <cmath>

#include <Eigen/QR>

#include "least_squares/factors/quaternion_helpers.hpp"

namespace aft {
namespace {

using Vector9d = Eigen::Matrix<double, 9, 1>;
using Matrix43 = Eigen::Matrix<double, 4, 3>;

Eigen::Vector4d coefficients(const util::SE3 &pose) { return pose.rotation().coeffs(); }

Eigen::Map<const Vector9d> block9(const double *values) { return Eigen::Map<const Vector9d>(values); }

// d R(q)^T / d(rotation error i) at q, applied to x: column i.
Eigen::Matrix3d transposedRotationDerivative(const Eigen::Vector4d &q, const Eigen::Vector3d &x) {
    Eigen::Matrix<double, 9, 4> derivative;
    rotationMatrixWithQuaternionJacobian(q, derivative);
    const Matrix43 t = quaternionPlusJacobian(q);
    Eigen::Matrix3d out = Eigen::Matrix3d::Zero();
    // Chain rule over the four quaternion values: column k of derivative holds the nine entries of
    // dR/dq_k, which are transposed and applied to x, and t(k, i) says how q_k moves with rotation
    // error i.
    for (int k = 0; k < 4; ++k) {
        const Eigen::Map<const Eigen::Matrix3d> yk(derivative.col(k).data());
        const Eigen::Vector3d yx = yk.transpose() * x;
        for (int i = 0; i < 3; ++i) out.col(i) += t(k, i) * yx;
    }
    return out;
}

} // namespace

Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q) { return Eigen::Vector4d(-q.x(), -q.y(), -q.z(), q.w()); }

// Rotates by the conjugate without building a matrix; the formula relies on a unit quaternion. For
// a quarter turn about z and a = (1, 0, 0), w t is (0, -1, 0) and u x t is (-1, 0, 0), so the
// result is (0, -1, 0).
Eigen::Vector3d rotateIntoPoseFrame(const util::SE3 &pose, const Eigen::Vector3d &a) {
    const Eigen::Quaterniond &q = pose.rotation();
    const Eigen::Vector3d u = -q.vec();
    const Eigen::Vector3d t = 2.0 * u.cross(a);
    return a + q.w() * t + u.cross(t);
}

void perpendicularBasis(const Eigen::Vector3d &u, Eigen::Vector3d &b1, Eigen::Vector3d &b2) {
    const Eigen::Vector3d a = u.cwiseAbs();
    Eigen::Vector3d axis;
    // Ties go to x first, then y. For u = (0, 0, -1) x is chosen, which gives b1 = (0, -1, 0) and
    // b2 = (-1, 0, 0).
    if (a.y() >= a.x() && a.x() <= a.z()) {
        axis = Eigen::Vector3d::UnitX();
    } else if (a.y() <= a.x() && a.y() <= a.z()) {
        axis = Eigen::Vector3d::UnitY();
    } else {
        axis = Eigen::Vector3d::UnitZ();
    }
    b1 = u.cross(axis);
    const double length = b1.norm();
    // A zero u has a zero cross product; b1 and b2 then stay zero rather than becoming NaN.
    if (length > 0.0) b1 /= length;
    b2 = u.cross(b1);
}

void ImuFactorRecovery::toRelative(const Input<LinearImuFactor> &input, RelativeImuFactor &out) {
    const LinearImuFactor &f = *input.factor;
    out.q0 = f.q0;
    out.q1 = f.q1;
    out.deltaTime = input.deltaTime;
    const auto j0 = f.J0();
    const auto j1 = f.J1();
    // Rotation-error and bias columns carry over unchanged, since these quantities occur in both
    // forms. They are only renumbered, because B has no position or velocity columns between them.
    out.B.middleCols<3>(0) = j0.middleCols<3>(3);
    out.B.middleCols<3>(3) = j0.middleCols<3>(9);
    out.B.middleCols<3>(6) = j0.middleCols<3>(12);
    out.B.middleCols<3>(9) = j1.middleCols<3>(3);
    out.B.middleCols<3>(12) = j1.middleCols<3>(9);
    out.B.middleCols<3>(15) = j1.middleCols<3>(12);

    // (dp, dv) = (p0, p1, v0, v1) M; the position and velocity columns are
    // fitted, in the least-squares sense, by columns over dp and dv only.
    const double dt = input.deltaTime;
    Eigen::Matrix<double, 4, 2> m;
    // Rows stand for p0, p1, v0, v1 and columns for dp = p1 - p0 - dt v0 and dv = v1 - v0. The p1
    // and v1 rows form an identity, so the rank is 2 for every dt and the triangular solve below
    // has no zero pivot.
    m << -1.0, 0.0, 1.0, 0.0, -dt, -1.0, 0.0, 1.0;
    const Eigen::HouseholderQR<Eigen::Matrix<double, 4, 2>> qr(m);
    const Eigen::Matrix4d q = qr.householderQ();
    // From M = Q R, the pseudo-inverse is R^-1 times the transposed first two columns of Q. For dt
    // = 0 its first row is (-0.5, 0.5, 0, 0), so the dp columns become half of (p1 columns - p0
    // columns).
    const Eigen::Matrix<double, 2, 4> pseudoInverse =
        qr.matrixQR().topRows<2>().triangularView<Eigen::Upper>().solve(q.leftCols<2>().transpose());
    // Must stay in the row order of m, since index i pairs the two in the sum.
    const Eigen::Matrix<double, 15, 3> k[4] = {j0.middleCols<3>(0), j1.middleCols<3>(0), j0.middleCols<3>(6),
                                               j1.middleCols<3>(6)};
    out.B.middleCols<3>(18).setZero();
    out.B.middleCols<3>(21).setZero();
    for (int i = 0; i < 4; ++i) {
        out.B.middleCols<3>(18) += pseudoInverse(0, i) * k[i];
        out.B.middleCols<3>(21) += pseudoInverse(1, i) * k[i];
    }

    const auto vb0 = block9(input.velocityBias0);
    const auto vb1 = block9(input.velocityBias1);
    // The rotation errors at 0 and 9 stay zero: the states are taken to lie at the orientations q0
    // and q1 themselves.
    Eigen::Matrix<double, 24, 1> z = Eigen::Matrix<double, 24, 1>::Zero();
    z.segment<6>(3) = vb0.tail<6>();
    z.segment<6>(12) = vb1.tail<6>();
    z.segment<3>(18) = input.pose1->translation() - (input.pose0->translation() + dt * vb0.head<3>());
    z.segment<3>(21) = vb1.head<3>() - vb0.head<3>();
    // Fixing c this way makes the residual at these states equal the offset, even where the
    // least-squares fit did not reproduce the position and velocity columns exactly.
    out.c = Eigen::Map<const Eigen::Matrix<double, 15, 1>>(input.offset) - out.B * z;
}

// Only B is read from the relative factor; its constant term and orientations are not.
// Orientations come from the poses, so these must match the point at which B was formed. The
// referenceRotation is the relative rotation at these states, which makes the rotation error there
// zero.
void ImuFactorRecovery::fromRelative(const Input<RelativeImuFactor> &input, NonLinearRecoveredImuFactor &out) {
    const RelativeImuFactor &g = *input.factor;
    const Eigen::Vector4d q0 = coefficients(*input.pose0);
    const Eigen::Vector4d q1 = coefficients(*input.pose1);
    const Eigen::Vector4d qRel = quaternionLeftProductMatrix(quaternionConjugate(q0)) * q1;
    out.referenceRotation = qRel;
    const Eigen::Vector3d down(0.0, 0.0, -1.0);
    // The downward direction seen from the first pose. A turn about the vertical does not change
    // it, so its two components along the basis measure tilt alone.
    const Eigen::Vector3d d = rotateIntoPoseFrame(*input.pose0, down);
    Eigen::Vector3d b1, b2;
    perpendicularBasis(d, b1, b2);
    out.gravityBasis.col(0) = b1;
    out.gravityBasis.col(1) = b2;

    const double dt = input.deltaTime;
    const auto vb0 = block9(input.velocityBias0);
    const auto vb1 = block9(input.velocityBias1);
    const Eigen::Vector3d dp = input.pose1->translation() - input.pose0->translation() - dt * vb0.head<3>();
    const Eigen::Vector3d dv = vb1.head<3>() - vb0.head<3>();
    Eigen::Matrix<double, 23, 1> z = Eigen::Matrix<double, 23, 1>::Zero();
    // Layout of z: tilt 0, relative rotation error 2 (left at zero), position change 5, velocity
    // change 8, first biases 11, second biases 17. Both tilt entries vanish up to rounding, as the
    // basis is perpendicular to d.
    z(0) = b1.dot(d);
    z(1) = b2.dot(d);
    z.segment<3>(5) = rotateIntoPoseFrame(*input.pose0, dp);
    z.segment<3>(8) = rotateIntoPoseFrame(*input.pose0, dv);
    z.segment<6>(11) = vb0.tail<6>();
    z.segment<6>(17) = vb1.tail<6>();

    // Jacobian of (R0^T dp, R0^T dv, relative rotation error, tilt) by
    // (dp, dv, rotation error 0, rotation error 1) at the linearisation point.
    const Eigen::Matrix3d r0t = input.pose0->rotation().toRotationMatrix().transpose();
    const Matrix43 t0 = quaternionPlusJacobian(q0);
    const Matrix43 t1 = quaternionPlusJacobian(q1);
    const Matrix43 tRel = quaternionPlusJacobian(qRel);
    const Eigen::Vector4d conjugation(-1.0, -1.0, -1.0, 1.0);
    Eigen::Matrix<double, 11, 12> h = Eigen::Matrix<double, 11, 12>::Zero();
    h.block<3, 3>(0, 0) = r0t;
    // The changes are rotated by R0^T, so the first orientation's error moves them even while dp
    // and dv are held fixed.
    h.block<3, 3>(0, 6) = transposedRotationDerivative(q0, dp);
    h.block<3, 3>(3, 3) = r0t;
    h.block<3, 3>(3, 6) = transposedRotationDerivative(q0, dv);
    // The relative quaternion is conj(q0) times q1. Written as a right product with q1 acting on
    // the sign-flipped q0, it is linear in q0, which gives this derivative; the left product in
    // the next block does the same for q1.
    h.block<3, 3>(6, 6) =
        tRel.transpose() * quaternionRightProductMatrix(q1) * conjugation.asDiagonal() * t0;
    h.block<3, 3>(6, 9) = tRel.transpose() * quaternionLeftProductMatrix(quaternionConjugate(q0)) * t1;
    h.block<2, 3>(9, 6) = out.gravityBasis.transpose() * transposedRotationDerivative(q0, down);

    // H has full row rank (its null direction is the common turn about the
    // vertical), so N = H^+ from a QR of H^T.
    const Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>> qr(h.transpose());
    const Eigen::Matrix<double, 12, 12> q = qr.householderQ();
    // With H^T = Q R, this is R^-1 Q1^T, the transpose of H^+, where Q1 is the first 11 columns of
    // Q. The QR does not pivot, so the solve depends on the full rank stated above.
    const Eigen::Matrix<double, 11, 12> nTransposed =
        qr.matrixQR().topRows<11>().triangularView<Eigen::Upper>().solve(q.leftCols<11>().transpose());

    Eigen::Matrix<double, 15, 12> b12;
    // The columns must follow those of h: dp, dv, rotation error 0, rotation error 1. The product
    // with H^+ then solves P H = B12 in the least-squares sense, and any part of B12 along the
    // null direction of H drops out.
    b12 << g.B.middleCols<3>(18), g.B.middleCols<3>(21), g.B.middleCols<3>(0), g.B.middleCols<3>(9);
    const Eigen::Matrix<double, 15, 11> p = b12 * nTransposed.transpose();
    // P is ordered like the rows of h (position 0, velocity 3, rotation 6, tilt 9), while the
    // result puts tilt first, then rotation, position and velocity. The bias columns do not depend
    // on H and are copied.
    out.coefficients.middleCols<3>(5) = p.middleCols<3>(0);
    out.coefficients.middleCols<3>(8) = p.middleCols<3>(3);
    out.coefficients.middleCols<3>(2) = p.middleCols<3>(6);
    out.coefficients.middleCols<2>(0) = p.middleCols<2>(9);
    out.coefficients.middleCols<3>(11) = g.B.middleCols<3>(3);
    out.coefficients.middleCols<3>(14) = g.B.middleCols<3>(6);
    out.coefficients.middleCols<3>(17) = g.B.middleCols<3>(12);
    out.coefficients.middleCols<3>(20) = g.B.middleCols<3>(15);
    // As in toRelative, the constant term absorbs what the fit dropped, so the residual at these
    // states is still the given one.
    out.offset = Eigen::Map<const Eigen::Matrix<double, 15, 1>>(input.offset) - out.coefficients * z;
    out.dt = input.deltaTime;
}

void ImuFactorRecovery::toRecovered(const Input<LinearImuFactor> &input, NonLinearRecoveredImuFactor &out) {
    RelativeImuFactor relative;
    toRelative(input, relative);
    // The second step gets the same offset as the first, so the constant term computed by
    // toRelative does not influence the result. The pointer to the local factor is needed just for
    // the call below.
    Input<RelativeImuFactor> second{&relative, input.pose0,     input.pose1, input.velocityBias0,
                                    input.velocityBias1, input.deltaTime, input.offset};
    fromRelative(second, out);
}

} // namespace aft
