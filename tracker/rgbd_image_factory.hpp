#ifndef TERVALO_TRACKER_RGBD_IMAGE_FACTORY_HPP
#define TERVALO_TRACKER_RGBD_IMAGE_FACTORY_HPP

// tracker::Image::RGBDFactory: tracker image pairs for colour images with a
// 16-bit depth bitmap, either aligned with the colour image or taken by a
// separate depth camera. The primary (camera 0) is a plain image of the
// colour bitmap with the depth attached; the secondary (camera 1) finds the
// primary's points in the depth camera through that depth. The camera
// transforms are fixed at creation. One thread at a time; the factory must
// outlive its images.

#include <memory>
#include <utility>

#include "tracker/image.hpp"

namespace tracker {

class Image::RGBDFactory {
public:
    using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

    virtual ~RGBDFactory();

    // A null depth camera means the depth is aligned with the colour image.
    virtual ImagePair createPair(std::shared_ptr<const Camera> colorCamera,
                                 const util::Bitmap &colorBitmap,
                                 std::shared_ptr<const Camera> depthCamera,
                                 const util::Bitmap &depthBitmap, double depthScale,
                                 const Transforms &transforms,
                                 tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;

    // `parameters` must outlive the factory; `transforms` are the cameras'
    // IMU-to-camera transforms (at least one).
    static std::unique_ptr<RGBDFactory> create(const odometry::Parameters &parameters,
                                               const Transforms &transforms);
};

} // namespace tracker

#endif
