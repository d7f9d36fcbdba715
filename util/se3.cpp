/*
 * Builds, composes, inverts and compares rigid transforms on the quaternion and translation
 * directly, using matrices only for conversion. The operators and inverse() take quaternions as
 * they come, so rounding drift can build up over a long chain until a caller asks for
 * normalized(). Rescaling happens in fromMatrix, matrix() and normalized(), which share
 * normalizedIfPositive.
 */
#include "util/se3.hpp"

#include <cmath>
#include <ostream>

namespace util {
namespace {

// R(q) v as v + w u + q_xyz x u with u = 2 q_xyz x v: fewer operations than
// the matrix product and exact for unit quaternions.
Eigen::Vector3d rotate(const Eigen::Quaterniond &q, const Eigen::Vector3d &v) {
    const Eigen::Vector3d axis = q.vec();
    const Eigen::Vector3d u = 2.0 * axis.cross(v);
    return v + q.w() * u + axis.cross(u);
}

// Rotating by the product equals rotating by b first and then by a, so the argument order matters.
// Norms multiply: two unit inputs give a unit result up to rounding.
Eigen::Quaterniond hamiltonProduct(const Eigen::Quaterniond &a, const Eigen::Quaterniond &b) {
    return Eigen::Quaterniond(a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z(),
                              a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),
                              a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),
                              a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w());
}

// A zero quaternion has no direction to keep, so it comes back as is instead of turning into NaN
// through a division by zero.
Eigen::Quaterniond normalizedIfPositive(const Eigen::Quaterniond &q) {
    const double squaredNorm = q.coeffs().squaredNorm();
    if (squaredNorm > 0.0) return Eigen::Quaterniond(q.coeffs() / std::sqrt(squaredNorm));
    return q;
}

} // namespace

SE3f SE3f::fromTranslationRotation(const Eigen::Vector3f &translation,
                                   const Eigen::Quaternionf &rotation) {
    SE3f result;
    result.translation_ = translation;
    result.rotation_ = rotation;
    return result;
}

SE3 SE3::fromTranslationRotation(const Eigen::Vector3d &translation,
                                 const Eigen::Quaterniond &rotation) {
    SE3 result;
    result.translation_ = translation;
    result.rotation_ = rotation;
    return result;
}

SE3 SE3::fromMatrix(const Eigen::Matrix4d &matrix) {
    const Eigen::Matrix3d m = matrix.topLeftCorner<3, 3>();
    double w, v[3];
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    // For a rotation matrix a positive trace means w is above 0.5, so dividing by it is stable: s
    // is 2w, and each off-diagonal difference is 4w times a vector component. The identity has
    // trace 3, giving s = 2, w = 1 and f = 0.25.
    if (trace > 0.0) {
        const double s = std::sqrt(trace + 1.0);
        const double f = 0.5 / s;
        w = 0.5 * s;
        v[0] = (m(2, 1) - m(1, 2)) * f;
        v[1] = (m(0, 2) - m(2, 0)) * f;
        v[2] = (m(1, 0) - m(0, 1)) * f;
    } else {
        // Here w may be near zero, so the vector component with the largest diagonal entry becomes
        // the divisor instead. A half turn about x has the diagonal 1, -1, -1 and trace -1: i = 0,
        // s = 2, v[0] = 1 and w = 0.
        int i = 0;
        if (m(1, 1) > m(0, 0)) i = 1;
        if (m(2, 2) > m(i, i)) i = 2;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        const double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
        const double f = 0.5 / s;
        v[i] = 0.5 * s;
        w = (m(k, j) - m(j, k)) * f;
        v[j] = (m(j, i) + m(i, j)) * f;
        v[k] = (m(k, i) + m(i, k)) * f;
    }
    SE3 result;
    result.translation_ = matrix.block<3, 1>(0, 3);
    // Eigen's four-number constructor takes w first, although coeffs() holds it last.
    result.rotation_ = normalizedIfPositive(Eigen::Quaterniond(w, v[0], v[1], v[2]));
    return result;
}

Eigen::Matrix4d SE3::matrix() const {
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    // Eigen's conversion assumes a unit quaternion, hence the rescaling; a zero quaternion yields
    // the identity block.
    result.topLeftCorner<3, 3>() = normalizedIfPositive(rotation_).toRotationMatrix();
    result.block<3, 1>(0, 3) = translation_;
    return result;
}

Eigen::Matrix3d SE3::rotationMatrix() const { return rotation_.toRotationMatrix(); }

SE3 SE3::normalized() const {
    return fromTranslationRotation(translation_, normalizedIfPositive(rotation_));
}

SE3 SE3::inverse() const {
    // The conjugate undoes the rotation only when the quaternion has unit norm, so callers with a
    // drifted one need normalized() first.
    const Eigen::Quaterniond conjugate(rotation_.w(), -rotation_.x(), -rotation_.y(),
                                       -rotation_.z());
    return fromTranslationRotation(-rotate(conjugate, translation_), conjugate);
}

SE3 SE3::operator*(const SE3 &other) const {
    // The right-hand transform acts first: R1 (R2 p + t2) + t1 has the translation R1 t2 + t1 and
    // the rotation R1 R2.
    return fromTranslationRotation(translation_ + rotate(rotation_, other.translation_),
                                   hamiltonProduct(rotation_, other.rotation_));
}

SE3 SE3::operator*(const SE3f &other) const {
    return *this * fromTranslationRotation(other.translation().cast<double>(),
                                           other.rotation().cast<double>());
}

Eigen::Vector3d SE3::operator*(const Eigen::Vector3d &point) const {
    return rotate(rotation_, point) + translation_;
}

bool SE3::isApprox(const SE3 &other, double tolerance) const {
    const auto within = [tolerance](const auto &difference) {
        return difference.cwiseAbs().maxCoeff() <= tolerance;
    };
    if (!within(translation_ - other.translation_)) return false;
    // The sum compares against the negated quaternion. For w = 1 and w = -1 with zero vectors the
    // difference is 2 but the sum is 0, so they match.
    return within(rotation_.coeffs() - other.rotation_.coeffs()) ||
           within(rotation_.coeffs() + other.rotation_.coeffs());
}

std::ostream &operator<<(std::ostream &stream, const SE3 &transform) {
    const Eigen::Vector3d &t = transform.translation();
    const Eigen::Quaterniond &q = transform.rotation();
    return stream << "SE3(t = [" << t.x() << ", " << t.y() << ", " << t.z() << "], q = ["
                  << q.x() << ", " << q.y() << ", " << q.z() << ", " << q.w() << "])";
}

} // namespace util
