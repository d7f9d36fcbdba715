/*
 * Presents a reconstruction mesh through the public mesh interface without copying its arrays. The
 * wrapper shares ownership of the mesh, and the raw pointers it returns lead into the mesh's own
 * vectors, so they last only while the mesh lives and those vectors are not resized. Empty arrays
 * give null pointers.
 */
#include "api/mapping/mesh_wrapper.hpp"

#include <utility>

#include "reconstruction/mesh.hpp"

namespace slam {
namespace {

// The position and normal getters read these arrays through a cast, which needs elements of equal
// size.
static_assert(sizeof(tervalo::Vector3f) == sizeof(std::array<float, 3>));
static_assert(sizeof(reconstruction::Mesh::Triple) == 3 * sizeof(std::uint32_t));

tervalo::Vector3f toVector(const std::array<float, 3> &v) { return {v[0], v[1], v[2]}; }

} // namespace

// The mesh must not be null, as the methods dereference it; MapperImpl::setMesh turns null away
// beforehand.
MeshWrapper::MeshWrapper(std::shared_ptr<reconstruction::Mesh> mesh) : mesh(std::move(mesh)) {}

bool MeshWrapper::empty() const { return mesh->empty(); }

bool MeshWrapper::hasNormals() const { return !mesh->normals.empty(); }

std::size_t MeshWrapper::vertexCount() const { return mesh->vertices.size(); }

std::size_t MeshWrapper::normalCount() const { return mesh->normals.size(); }

std::size_t MeshWrapper::faceCount() const { return mesh->faceVertices.size(); }

tervalo::mapping::Mesh::Triangle MeshWrapper::getTriangle(std::size_t face) const {
    const reconstruction::MeshTriangle t = mesh->getTriangle(face, true);
    Triangle out;
    for (int i = 0; i < 3; ++i) {
        out.positions[i] = toVector(t.positions[i]);
        out.normals[i] = toVector(t.normals[i]);
    }
    return out;
}

const tervalo::Vector3f *MeshWrapper::getPositionData() const {
    if (mesh->empty()) return nullptr;
    return reinterpret_cast<const tervalo::Vector3f *>(mesh->vertices.data());
}

const tervalo::Vector3f *MeshWrapper::getNormalData() const {
    if (mesh->normals.empty()) return nullptr;
    return reinterpret_cast<const tervalo::Vector3f *>(mesh->normals.data());
}

const std::uint32_t *MeshWrapper::getFaceVertices() const {
    if (mesh->empty() || mesh->faceVertices.empty()) return nullptr;
    // The indices lie flat, three per face, so face 2 has entries 6, 7 and 8. Calling front()
    // needs the empty check above.
    return mesh->faceVertices.front().data();
}

const std::uint32_t *MeshWrapper::getFaceNormals() const {
    if (mesh->normals.empty() || mesh->faceNormals.empty()) return nullptr;
    return mesh->faceNormals.front().data();
}

void MeshWrapper::saveObj(const std::string &path) const {
    // An empty mesh writes no file.
    if (mesh->empty()) return;
    mesh->saveObj(path);
}

} // namespace slam
