/*
 * Extracts and replaces yaw, reduces a covariance to one length and fits a rigid transform, using
 * Eigen throughout. replaceYaw relies on yawOnlyRotation; the other functions stand alone.
 */
#include "util/rotation.hpp"

#include <cmath>

#include <Eigen/SVD>

namespace util {

Eigen::Matrix3d yawOnlyRotation(const Eigen::Matrix3d &rotation) {
    // For a pure turn t about z the arguments are 2 sin t and 2 cos t, and the factor 2 cancels.
    const double yaw =
        std::atan2(rotation(1, 0) - rotation(0, 1), rotation(1, 1) + rotation(0, 0));
    const double c = std::cos(yaw);
    const double s = std::sin(yaw);
    Eigen::Matrix3d result;
    result << c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0;
    return result;
}

Eigen::Vector4d replaceYaw(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    const Eigen::Quaterniond qa = quaternionFromWxyz(a).normalized();
    const Eigen::Quaterniond qb = quaternionFromWxyz(b).normalized();
    // The turn is relative to b's own frame, so it multiplies qb from the right.
    const Eigen::Matrix3d turn =
        yawOnlyRotation(qb.toRotationMatrix().transpose() * qa.toRotationMatrix());
    return quaternionToWxyz(qb * Eigen::Quaterniond(turn));
}

double horizontalUncertainty(const Eigen::Matrix3d &covariance) {
    // Variances 0.04 and 0.03 without correlation have norm 0.05, giving about 0.224.
    return std::sqrt(covariance.topLeftCorner<2, 2>().norm());
}

Eigen::Matrix4d alignPointSets(const Eigen::Matrix3d &crossCovariance,
                               const Eigen::Vector3d &pCentroid,
                               const Eigen::Vector3d &qCentroid) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(crossCovariance,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d &u = svd.matrixU();
    const Eigen::Matrix3d &v = svd.matrixV();
    Eigen::Matrix3d rotation = v * u.transpose();
    if (rotation.determinant() < 0.0) {
        // Singular values come in decreasing order, so negating the last axis removes the
        // reflection at the least cost to the fit.
        rotation = v * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * u.transpose();
    }
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    result.topLeftCorner<3, 3>() = rotation;
    result.block<3, 1>(0, 3) = qCentroid - rotation * pCentroid;
    return result;
}

} // namespace util
