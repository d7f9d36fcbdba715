#ifndef TERVALO_RECONSTRUCTION_TEXTURE_VIEW_CANDIDATE_HPP
#define TERVALO_RECONSTRUCTION_TEXTURE_VIEW_CANDIDATE_HPP

// One possible texture source of one mesh face: a key-frame image with the
// face's corners in it, or the face's own corner colours. Filled by the view
// selection, weighted by the UV mapper and painted by the texture renderer.
// A plain value.

#include <array>
#include <cstdint>

namespace reconstruction {

struct ViewCandidate {
    // The key frame whose RGB image textures the face; 0 for a vertex-coloured face.
    std::int64_t viewId = 0;
    // Per corner u = x / image width, v = 1 - y / image height.
    std::array<std::array<float, 2>, 3> uv{};
    // R, G, B per corner; used only with colorOnly.
    std::array<std::array<std::uint8_t, 3>, 3> vertexColors{};
    bool colorOnly = false;
    // The view's score; after selection, its share in the face's blend.
    float weight = 0.0f;
};

} // namespace reconstruction

#endif
