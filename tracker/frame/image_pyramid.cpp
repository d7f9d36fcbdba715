#include "tracker/frame/image_pyramid.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "tracker/frame/pyramid_kernels_avx2.hpp"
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

    // Builds what OpenCV builds, in its layout, with the AVX2 kernels: each
    // level a region of a buffer padded by reflection as wide as the flow
    // window, each derivative image a region of a buffer with a zero border
    // as wide. A level is added while both its sides exceed the window.
    void buildWithAvx2(const cv::Mat &image, int window, int maxLevel) {
        std::size_t count = 1;
        for (int cols = image.cols, rows = image.rows; static_cast<int>(count) <= maxLevel;
             ++count) {
            cols = (cols + 1) / 2;
            rows = (rows + 1) / 2;
            if (cols <= window || rows <= window) break;
        }
        levelBuffers.resize(count);
        halves.resize(count);
        derivativeBuffers.resize(count);
        levelImages.resize(2 * count);
        for (std::size_t level = 0; level < count; ++level) {
            const cv::Mat *unpadded = &image;
            if (level > 0) {
                const cv::Mat &above = levelImages[2 * (level - 1)];
                halves[level].create((above.rows + 1) / 2, (above.cols + 1) / 2, CV_8UC1);
                avx2HalveImage(above, halves[level]);
                unpadded = &halves[level];
            }
            cv::Mat &buffer = levelBuffers[level];
            cv::copyMakeBorder(*unpadded, buffer, window, window, window, window,
                               cv::BORDER_REFLECT_101);
            const cv::Rect area(window, window, unpadded->cols, unpadded->rows);
            levelImages[2 * level] = buffer(area);
            levelImages[2 * level + 1] = derivatives(level, area);
        }
    }

private:
    // The derivatives of a built level, in a buffer of the level buffer's size.
    cv::Mat derivatives(std::size_t level, const cv::Rect &area) {
        const cv::Mat &buffer = levelBuffers[level];
        cv::Mat &derivativeBuffer = derivativeBuffers[level];
        // The border is never written, so a kept buffer keeps its zeros. A
        // new one is zeroed: judged by size, as a new allocation may reuse
        // the address of the buffer it replaces.
        const bool kept = derivativeBuffer.type() == CV_16SC2 &&
                          derivativeBuffer.size() == buffer.size();
        derivativeBuffer.create(buffer.rows, buffer.cols, CV_16SC2);
        if (!kept) derivativeBuffer.setTo(cv::Scalar::all(0));
        cv::Mat region = derivativeBuffer(area);
        avx2ScharrDerivatives(levelImages[2 * level], region);
        return region;
    }

    std::vector<cv::Mat> levelImages;
    std::vector<cv::Mat> levelBuffers;
    std::vector<cv::Mat> halves;
    std::vector<cv::Mat> derivativeBuffers;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &settings)
        : settings(settings),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        // The same pyramid comes in about half the instructions with AVX2.
        // OpenCV refuses windows below 3 (and the kernels read two pixels of
        // padding), so those stay its own.
        if (avx2 && image.type() == CV_8UC1 && settings.opticalFlowWindow > 2 &&
            !insideLargerBuffer(image)) {
            pyramid->buildWithAvx2(image, settings.opticalFlowWindow, settings.opticalFlowLevels);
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
    const bool avx2 = avx2PyramidKernelsAvailable();
    util::Allocator<CpuImagePyramid> pool;
};

} // namespace

std::unique_ptr<ImagePyramid::Factory>
ImagePyramid::Factory::create(const odometry::ParametersTracker &settings) {
    return std::make_unique<CpuImagePyramidFactory>(settings);
}

} // namespace tracker
