#ifndef TERVALO_LEAST_SQUARES_FACTORS_QUATERNION_HELPERS_HPP
#define TERVALO_LEAST_SQUARES_FACTORS_QUATERNION_HELPERS_HPP

// The quaternion conventions of every factor, as pure functions in single and
// double precision. Quaternions are 4-vectors stored (x, y, z, w), w the
// scalar part; products are Hamilton products; nothing is normalised. A 3x4
// or 4x4 Jacobian has one column per stored coefficient, x, y, z, w. Any
// thread; no allocation.

#include <Eigen/Core>

namespace aft {

// QL(q) with q (x) p = QL(q) p.
Eigen::Matrix4d quaternionLeftProductMatrix(const Eigen::Vector4d &q);
Eigen::Matrix4f quaternionLeftProductMatrix(const Eigen::Vector4f &q);

// QR(q) with p (x) q = QR(q) p.
Eigen::Matrix4d quaternionRightProductMatrix(const Eigen::Vector4d &q);
Eigen::Matrix4f quaternionRightProductMatrix(const Eigen::Vector4f &q);

// R(q) in homogeneous form (|q|^2 times the rotation for a non-unit q) and its
// derivatives by x, y, z, w: column j of `derivative` holds dR/dq_j stacked
// column by column (row 3c + r is dR(r, c)/dq_j).
Eigen::Matrix3d rotationMatrixWithQuaternionJacobian(const Eigen::Vector4d &q,
                                                     Eigen::Matrix<double, 9, 4> &derivative);
Eigen::Matrix3f rotationMatrixWithQuaternionJacobian(const Eigen::Vector4f &q,
                                                     Eigen::Matrix<float, 9, 4> &derivative);

// Rotation vector Log(q), the same for q and -q (but at w = 0), and its
// derivative by q when `jacobian` is given. Below 0.51 degrees (|w| >= 0.99999)
// the small-angle form 2 sign(w) v.
Eigen::Vector3d quaternionLog(const Eigen::Vector4d &q, Eigen::Matrix<double, 3, 4> *jacobian = nullptr);
Eigen::Vector3f quaternionLog(const Eigen::Vector4f &q, Eigen::Matrix<float, 3, 4> *jacobian = nullptr);

// e(a, b) = Log(b* (x) a) / 2, half the rotation vector that takes b to a on
// b's side (a = b (x) r), and its derivative by a when `jacobian` is given.
Eigen::Vector3d quaternionErrorVector(const Eigen::Vector4d &a, const Eigen::Vector4d &b,
                                      Eigen::Matrix<double, 3, 4> *jacobian = nullptr);
Eigen::Vector3f quaternionErrorVector(const Eigen::Vector4f &a, const Eigen::Vector4f &b,
                                      Eigen::Matrix<float, 3, 4> *jacobian = nullptr);

// The update of orientation blocks by a tangent step delta (half a rotation
// vector): q [+] delta = q (x) quaternionExp(2 delta).

// The quaternion (sin(t/2) v/t, cos(t/2)) of the rotation vector v, t = |v|,
// with a series below t^2 = 1e-10; optionally its 4x3 derivative by v.
Eigen::Vector4d quaternionExp(const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *derivative = nullptr);
Eigen::Vector4d quaternionBoxPlus(const Eigen::Vector4d &q, const Eigen::Vector3d &delta);
// d(q [+] delta)/d delta at delta = 0: the first three columns of QL(q).
Eigen::Matrix<double, 4, 3> quaternionPlusJacobian(const Eigen::Vector4d &q);

} // namespace aft

#endif
