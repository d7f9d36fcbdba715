#ifndef TERVALO_RECONSTRUCTION_MESH_HPP
#define TERVALO_RECONSTRUCTION_MESH_HPP

// reconstruction::Mesh, the textured triangle mesh of the dense
// reconstruction: positions, normals, per-vertex colours and texture
// coordinates, each indexed by its own per-face triple (as Wavefront OBJ
// indexes them), per-face weights, one bit per face choosing the texture
// material, and one texture image. Exported as OBJ, with an MTL and a PNG
// beside it when textured.
//
// A plain value. Invariants the writers keep: the face count is the length of
// faceVertices; every other per-face array is empty or exactly that long; every
// index is valid for the array it points into; faceTextured is filled only for
// a textured mesh. Meshes are shared through std::shared_ptr from the mesh pool
// (mesh_pool.hpp); one thread fills a mesh, after which any thread may read it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "util/color_array.hpp"

namespace reconstruction {

// One face with its attributes resolved.
struct MeshTriangle {
    std::array<std::array<float, 3>, 3> positions{};
    std::array<std::array<float, 3>, 3> normals{};
    // Each channel in [0, 1].
    std::array<std::array<float, 3>, 3> colors{};
    std::array<std::array<float, 2>, 3> texCoords{};
    float weight = 1.0f;
    // -1 when the mesh has no faceTextured bits, else 0 or 1.
    std::int32_t textured = -1;
};

struct Mesh {
    using Triple = std::array<std::uint32_t, 3>;

    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<float, 3>> normals;
    // (u, v) in the texture, u to the right, v upward (v = 0 the bottom row).
    std::vector<std::array<float, 2>> texCoords;
    util::ColorArray colors;
    std::vector<Triple> faceVertices;
    std::vector<Triple> faceNormals;
    std::vector<Triple> faceColors;
    std::vector<Triple> faceTexCoords;
    std::vector<float> faceWeights;
    std::vector<bool> faceTextured;
    // 8-bit BGR from the texture renderer; the exporter also takes 8-bit grey,
    // 16-bit grey and 8-bit BGRA. Empty when untextured.
    cv::Mat texture;

    // No vertices (faces and texture are not looked at).
    bool empty() const { return vertices.empty(); }

    // Empties every array, the colours and the texture.
    void clear();

    // Face `face` with its attributes; with `faceNormal` (and per-face normal
    // indices) all three normals become the unit face normal (zero for a
    // degenerate face). Throws std::out_of_range for a bad face or index.
    MeshTriangle getTriangle(std::size_t face, bool faceNormal) const;

    // Writes the OBJ at `path` and, when textured, <stem>.mtl and <stem>.png
    // beside it, creating missing directories. A path without a directory
    // saves into the working directory. Each file is replaced whole or not at
    // all, the PNG first and the OBJ last. Throws std::runtime_error when a
    // directory cannot be created or a file cannot be written, and
    // std::out_of_range when the mesh breaks its invariants (nothing is written then).
    void saveObj(const std::string &path) const;
};

} // namespace reconstruction

#endif
