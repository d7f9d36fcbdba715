#include "tracker/frame/image_pyramid.hpp"

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "tracker/frame/scharr_derivatives.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"

namespace tracker {
namespace {

// OpenCV may take such an image itself as level 0, and its derivatives
// then depend on the pixels around it: those stay OpenCV's.
bool insideLargerBuffer(const cv::Mat &image) {
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    return whole != image.size();
}

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return levelImages; }
    const std::vector<cv::Mat> &levels() const override { return levelImages; }

    // Builds the pyramid with OpenCV's levels and the AVX2 derivatives, in
    // the layout OpenCV builds: each derivative image a region of a buffer
    // with a zero border as wide as the flow window.
    void buildWithOwnDerivatives(const cv::Mat &image, int window, int maxLevel) {
        const int levelCount = cv::buildOpticalFlowPyramid(
            image, images, cv::Size(window, window), maxLevel, false, cv::BORDER_REFLECT_101,
            cv::BORDER_CONSTANT, true);
        const auto count = static_cast<std::size_t>(levelCount + 1);
        derivativeBuffers.resize(count);
        levelImages.resize(2 * count);
        for (std::size_t level = 0; level < count; ++level) {
            const cv::Mat &levelImage = images[level];
            cv::Mat &buffer = derivativeBuffers[level];
            const uchar *before = buffer.data;
            buffer.create(levelImage.rows + 2 * window, levelImage.cols + 2 * window, CV_16SC2);
            // The border is never written, so a kept buffer keeps its zeros.
            if (buffer.data != before) buffer.setTo(cv::Scalar::all(0));
            cv::Mat derivatives =
                buffer(cv::Rect(window, window, levelImage.cols, levelImage.rows));
            avx2ScharrDerivatives(levelImage, derivatives);
            levelImages[2 * level] = levelImage;
            levelImages[2 * level + 1] = derivatives;
        }
    }

private:
    std::vector<cv::Mat> levelImages;
    std::vector<cv::Mat> images;
    std::vector<cv::Mat> derivativeBuffers;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &settings)
        : settings(settings),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        // The derivatives are most of OpenCV's pyramid time; the same ones
        // come faster with AVX2.
        if (ownDerivatives && image.type() == CV_8UC1 && !insideLargerBuffer(image)) {
            pyramid->buildWithOwnDerivatives(image, settings.opticalFlowWindow,
                                             settings.opticalFlowLevels);
            return pyramid;
        }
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
    const bool ownDerivatives = avx2ScharrDerivativesAvailable();
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

std::unique_ptr<ImagePyramid::Factory>
ImagePyramid::Factory::create(const odometry::ParametersTracker &settings) {
    return std::make_unique<CpuImagePyramidFactory>(settings);
}

} // namespace tracker
