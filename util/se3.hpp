#ifndef TERVALO_UTIL_SE3_HPP
#define TERVALO_UTIL_SE3_HPP

// Rigid transforms: the pose of one frame in another, mapping p to R(q) p + t.
// Plain values (translation, then a Hamilton quaternion stored x, y, z, w):
// copy freely, use from any thread. Composition and inversion never normalise
// the quaternion and never allocate; they run many times per frame.

#include <iosfwd>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// Single-precision transform; only built and then composed onto an SE3.
class SE3f {
public:
    SE3f() = default;
    static SE3f fromTranslationRotation(const Eigen::Vector3f &translation,
                                        const Eigen::Quaternionf &rotation);

    const Eigen::Vector3f &translation() const { return translation_; }
    const Eigen::Quaternionf &rotation() const { return rotation_; }

private:
    Eigen::Vector3f translation_ = Eigen::Vector3f::Zero();
    Eigen::Quaternionf rotation_ = Eigen::Quaternionf::Identity();
};

class SE3 {
public:
    // The identity.
    SE3() = default;

    // Holds both as given (no normalisation).
    static SE3 fromTranslationRotation(const Eigen::Vector3d &translation,
                                       const Eigen::Quaterniond &rotation);
    // Translation from column 3, unit quaternion from the upper-left block;
    // the bottom row is ignored.
    static SE3 fromMatrix(const Eigen::Matrix4d &matrix);

    const Eigen::Vector3d &translation() const { return translation_; }
    Eigen::Vector3d &translation() { return translation_; }
    const Eigen::Quaterniond &rotation() const { return rotation_; }
    Eigen::Quaterniond &rotation() { return rotation_; }

    // 4x4 matrix of the normalised quaternion (as stored when its norm is 0).
    Eigen::Matrix4d matrix() const;
    // Rotation matrix of the quaternion as stored.
    Eigen::Matrix3d rotationMatrix() const;
    // Copy with a unit quaternion (unchanged when the quaternion is zero).
    SE3 normalized() const;

    SE3 inverse() const;
    SE3 operator*(const SE3 &other) const;
    // The single-precision transform is widened to double first.
    SE3 operator*(const SE3f &other) const;
    // Maps a point: R(q) p + t.
    Eigen::Vector3d operator*(const Eigen::Vector3d &point) const;

    // Equal translations and equal rotations (q and -q are the same rotation),
    // each component within `tolerance`.
    bool isApprox(const SE3 &other, double tolerance = 1e-9) const;

private:
    Eigen::Vector3d translation_ = Eigen::Vector3d::Zero();
    Eigen::Quaterniond rotation_ = Eigen::Quaterniond::Identity();
};

std::ostream &operator<<(std::ostream &stream, const SE3 &transform);

} // namespace util

#endif
