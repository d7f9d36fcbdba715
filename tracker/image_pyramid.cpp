/*
 * Builds image pyramids on the CPU with OpenCV. A frame that needs one calls its factory through
 * buildFromBitmap, which wraps the bitmap as a matrix and goes on to build; that refills a pooled
 * object and returns it as a shared pointer to the interface.
 */
#include "tracker/image_pyramid.hpp"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "tracker/frame.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

namespace {

class CpuImagePyramid final : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return images; }
    const std::vector<cv::Mat> &levels() const override { return images; }

private:
    std::vector<cv::Mat> images;
};

class CpuImagePyramidFactory final : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &parameters)
        : parameters(parameters), pool("CPU image pyramid") {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        // Read at every build, so a changed setting applies from the next pyramid on. The last
        // argument of the call lets OpenCV take the input's own pixels as level 0 when enough
        // border surrounds them; that buffer must then stay unchanged while the pyramid is used.
        const int window = parameters.opticalFlowWindow;
        // The pooled levels keep their buffers when the image size repeats.
        cv::buildOpticalFlowPyramid(image, pyramid->levels(), cv::Size(window, window),
                                    parameters.opticalFlowLevels, true, cv::BORDER_REFLECT_101,
                                    cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) override {
        return build(bitmap.asMat());
    }

private:
    // Held by reference: the parameters must outlive the factory.
    const odometry::ParametersTracker &parameters;
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

std::unique_ptr<ImagePyramid::Factory>
ImagePyramid::Factory::create(const odometry::ParametersTracker &parameters) {
    return std::make_unique<CpuImagePyramidFactory>(parameters);
}

void Frame::buildPyramid(ImagePyramid::Factory &factory) {
    // An existing pyramid is kept, and without a bitmap the frame stays without one.
    if (pyramid || !bitmap) return;
    pyramid = factory.buildFromBitmap(*bitmap);
}

} // namespace tracker
