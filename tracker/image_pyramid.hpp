#ifndef TERVALO_TRACKER_IMAGE_PYRAMID_HPP
#define TERVALO_TRACKER_IMAGE_PYRAMID_HPP

// tracker::ImagePyramid: the image pyramid of one frame for pyramidal
// Lucas-Kanade flow, in OpenCV's optical-flow pyramid layout (image levels
// interleaved with their derivative images), and the factory that builds
// pyramids from a pool of reusable ones. A pyramid is shared through
// std::shared_ptr by the frame and everyone comparing or tracking with it, and
// returns to its factory's pool when the last holder lets go. A factory and
// its pool are used by one thread at a time.

#include <memory>
#include <vector>


namespace cv {
class Mat;
}

namespace odometry {
struct ParametersTracker;
}

namespace util {
class Bitmap;
}

namespace tracker {

class ImagePyramid {
public:
    virtual ~ImagePyramid();
    // Level 0 (full resolution) first; each image level is followed by its
    // two-channel 16-bit derivative image.
    virtual std::vector<cv::Mat> &levels() = 0;
    virtual const std::vector<cv::Mat> &levels() const = 0;

    class Factory {
    public:
        virtual ~Factory();
        // A pyramid from the pool, filled from an 8-bit grey image. Fails
        // with the pool's error when all its pyramids are in use.
        virtual std::shared_ptr<ImagePyramid> build(const cv::Mat &image) = 0;
        virtual std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) = 0;

        // Window and level count from the optical-flow settings; a pool
        // named "CPU image pyramid".
        static std::unique_ptr<Factory> create(const odometry::ParametersTracker &parameters);
    };
};

} // namespace tracker

#endif
