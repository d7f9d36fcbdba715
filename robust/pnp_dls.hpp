#ifndef TERVALO_ROBUST_PNP_DLS_HPP
#define TERVALO_ROBUST_PNP_DLS_HPP

// Direct least-squares perspective-n-point (DLS): the pose of a calibrated
// camera from n >= 4 correspondences, every stationary point of the
// least-squares cost over the Cayley rotation parameters at once. Any thread
// may call; each thread keeps its own work matrices.

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace robust {

// features: normalized image points; worldPoints: index-aligned, at least as
// many. randomTerm: a random 4-vector in [-1, 1) (it separates the solutions).
// Appends every solution with all points at non-negative depth: camera point
// R(q) * X + t. Fewer than four correspondences give no solution.
void solvePnpDls(const std::vector<Eigen::Vector2d> &features,
                 const std::vector<Eigen::Vector3d> &worldPoints, const Eigen::Vector4d &randomTerm,
                 std::vector<Eigen::Quaterniond> *rotations,
                 std::vector<Eigen::Vector3d> *translations);

} // namespace robust

#endif
