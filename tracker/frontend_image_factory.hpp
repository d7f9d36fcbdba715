#ifndef TERVALO_TRACKER_FRONTEND_IMAGE_FACTORY_HPP
#define TERVALO_TRACKER_FRONTEND_IMAGE_FACTORY_HPP

// tracker::Image::FrontendFactory: tracker images whose features come from
// a caller-supplied tervalo::Frontend, which detects and tracks on the grey
// (and, when configured, undistorted) pixels of plain images. The factory
// owns the front end. One thread at a time; the factory must outlive its
// images.

#include <memory>

#include "tracker/image.hpp"

namespace tervalo {
class Frontend;
}

namespace tracker {

class Image::FrontendFactory {
public:
    virtual ~FrontendFactory();

    virtual std::unique_ptr<Image>
    createImage(const util::Bitmap &bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
                const Transforms &transforms,
                tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE) = 0;

    // Takes the front end (not null); `parameters` must outlive the factory.
    static std::unique_ptr<FrontendFactory> create(std::unique_ptr<tervalo::Frontend> frontend,
                                                   const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
