#ifndef TERVALO_UTIL_IMAGE_REMAP_HPP
#define TERVALO_UTIL_IMAGE_REMAP_HPP

// util::ImageRemap: resamples images through a lookup table built once from a
// point-mapping function (target pixel -> source position). Each table entry
// is 64 bits (16-bit source coordinates and four 8-bit bilinear weights), which
// limits both images to 65535 pixels per side. The caller owns the object;
// `init` runs once, after which `remap` only reads the table and may run on
// several threads at once for different images.

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class ImageRemap {
public:
    // A source position in pixels.
    struct Point {
        float x;
        float y;
    };
    using Mapping = std::function<Point(int x, int y)>;

    static constexpr int MAX_SIZE = 65535;

    // Builds the table. Nearest neighbour reads the source pixel containing the
    // position; bilinear blends the four neighbours. `centresAtHalf` says that
    // the mapping's pixel centres lie at (i + 0.5, j + 0.5) rather than (i, j).
    // Positions outside the source leave the target pixel without source.
    virtual void init(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                      const Mapping &mapping, bool interpolate, bool centresAtHalf) = 0;
    virtual ~ImageRemap();
    // Both images are packed rows of `channels` * `bytesPerChannel` bytes per
    // pixel (1 to 4 bytes; interpolation needs 1-byte channels). Target pixels
    // without source become 0. `validMask` (optional, one byte per target
    // pixel) receives 1 where the target has a source, else 0. `sourceMask`
    // (optional, one byte per source pixel) marks usable source pixels with a
    // non-zero byte; bilinear blends use only usable taps, weighted by what
    // they contribute.
    virtual void remap(const std::uint8_t *source, int channels, int bytesPerChannel,
                       std::uint8_t *target, std::uint8_t *validMask = nullptr,
                       const std::uint8_t *sourceMask = nullptr) const = 0;

    static std::unique_ptr<ImageRemap> create(int sourceWidth, int sourceHeight, int targetWidth,
                                              int targetHeight, const Mapping &mapping,
                                              bool interpolate, bool centresAtHalf);
};

} // namespace util

#endif
