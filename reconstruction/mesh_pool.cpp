/*
 * Builds the mesh pool, handing the allocator a factory that makes each new mesh empty.
 */
#include "reconstruction/mesh_pool.hpp"

namespace reconstruction {

std::unique_ptr<util::Allocator<Mesh>> createMeshPool() {
    return std::make_unique<util::Allocator<Mesh>>([] { return std::make_unique<Mesh>(); },
                                                   MESH_POOL_NAME, 0);
}

} // namespace reconstruction
