#ifndef TERVALO_TRACKER_PRE_TRACKED_IMAGE_FACTORY_HPP
#define TERVALO_TRACKER_PRE_TRACKED_IMAGE_FACTORY_HPP

// tracker::Image::PreTrackedFactory: tracker images for features tracked by
// the caller. The primary image (camera 0) answers "new features" with the
// caller's ids not yet continued and "tracking" by matching positions and
// ids with the previous primary; a secondary image maps the primary's
// features into the second camera by the caller's second positions (stereo)
// or through the primary's depth (depth). Bitmaps are optional. The first
// call fixes the image size and the camera transforms for the factory's
// life. One thread at a time; the factory must outlive its images.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/feature.hpp"
#include "tracker/image.hpp"

namespace tracker {

// Hash of an image position for maps keyed by exact float equality: FNV-1a
// over the bytes of each coordinate (-0 as +0, so that equal keys hash
// equally), combined as h(x) ^ (h(y) + 0x9e3779b9 + (h(x) << 6) + (h(x) >> 2)).
struct FloatHash {
    static std::uint64_t hashFloat(float value);
    std::size_t operator()(const Feature::Point &point) const;
};

struct FloatEqual {
    bool operator()(const Feature::Point &a, const Feature::Point &b) const {
        return a.x == b.x && a.y == b.y;
    }
};

class Image::PreTrackedFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    virtual ~PreTrackedFactory();

    // Of each feature, `id`, `pixel` and `stereoPixel` are read.
    virtual std::unique_ptr<Image> createPrimary(int width, int height,
                                                 const std::vector<Feature> &features,
                                                 std::shared_ptr<const Camera> camera,
                                                 const Transforms &transforms) = 0;
    // Primary and stereo secondary; each bitmap may be null.
    virtual ImagePair
    createStereo(int width, int height, const std::vector<Feature> &features,
                 std::shared_ptr<const Camera> camera0, std::shared_ptr<const Camera> camera1,
                 const util::Bitmap *bitmap0, const util::Bitmap *bitmap1,
                 const Transforms &transforms,
                 tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;
    // Primary with a 16-bit depth bitmap (aligned with camera 0, or seen by
    // camera 1) and a depth secondary for camera 1. camera1 may be null.
    virtual ImagePair createWithDepth(int width, int height, const std::vector<Feature> &features,
                                      std::shared_ptr<const Camera> camera0,
                                      std::shared_ptr<const Camera> camera1,
                                      const util::Bitmap &depthBitmap, double depthScale,
                                      bool aligned, const Transforms &transforms) = 0;
    // The same with the primary's bitmap and, when not null, the secondary's.
    virtual ImagePair createWithDepthAndBitmaps(
        int width, int height, const std::vector<Feature> &features,
        std::shared_ptr<const Camera> camera0, std::shared_ptr<const Camera> camera1,
        const util::Bitmap &depthBitmap, const util::Bitmap &bitmap0, const util::Bitmap *bitmap1,
        double depthScale, bool aligned, const Transforms &transforms,
        tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;

    // `parameters` must outlive the factory.
    static std::unique_ptr<PreTrackedFactory> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
