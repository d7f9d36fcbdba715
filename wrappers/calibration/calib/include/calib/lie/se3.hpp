#ifndef TERVALO_CALIB_LIE_SE3_HPP
#define TERVALO_CALIB_LIE_SE3_HPP

// calib::lie::SE3, a rigid transform in double precision: a rotation
// (calib::lie::SO3) and a translation, mapping p to R p + t. Transforms are
// named T_<to>_<from> (T_i_c maps camera points into the IMU frame). Part of
// the calibration's header-only Lie-group layer. Plain value: copy freely,
// use from any thread. Tangent vectors are ordered (translation 3, rotation 3),
// the order of the calibration's pose increments
// T <- T * SE3(SO3::exp(d.tail<3>()), d.head<3>()).

#include <Eigen/Core>

#include "calib/lie/so3.hpp"

namespace calib::lie {

class SE3 {
public:
    using Matrix6d = Eigen::Matrix<double, 6, 6>;

    // The identity.
    SE3() = default;
    SE3(const SO3 &rotation, const Eigen::Vector3d &translation)
        : rotation_(rotation), translation_(translation) {}
    // The quaternion is normalised (see SO3).
    SE3(const Eigen::Quaterniond &rotation, const Eigen::Vector3d &translation)
        : rotation_(rotation), translation_(translation) {}

    // From [R t; 0 0 0 1]: R is checked (see SO3::fromMatrix), the bottom row
    // is not read.
    static SE3 fromMatrix(const Eigen::Matrix4d &matrix) {
        return SE3(SO3::fromMatrix(matrix.topLeftCorner<3, 3>()), matrix.topRightCorner<3, 1>());
    }

    SE3 inverse() const {
        const SO3 inverseRotation = rotation_.inverse();
        return SE3(inverseRotation, -(inverseRotation * translation_));
    }

    SE3 operator*(const SE3 &other) const {
        return SE3(rotation_ * other.rotation_, rotation_ * other.translation_ + translation_);
    }

    SE3 &operator*=(const SE3 &other) { return *this = *this * other; }

    // Maps a point.
    Eigen::Vector3d operator*(const Eigen::Vector3d &point) const {
        return rotation_ * point + translation_;
    }

    Eigen::Matrix4d matrix() const {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = rotation_.matrix();
        m.topRightCorner<3, 1>() = translation_;
        return m;
    }

    Eigen::Matrix<double, 3, 4> matrix3x4() const { return matrix().topRows<3>(); }

    // Adj with T Exp(xi) T^-1 = Exp(Adj xi) for xi = (translation, rotation):
    // [R, [t]x R; 0, R].
    Matrix6d adjoint() const {
        const Eigen::Matrix3d r = rotation_.matrix();
        Matrix6d adj;
        adj.topLeftCorner<3, 3>() = r;
        adj.topRightCorner<3, 3>() = SO3::hat(translation_) * r;
        adj.bottomLeftCorner<3, 3>().setZero();
        adj.bottomRightCorner<3, 3>() = r;
        return adj;
    }

    const SO3 &so3() const { return rotation_; }
    SO3 &so3() { return rotation_; }
    const Eigen::Vector3d &translation() const { return translation_; }
    Eigen::Vector3d &translation() { return translation_; }
    Eigen::Matrix3d rotationMatrix() const { return rotation_.matrix(); }
    const Eigen::Quaterniond &unitQuaternion() const { return rotation_.unitQuaternion(); }

    // Rotations within `tolerance` radians and translations within `tolerance`
    // per coordinate.
    bool isApprox(const SE3 &other, double tolerance = 1e-9) const {
        return rotation_.isApprox(other.rotation_, tolerance) &&
               (translation_ - other.translation_).cwiseAbs().maxCoeff() <= tolerance;
    }

private:
    SO3 rotation_;
    Eigen::Vector3d translation_ = Eigen::Vector3d::Zero();
};

} // namespace calib::lie

#endif
