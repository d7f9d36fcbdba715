#ifndef TERVALO_RECONSTRUCTION_TEXTURE_TEXTURE_RENDERER_HPP
#define TERVALO_RECONSTRUCTION_TEXTURE_TEXTURE_RENDERER_HPP

// TextureRenderer keeps the key-frame RGB images in one texture atlas, one
// image per tile, maps texture coordinates of a key frame's image into the
// atlas, and produces the mesh texture: a copy of the atlas in which blended
// faces are re-rendered as the weighted sum of their views and vertex-coloured
// faces get 2 x 2 pixel colour cells in free tiles. The atlas's pixel size is
// fixed by the first image (at most the maximum texture size per side); when
// images or colour cells need more tiles, the tile grid doubles and every tile
// shrinks to half its size. Texture coordinates have u to the right and v
// upward. Owned by the synchronous reconstruction (only when texturing) and
// used by its worker thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "reconstruction/texture/view_candidate.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace tervalo {
class Bitmap;
}

namespace reconstruction {

class TextureRenderer {
public:
    using TexCoord = std::array<float, 2>;

    virtual ~TextureRenderer() = default;

    // Puts the image (grey, RGB, RGBA; resized to the tile) into the id's tile:
    // a new one, or the one the id already has. Throws "invalid channels" for
    // other images; the first image's longer side must be below the maximum
    // texture size.
    virtual void addImage(std::int64_t id, tervalo::Bitmap &image) = 0;
    // Frees the id's tile for reuse (nothing for an unknown id).
    virtual void removeImage(std::int64_t id) = 0;
    // A coordinate of the id's image in the atlas; id 0 gives (0, 0).
    // std::out_of_range for another id without a tile.
    virtual TexCoord atlasCoordinates(std::int64_t id, const TexCoord &uv) const = 0;
    // Starts a texture: a copy of the atlas, colour cells from the start.
    virtual void beginTexture() = 0;
    // Grows the atlas until the coming texture's colour cells fit.
    virtual void reserveColorCells(std::int32_t count) = 0;
    // Re-renders the target triangle (its viewId and uv) as the weighted sum of the views.
    virtual void renderTriangle(const ViewCandidate &target,
                                const std::vector<ViewCandidate> &views) = 0;
    // Writes the corner colours into the next colour cell; their texture coordinates.
    virtual std::array<TexCoord, 3> addColorTriangle(const ViewCandidate &view) = 0;
    // The texture (8-bit BGR; empty before the first image).
    virtual const cv::Mat &getTexture() const = 0;

    // The parameters must outlive the renderer.
    static std::unique_ptr<TextureRenderer> create(const odometry::ParametersSlam &parameters);
};

} // namespace reconstruction

#endif
