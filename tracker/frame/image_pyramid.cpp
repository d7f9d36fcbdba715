#include "tracker/frame/image_pyramid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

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

// Fills the ring of `border` pixels around the buffer's inside as OpenCV's
// copyMakeBorder does with BORDER_REFLECT_101: the rows' ends first, then the
// whole rows above and below from the extended ones.
void reflectBorder(cv::Mat &buffer, int border) {
    const int cols = buffer.cols - 2 * border;
    const int rows = buffer.rows - 2 * border;
    thread_local std::vector<int> sources;
    sources.resize(2 * static_cast<std::size_t>(border));
    for (int k = 0; k < border; ++k) {
        sources[k] = cv::borderInterpolate(k - border, cols, cv::BORDER_REFLECT_101);
        sources[border + k] = cv::borderInterpolate(cols + k, cols, cv::BORDER_REFLECT_101);
    }
    for (int y = border; y < border + rows; ++y) {
        std::uint8_t *row = buffer.ptr<std::uint8_t>(y);
        const std::uint8_t *inside = row + border;
        for (int k = 0; k < border; ++k) {
            row[k] = inside[sources[k]];
            row[border + cols + k] = inside[sources[border + k]];
        }
    }
    const std::size_t width = static_cast<std::size_t>(buffer.cols);
    for (int k = 0; k < border; ++k) {
        const int above = cv::borderInterpolate(k - border, rows, cv::BORDER_REFLECT_101);
        const int below = cv::borderInterpolate(rows + k, rows, cv::BORDER_REFLECT_101);
        std::memcpy(buffer.ptr<std::uint8_t>(k), buffer.ptr<std::uint8_t>(border + above), width);
        std::memcpy(buffer.ptr<std::uint8_t>(border + rows + k),
                    buffer.ptr<std::uint8_t>(border + below), width);
    }
}

// Columns of the finest level's derivatives filled at a time on demand: a
// flow window (9 to 12 columns by default) then touches one or two spans.
constexpr int SPAN_COLUMNS = 16;

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override {
        fillAllDerivatives();
        return levelImages;
    }
    const std::vector<cv::Mat> &levels() const override {
        fillAllDerivatives();
        return levelImages;
    }
    const std::vector<cv::Mat> &imageLevels() const override { return levelImages; }

    const std::vector<cv::Mat> &flowSourceLevels(const float *points,
                                                 std::size_t count) const override {
        const std::lock_guard<std::mutex> lock(fillMutex);
        if (!filled.empty()) {
            for (std::size_t i = 0; i < count; ++i) fillAround(points[2 * i], points[2 * i + 1]);
        }
        return levelImages;
    }

    // Builds what OpenCV builds, in its layout, with the AVX2 kernels: each
    // level a region of a buffer padded by reflection as wide as the flow
    // window, each derivative image a region of a buffer with a zero border
    // as wide. A level is added while both its sides exceed the window.
    void buildWithAvx2(const cv::Mat &image, int window, int maxLevel) {
        flowWindow = window;
        filled.clear();
        std::size_t count = 1;
        for (int cols = image.cols, rows = image.rows; static_cast<int>(count) <= maxLevel;
             ++count) {
            cols = (cols + 1) / 2;
            rows = (rows + 1) / 2;
            if (cols <= window || rows <= window) break;
        }
        levelBuffers.resize(count);
        derivativeBuffers.resize(count);
        levelImages.resize(2 * count);
        for (std::size_t level = 0; level < count; ++level) {
            int cols = image.cols;
            int rows = image.rows;
            if (level > 0) {
                cols = (levelImages[2 * (level - 1)].cols + 1) / 2;
                rows = (levelImages[2 * (level - 1)].rows + 1) / 2;
            }
            cv::Mat &buffer = levelBuffers[level];
            buffer.create(rows + 2 * window, cols + 2 * window, CV_8UC1);
            const cv::Rect area(window, window, cols, rows);
            cv::Mat inside = buffer(area);
            // Each level is written into its padded buffer directly, with no
            // copy of an unpadded one.
            if (level == 0) {
                image.copyTo(inside);
            } else {
                avx2HalveImage(levelImages[2 * (level - 1)], inside);
            }
            reflectBorder(buffer, window);
            levelImages[2 * level] = buffer(area);
            // A flow reads the finest derivatives only around its source
            // points: when coarser levels exist (one of them is the
            // comparisons' coarsest), they are filled on demand.
            levelImages[2 * level + 1] = derivatives(level, area, level > 0 || count == 1);
        }
        if (count > 1) {
            const cv::Mat &finest = levelImages[0];
            spansPerRow = (finest.cols + SPAN_COLUMNS - 1) / SPAN_COLUMNS;
            filled.assign(static_cast<std::size_t>(finest.rows) * spansPerRow, 0);
            finestDerivatives = levelImages[1];
        }
    }

    // The levels for OpenCV to build into; nothing is left to fill then.
    std::vector<cv::Mat> &levelsToBuild() {
        filled.clear();
        return levelImages;
    }

