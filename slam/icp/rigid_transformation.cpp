/*
 * Tests, repairs and applies rigid 4x4 transforms. The test allows rounding in the rotation block
 * but wants an exact bottom row, and transformCloud() runs it before touching a point, so a
 * rejected matrix leaves the cloud as it was.
 */
#include "slam/icp/rigid_transformation.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/icp/icp_errors.hpp"

namespace slam {

namespace {
constexpr float RIGID_TOLERANCE = 1e-3f;
}

bool isRigidTransformation(const Eigen::Matrix4f &matrix) {
    if (!matrix.allFinite()) return false;
    const Eigen::Matrix3f rotation = matrix.topLeftCorner<3, 3>();
    const float orthogonality = (rotation * rotation.transpose() - Eigen::Matrix3f::Identity()).norm();
    // Huge finite entries can overflow to infinity or NaN here; the negated comparison rejects
    // both.
    if (!(orthogonality <= RIGID_TOLERANCE)) return false;
    // A reflection is orthonormal too, but its determinant of -1 misses 1 by 2.
    if (!(std::abs(rotation.determinant() - 1.0f) <= RIGID_TOLERANCE)) return false;
    return matrix(3, 0) == 0.0f && matrix(3, 1) == 0.0f && matrix(3, 2) == 0.0f && matrix(3, 3) == 1.0f;
}

Eigen::Matrix4f correctRigidTransformation(const Eigen::Matrix4f &matrix) {
    const Eigen::Matrix3f rotation = matrix.topLeftCorner<3, 3>();
    Eigen::JacobiSVD<Eigen::Matrix3f> svd(rotation, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f nearest = svd.matrixU() * svd.matrixV().transpose();
    if (nearest.determinant() < 0.0f) {
        // A reflection: flip the axis of the smallest singular value.
        Eigen::Matrix3f u = svd.matrixU();
        // Eigen sorts singular values in decreasing order, so column 2 belongs to the smallest.
        u.col(2) = -u.col(2);
        nearest = u * svd.matrixV().transpose();
    }
    Eigen::Matrix4f corrected = Eigen::Matrix4f::Identity();
    corrected.topLeftCorner<3, 3>() = nearest;
    corrected.topRightCorner<3, 1>() = matrix.topRightCorner<3, 1>();
    return corrected;
}

void transformCloud(util::PointCloud &cloud, const Eigen::Matrix4f &matrix) {
    if (!isRigidTransformation(matrix)) {
        throw IcpTransformationError("RigidTransformation: Error, rotation matrix is not orthogonal.");
    }
    const Eigen::Matrix3f rotation = matrix.topLeftCorner<3, 3>();
    const Eigen::Vector3f translation = matrix.topRightCorner<3, 1>();
    for (Eigen::Vector3f &point : cloud.points) point = rotation * point + translation;
    // Normals are directions, so the translation does not apply.
    for (Eigen::Vector3f &normal : cloud.normals) normal = rotation * normal;
}

float rotationAngle(const Eigen::Matrix4f &matrix) {
    const float cosine = 0.5f * (matrix.topLeftCorner<3, 3>().trace() - 1.0f);
    // Rounding can push the cosine past 1, where acos gives NaN. A quarter turn has trace 1,
    // cosine 0 and angle pi/2.
    return std::acos(std::clamp(cosine, -1.0f, 1.0f));
}

} // namespace slam
