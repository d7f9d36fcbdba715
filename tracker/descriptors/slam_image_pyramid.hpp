#ifndef TERVALO_TRACKER_SLAM_IMAGE_PYRAMID_HPP
#define TERVALO_TRACKER_SLAM_IMAGE_PYRAMID_HPP

// slam::ImagePyramid: the fixed-size 8-bit image pyramid of descriptor
// extraction. Level i is 1 / orbScaleFactor^i of the size given at creation;
// level 0 follows each built image. Owned by its detector and used by one
// thread at a time; level images are overwritten by the next build.

#include <cstddef>
#include <memory>

namespace cv {
class Mat;
}

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class ImagePyramid {
public:
    virtual ~ImagePyramid() = default;

    // Level 0 becomes a copy of the 8-bit image; each further level is the
    // previous one resized (bilinear) to its own size. std::out_of_range when
    // the pyramid has no levels.
    virtual void build(const cv::Mat &image) = 0;
    virtual std::size_t levelCount() const = 0;
    // Range-checked.
    virtual const cv::Mat &level(std::size_t index) const = 0;
    // A copy of level 0 with every smaller level drawn over its top-left corner.
    virtual cv::Mat &visualize(cv::Mat &output) const = 0;

    // orbPyramidLevels levels for width x height images, scaled by orbScaleFactor.
    static std::unique_ptr<ImagePyramid> create(int width, int height,
                                                const odometry::ParametersSlam &settings);
};

} // namespace slam

#endif
