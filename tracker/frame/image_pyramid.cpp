#include "tracker/frame/image_pyramid.hpp"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return levelImages; }
    const std::vector<cv::Mat> &levels() const override { return levelImages; }

private:
    std::vector<cv::Mat> levelImages;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &settings)
        : settings(settings),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        // The level matrices keep their buffers when the image size repeats.
        cv::buildOpticalFlowPyramid(
            image, pyramid->levels(),
            cv::Size(settings.opticalFlowWindow, settings.opticalFlowWindow),
            settings.opticalFlowLevels, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> buildFromBitmap(const util::Bitmap &bitmap) override {
        return build(bitmap.asMat());
    }

private:
    const odometry::ParametersTracker &settings;
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

std::unique_ptr<ImagePyramid::Factory>
ImagePyramid::Factory::create(const odometry::ParametersTracker &settings) {
    return std::make_unique<CpuImagePyramidFactory>(settings);
}

} // namespace tracker
