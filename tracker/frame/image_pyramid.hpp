#ifndef TERVALO_TRACKER_IMAGE_PYRAMID_HPP
#define TERVALO_TRACKER_IMAGE_PYRAMID_HPP

// tracker::ImagePyramid: the image pyramid of one frame for pyramidal
// Lucas-Kanade flow, in OpenCV's optical-flow layout (level image, derivative
// image, next level image, ...). Pyramids come from a pool owned by their
// factory and go back to it when the last holder (usually the frame) releases
// them. A factory and its pool are used by one thread (the tracker's); a built
// pyramid may be read from any thread.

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
    class Factory {
    public:
        // Builds the pyramid of a grey image into a pooled pyramid. Fails with
        // the pool's error when all pooled pyramids are held.
        virtual std::shared_ptr<ImagePyramid> build(const cv::Mat &image) = 0;
        virtual std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) = 0;
        virtual ~Factory() = default;

        // Window and level count from the optical-flow settings, which must
        // outlive the factory.
        static std::unique_ptr<Factory> create(const odometry::ParametersTracker &settings);
    };

    virtual std::vector<cv::Mat> &levels() = 0;
    virtual const std::vector<cv::Mat> &levels() const = 0;
    virtual ~ImagePyramid() = default;
};

} // namespace tracker

#endif
