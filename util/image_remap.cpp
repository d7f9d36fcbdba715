/*
 * Resamples images through a precomputed table with one entry per target pixel, in row order. init
 * calls the mapping once per target pixel and reduces each position to a base source pixel, plus
 * four weights when interpolating. remap then walks the table and copies or blends source bytes
 * without calling the mapping again. Both modes share the entry layout, so the interpolate flag
 * stored by init decides how remap reads it; the source passed to remap must have the size given
 * to init.
 */
#include "util/image_remap.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/error.hpp"

namespace util {
namespace {

// Cannot clash with a real column: a side is at most 65535 pixels, so the largest index is 65534.
constexpr std::uint16_t NO_SOURCE = 0xFFFF;

// 64 bits per target pixel. Weights w[r][c] belong to source pixel (x + c, y + r).
struct Entry {
    std::uint16_t x = NO_SOURCE;
    std::uint16_t y = 0;
    std::uint8_t w[2][2] = {{0, 0}, {0, 0}};
};
static_assert(sizeof(Entry) == 8, "remap table entries must stay 64 bits");

class ImageRemapImpl final : public ImageRemap {
public:
    void init(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
              const Mapping &mapping, bool interpolate, bool centresAtHalf) override {
        this->interpolate = interpolate;
        this->sourceWidth = sourceWidth;
        this->sourceHeight = sourceHeight;
        this->targetWidth = targetWidth;
        this->targetHeight = targetHeight;
        // Emptied before the size checks, so an init that throws on them leaves no entries of an
        // earlier mapping behind.
        table.clear();
        if (sourceWidth > MAX_SIZE || sourceHeight > MAX_SIZE) {
            util::throwError("Source image is too large (%dx%d). Maximum=%d", sourceWidth,
                             sourceHeight, MAX_SIZE);
        }
        if (targetWidth > MAX_SIZE || targetHeight > MAX_SIZE) {
            util::throwError("Target image is too large (%dx%d). Maximum=%d", targetWidth,
                             targetHeight, MAX_SIZE);
        }
        TERVALO_CHECK(sourceWidth >= 0 && sourceHeight >= 0);
        TERVALO_CHECK(targetWidth >= 0 && targetHeight >= 0);
        TERVALO_CHECK(mapping);

        // Widened before multiplying: 65535 * 65535 does not fit a 32-bit int.
        table.resize(static_cast<std::size_t>(targetWidth) *
                     static_cast<std::size_t>(targetHeight));
        std::size_t index = 0;
        for (int y = 0; y < targetHeight; ++y) {
            for (int x = 0; x < targetWidth; ++x, ++index) {
                const Point p = mapping(x, y);
                table[index] = interpolate ? bilinearEntry(p, centresAtHalf)
                                           : nearestEntry(p, centresAtHalf);
            }
        }
    }

    void remap(const std::uint8_t *source, int channels, int bytesPerChannel,
               std::uint8_t *target, std::uint8_t *validMask,
               const std::uint8_t *sourceMask) const override {
        TERVALO_CHECK(!interpolate || bytesPerChannel == 1);
        const int bytesPerPixel = channels * bytesPerChannel;
        // Four bytes is also the size of the sums array that blending indexes by byte.
        if (channels < 1 || bytesPerChannel < 1 || bytesPerPixel > 4) {
            util::throwError("unsupported bytes per pixel");
        }
        const std::size_t b = static_cast<std::size_t>(bytesPerPixel);
        const std::size_t rowBytes = static_cast<std::size_t>(sourceWidth) * b;
        auto sourceIndex = [this](int x, int y) {
            return static_cast<std::size_t>(y) * static_cast<std::size_t>(sourceWidth) +
                   static_cast<std::size_t>(x);
        };

        for (std::size_t i = 0; i < table.size(); ++i) {
            const Entry &e = table[i];
            std::uint8_t *out = target + i * b;
            // Validity follows the base pixel in both modes; the other taps are filtered one by
            // one below.
            const bool valid =
                e.x != NO_SOURCE && (!sourceMask || sourceMask[sourceIndex(e.x, e.y)] != 0);
            if (validMask) validMask[i] = valid ? 1 : 0;
            if (!valid) {
                std::memset(out, 0, b);
                continue;
            }
            const std::uint8_t *in = source + static_cast<std::size_t>(e.y) * rowBytes +
                                     static_cast<std::size_t>(e.x) * b;
            if (!interpolate) {
                std::memcpy(out, in, b);
                continue;
            }
            // Only the taps that carry weight and are usable take part; dividing
            // by their total weight keeps pixels next to masked areas from
            // darkening (without a mask the total is always 255).
            unsigned sums[4] = {0, 0, 0, 0};
            unsigned weightSum = 0;
            for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 2; ++c) {
                    const unsigned w = e.w[r][c];
                    // Also a bounds guard: taps past the last column or row have weight 0, and
                    // skipping them comes before the mask and the source are read there.
                    if (w == 0) continue;
                    if (sourceMask && sourceMask[sourceIndex(e.x + c, e.y + r)] == 0) continue;
                    const std::uint8_t *tap = in + static_cast<std::size_t>(r) * rowBytes +
                                              static_cast<std::size_t>(c) * b;
                    for (std::size_t k = 0; k < b; ++k) sums[k] += tap[k] * w;
                    weightSum += w;
                }
            }
            for (std::size_t k = 0; k < b; ++k) {
                // Rounds down: taps 100 and 200 with weights 128 and 127 give 38200 / 255 = 149.
                out[k] = weightSum == 0 ? 0 : static_cast<std::uint8_t>(sums[k] / weightSum);
            }
        }
    }

private:
    // NaN fails these comparisons and so counts as outside. The test must precede the casts to
    // integers, which are only defined for values in range.
    bool inside(const Point &p) const {
        return p.x >= 0.0f && p.y >= 0.0f && p.x < static_cast<float>(sourceWidth) &&
               p.y < static_cast<float>(sourceHeight);
    }

