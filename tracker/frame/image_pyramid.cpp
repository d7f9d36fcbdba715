#include "tracker/frame/image_pyramid.hpp"

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tracker/lucas_kanade.hpp"
#include "util/allocator.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

// The index inside [0, n) that p reflects to about the edge pixels
// (OpenCV's reflect-101), reflected again while it is still outside.
int reflect(int p, int n) {
    if (n == 1) return 0;
    while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
    return p;
}

// Fills the border of `buffer` around the `cols` x `rows` image at
// (border, border): the rows' sides first (their sources listed once in
// `sources`), then whole rows above and below.
void reflectBorder(cv::Mat &buffer, int border, int cols, int rows, std::vector<int> &sources) {
    sources.clear();
    for (int x = -border; x < 0; ++x) sources.push_back(reflect(x, cols));
    for (int x = cols; x < cols + border; ++x) sources.push_back(reflect(x, cols));
    for (int y = border; y < border + rows; ++y) {
        unsigned char *row = buffer.ptr<unsigned char>(y) + border;
        for (int x = -border; x < 0; ++x) row[x] = row[sources[x + border]];
        for (int x = cols; x < cols + border; ++x) row[x] = row[sources[x - cols + border]];
    }
    for (int y = 0; y < buffer.rows; ++y) {
        if (y >= border && y < border + rows) continue;
        const int from = border + reflect(y - border, rows);
        std::memcpy(buffer.ptr<unsigned char>(y), buffer.ptr<unsigned char>(from),
                    static_cast<std::size_t>(buffer.cols));
    }
}

// Colour images are tracked by their brightness, with the channel weights
// OpenCV's detectors use.
void copyAsGrey(const cv::Mat &image, cv::Mat &grey) {
    switch (image.type()) {
    case CV_8UC1: image.copyTo(grey); return;
    case CV_8UC3: cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY); return;
    case CV_8UC4: cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY); return;
    default: util::throwError("Image pyramids are built of 8-bit images only.");
    }
}

class CpuImagePyramid : public ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return levelImages; }
    const std::vector<cv::Mat> &levels() const override { return levelImages; }

    void build(const cv::Mat &image, int window, int maxLevel) {
        const int border = lucasKanadeBorder(window);
        levelImages.clear();
        for (int level = 0; level <= maxLevel; ++level) {
            const cv::Size size = level == 0 ? image.size()
                                             : cv::Size((levelImages.back().cols + 1) / 2,
                                                        (levelImages.back().rows + 1) / 2);
            if (level > 0 && (size.width <= window || size.height <= window)) break;
            if (buffers.size() <= static_cast<std::size_t>(level)) buffers.emplace_back();
            // The buffer is kept when the image size repeats.
            cv::Mat &buffer = buffers[static_cast<std::size_t>(level)];
            buffer.create(size.height + 2 * border, size.width + 2 * border, CV_8UC1);
            cv::Mat inner = buffer(cv::Rect(border, border, size.width, size.height));
            if (level == 0) {
                copyAsGrey(image, inner);
            } else {
                cv::pyrDown(levelImages.back(), inner, size);
            }
            reflectBorder(buffer, border, size.width, size.height, reflection);
            levelImages.push_back(inner);
        }
    }

private:
    std::vector<cv::Mat> levelImages;
    std::vector<cv::Mat> buffers;
    std::vector<int> reflection;
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const odometry::ParametersTracker &settings)
        : settings(settings),
          pool([] { return std::make_unique<CpuImagePyramid>(); }, "CPU image pyramid", 0) {}

    std::shared_ptr<ImagePyramid> build(const cv::Mat &image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.acquire();
        pyramid->build(image, settings.opticalFlowWindow, settings.opticalFlowLevels);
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
