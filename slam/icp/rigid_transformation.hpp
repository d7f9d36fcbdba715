#ifndef TERVALO_SLAM_ICP_RIGID_TRANSFORMATION_HPP
#define TERVALO_SLAM_ICP_RIGID_TRANSFORMATION_HPP

// Rigid transforms of ICP point clouds in single precision: the check that a
// 4x4 matrix is a rigid transform, its projection onto the nearest one, and
// applying one to a cloud (points and normals). Stateless free functions,
// callable from any thread on clouds that thread owns.

#include <Eigen/Core>

#include "util/point_cloud.hpp"

namespace slam {

// An orthonormal rotation block with determinant 1 (within 1e-3), a bottom
// row (0, 0, 0, 1) and finite entries.
bool isRigidTransformation(const Eigen::Matrix4f &matrix);

// The rotation block replaced by the nearest rotation (by SVD), the bottom
// row set to (0, 0, 0, 1).
Eigen::Matrix4f correctRigidTransformation(const Eigen::Matrix4f &matrix);

// Moves the points and rotates the normals in place. A matrix that is not a
// rigid transform throws IcpTransformationError, with the cloud unchanged.
void transformCloud(util::PointCloud &cloud, const Eigen::Matrix4f &matrix);

// Rotation angle (radians) of the rotation block.
float rotationAngle(const Eigen::Matrix4f &matrix);

} // namespace slam

#endif
