#ifndef TERVALO_RECONSTRUCTION_EIGEN_VECTOR_HPP
#define TERVALO_RECONSTRUCTION_EIGEN_VECTOR_HPP

// Eigen views of the reconstruction's plain float triples (mesh vertices,
// point-cloud positions and normals). Free functions: any thread.

#include <array>

#include <Eigen/Core>

#include "tervalo/types.hpp"

namespace reconstruction {

inline Eigen::Vector3f toEigen(const std::array<float, 3> &v) { return {v[0], v[1], v[2]}; }
inline Eigen::Vector3f toEigen(const tervalo::Vector3f &v) { return {v.x, v.y, v.z}; }

} // namespace reconstruction

#endif