private:
    void fillAllDerivatives() const {
        const std::lock_guard<std::mutex> lock(fillMutex);
        if (filled.empty()) return;
        const int rows = levelImages[0].rows;
        for (int row = 0; row < rows; ++row) fillSpans(row, 0, spansPerRow - 1);
        filled.clear();
    }

    // The finest derivatives of the window a flow from (x, y) reads (the
    // window's pixels and one more for the interpolation), with a pixel of
    // margin on every side against the rounding of the window's corner.
    void fillAround(float x, float y) const {
        const cv::Mat &finest = levelImages[0];
        const float half = static_cast<float>(flowWindow - 1) * 0.5f;
        const float left = std::floor(x - half) - 1.0f;
        const float top = std::floor(y - half) - 1.0f;
        const float reach = static_cast<float>(flowWindow + 2);
        // Also false for NaN: such a point reads nothing.
        if (!(left + reach >= 0.0f && left < static_cast<float>(finest.cols) &&
              top + reach >= 0.0f && top < static_cast<float>(finest.rows))) {
            return;
        }
        const int x0 = std::max(0, static_cast<int>(left));
        const int x1 = std::min(finest.cols - 1, static_cast<int>(left + reach));
        const int y0 = std::max(0, static_cast<int>(top));
        const int y1 = std::min(finest.rows - 1, static_cast<int>(top + reach));
        for (int row = y0; row <= y1; ++row) {
            fillSpans(row, x0 / SPAN_COLUMNS, x1 / SPAN_COLUMNS);
        }
    }

    // Fills the unfilled spans first..last of a row, each run in one call.
    void fillSpans(int row, int first, int last) const {
        std::uint8_t *flags = filled.data() + static_cast<std::size_t>(row) * spansPerRow;
        const int cols = levelImages[0].cols;
        for (int span = first; span <= last;) {
            if (flags[span]) {
                ++span;
                continue;
            }
            const int runStart = span;
            while (span <= last && !flags[span]) flags[span++] = 1;
            avx2ScharrDerivativeSpan(levelImages[0], finestDerivatives, row,
                                     runStart * SPAN_COLUMNS,
                                     std::min(cols, span * SPAN_COLUMNS));
        }
    }

    // The derivatives of a built level, in a buffer of the level buffer's
    // size; filled now or left to be filled on demand.
    cv::Mat derivatives(std::size_t level, const cv::Rect &area, bool fillNow) {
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
        if (fillNow) avx2ScharrDerivatives(levelImages[2 * level], region);
        return region;
    }

    std::vector<cv::Mat> levelImages;
    int flowWindow = 0;
    // Per row of the finest level, which spans of its derivatives are
    // filled; empty once all are (or when they were filled at the build).
    mutable std::vector<std::uint8_t> filled;
    int spansPerRow = 0;
    mutable std::mutex fillMutex;
    // A writable header of the finest derivatives for the span kernel.
    mutable cv::Mat finestDerivatives;
    std::vector<cv::Mat> levelBuffers;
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
            image, pyramid->levelsToBuild(),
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
