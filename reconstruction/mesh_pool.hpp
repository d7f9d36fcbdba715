#ifndef TERVALO_RECONSTRUCTION_MESH_POOL_HPP
#define TERVALO_RECONSTRUCTION_MESH_POOL_HPP

// The pool of meshes the asynchronous reconstruction builds into: "Mesh
// allocator", empty at first, growing 5 meshes at a time up to 100. The
// reconstruction owns it; its worker alone acquires from it (see
// util::Allocator for the threading rules).

#include <memory>

#include "reconstruction/mesh.hpp"
#include "util/allocator.hpp"

namespace reconstruction {

inline constexpr const char *MESH_POOL_NAME = "Mesh allocator";

std::unique_ptr<util::Allocator<Mesh>> createMeshPool();

} // namespace reconstruction

#endif
