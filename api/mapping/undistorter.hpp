#ifndef TERVALO_API_MAPPING_UNDISTORTER_HPP
#define TERVALO_API_MAPPING_UNDISTORTER_HPP

// slam::Undistorter: presents the frames of one distorted source camera as
// seen by an undistorted pinhole camera of the same image size, zoomed so
// that the output stays inside the valid input area. The lookup table is
// built once, at construction; afterwards the undistorter is only read, so
// `undistort` may run on several threads. Lives in the mapper's undistorter
// cache.

#include <memory>

#include "tervalo/camera.hpp"
#include "tervalo/mapping.hpp"

namespace util {
class ImageRemap;
}

namespace slam {

class Undistorter {
public:
    // A size below 1 fails an internal check. `byteElements`: the images have
    // one byte per channel element (their table interpolates).
    Undistorter(std::shared_ptr<const tervalo::Camera> inputCamera, int width, int height,
                bool byteElements);
    ~Undistorter();

    // The frame itself when the source camera is an undistorted pinhole;
    // otherwise a new frame with the output camera, a re-sampled image and
    // the features and markers moved into it (those leaving the valid area
    // are dropped). The image must have the size the undistorter was built for.
    std::shared_ptr<tervalo::mapping::Frame>
    undistort(const std::shared_ptr<const tervalo::mapping::Frame> &frame) const;

    bool needsUndistortion() const { return needed; }
    // Null when no undistortion is needed.
    const std::shared_ptr<const tervalo::Camera> &getOutputCamera() const { return outputCamera; }
    double getScale() const { return scale; }

private:
    void initUndistortionMap();
    void buildOutputCamera();
    double computeScale() const;

    std::shared_ptr<const tervalo::Camera> outputCamera;
    std::shared_ptr<const tervalo::Camera> inputCamera;
    std::unique_ptr<util::ImageRemap> remap;
    bool needed = true;
    double scale = 1.0;
    int width;
    int height;
    bool byteElements;
};

} // namespace slam

#endif
