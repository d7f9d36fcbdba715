#ifndef TERVALO_API_MAPPING_MESH_WRAPPER_HPP
#define TERVALO_API_MAPPING_MESH_WRAPPER_HPP

// slam::MeshWrapper: a dense-reconstruction mesh as the public
// tervalo::mapping::Mesh. Shares the mesh (never copies it); the mesh is not
// changed once it reached the mapper, so every operation may be called from
// any thread. Made by the mapper whenever a different mesh arrives.

#include <memory>

#include "tervalo/mapping.hpp"

namespace reconstruction {
struct Mesh;
}

namespace slam {

class MeshWrapper : public tervalo::mapping::Mesh {
public:
    explicit MeshWrapper(std::shared_ptr<reconstruction::Mesh> mesh);

    bool empty() const override;
    bool hasNormals() const override;
    std::size_t vertexCount() const override;
    std::size_t normalCount() const override;
    std::size_t faceCount() const override;
    // Normals are the unit face normal; std::out_of_range for a bad face.
    Triangle getTriangle(std::size_t face) const override;
    const tervalo::Vector3f *getPositionData() const override;
    const tervalo::Vector3f *getNormalData() const override;
    const std::uint32_t *getFaceVertices() const override;
    const std::uint32_t *getFaceNormals() const override;
    // Nothing is written for an empty mesh.
    void saveObj(const std::string &path) const override;

    // The wrapped mesh, to recognise it when it is offered again.
    const reconstruction::Mesh *wrapped() const { return mesh.get(); }

private:
    std::shared_ptr<reconstruction::Mesh> mesh;
};

} // namespace slam

#endif