    Entry nearestEntry(Point p, bool centresAtHalf) const {
        // Moves centres to (i + 0.5, j + 0.5), so that truncation finds the containing pixel: 2.6
        // becomes 3.1 and reads column 3.
        if (!centresAtHalf) {
            p.x += 0.5f;
            p.y += 0.5f;
        }
        Entry e;
        if (!inside(p)) return e;
        e.x = static_cast<std::uint16_t>(static_cast<int>(p.x));
        e.y = static_cast<std::uint16_t>(static_cast<int>(p.y));
        return e;
    }

    Entry bilinearEntry(Point p, bool centresAtHalf) const {
        // Moves centres to whole numbers, so the integer part is the upper left tap and the
        // fraction sets the blend. A position of 0.3 becomes -0.2 and has no source.
        if (centresAtHalf) {
            p.x -= 0.5f;
            p.y -= 0.5f;
        }
        Entry e;
        if (!inside(p)) return e;
        const int x0 = static_cast<int>(p.x);
        const int y0 = static_cast<int>(p.y);
        const float fx = p.x - static_cast<float>(x0);
        const float fy = p.y - static_cast<float>(y0);
        for (int k = 0; k < 2; ++k) {
            const float ly = k == 0 ? 1.0f - fy : fy;
            if (y0 + k >= sourceHeight) continue;
            if (x0 < sourceWidth) {
                e.w[k][0] = static_cast<std::uint8_t>(static_cast<int>((1.0f - fx) * ly * 255.0f));
            }
            if (x0 + 1 < sourceWidth) {
                e.w[k][1] = static_cast<std::uint8_t>(static_cast<int>(ly * fx * 255.0f));
            }
        }
        // The upper left tap takes what truncation and missing neighbours leave over, which keeps
        // the total at 255. With both fractions 0.5 the others get 63 (63.75 cut) and this one 66.
        e.w[0][0] = static_cast<std::uint8_t>(std::max(0, 255 - e.w[0][1] - e.w[1][0] - e.w[1][1]));
        e.x = static_cast<std::uint16_t>(x0);
        e.y = static_cast<std::uint16_t>(y0);
        return e;
    }

    bool interpolate = false;
    int sourceWidth = -1;
    int sourceHeight = -1;
    int targetWidth = -1;
    int targetHeight = -1;
    std::vector<Entry> table;
};

} // namespace

ImageRemap::~ImageRemap() = default;

std::unique_ptr<ImageRemap> ImageRemap::create(int sourceWidth, int sourceHeight, int targetWidth,
                                               int targetHeight, const Mapping &mapping,
                                               bool interpolate, bool centresAtHalf) {
    auto remap = std::make_unique<ImageRemapImpl>();
    // A throw here destroys the object, so callers never receive one whose table was not built.
    remap->init(sourceWidth, sourceHeight, targetWidth, targetHeight, mapping, interpolate,
                centresAtHalf);
    return remap;
}

} // namespace util
