#ifndef TERVALO_TRACKER_IMAGE_PYRAMID_HPP
#define TERVALO_TRACKER_IMAGE_PYRAMID_HPP

// tracker::ImagePyramid: the image pyramid of one frame for pyramidal
// Lucas-Kanade flow, in OpenCV's optical-flow layout (level image, derivative
// image, next level image, ...). Pyramids come from a pool owned by their
// factory and go back to it when the last holder (usually the frame) releases
// them. A factory and its pool are used by one thread (the tracker's); a built
// pyramid may be read from any thread. The finest level's derivatives may be
// filled on demand (a flow reads them only around its source points); that
// filling is locked, so the readers below stay safe from any thread.

#include <cstddef>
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

    // Every level with its complete derivative image.
    virtual std::vector<cv::Mat> &levels() = 0;
    virtual const std::vector<cv::Mat> &levels() const = 0;
    // The same layout with complete level images and coarser-level
    // derivatives; the finest level's derivatives (when coarser levels exist)
    // hold only what flows from this pyramid asked for. For flow targets and
    // image comparisons, which read no finer derivatives.
    virtual const std::vector<cv::Mat> &imageLevels() const { return levels(); }
    // The same layout with the derivatives a flow from these source points
    // ((x, y) float pairs, the factory's window) reads filled.
    virtual const std::vector<cv::Mat> &flowSourceLevels(const float *points,
                                                         std::size_t count) const {
        (void)points;
        (void)count;
        return levels();
    }
    virtual ~ImagePyramid() = default;
};

} // namespace tracker

#endif
