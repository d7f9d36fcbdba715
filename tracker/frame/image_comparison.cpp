#include "tracker/frame/image_comparison.hpp"

#include <cstdint>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace tracker {

namespace {

// Whether the sum of absolute differences of two 8-bit images of the same
// size stays below `bound`. Stops at the first row that reaches it: a changed
// image, the usual case, is found after a few rows. The sums are integers, so
// the answer is that of the full norm.
bool byteDifferenceBelow(const cv::Mat &a, const cv::Mat &b, double bound) {
    const int rowElements = a.cols * a.channels();
    std::uint64_t sum = 0;
    for (int row = 0; row < a.rows; ++row) {
        const std::uint8_t *p = a.ptr<std::uint8_t>(row);
        const std::uint8_t *q = b.ptr<std::uint8_t>(row);
        std::uint32_t rowSum = 0;
        for (int k = 0; k < rowElements; ++k) {
            rowSum += static_cast<std::uint32_t>(std::abs(static_cast<int>(p[k]) - q[k]));
        }
        sum += rowSum;
        if (!(static_cast<double>(sum) < bound)) return false;
    }
    return true;
}

} // namespace

bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type()) return false;
    if (a.data == b.data) return true;
    if (a.empty()) return true;
    if (tolerance <= 0.0) return cv::norm(a, b, cv::NORM_INF) == 0.0;
    const double bound = static_cast<double>(a.rows) * a.cols * tolerance;
    // A row of 8-bit elements sums to at most 255 per element.
    if (a.depth() == CV_8U && a.dims == 2 &&
        static_cast<double>(a.cols) * a.channels() * 255.0 < 4294967295.0) {
        return byteDifferenceBelow(a, b, bound);
    }
    return cv::norm(a, b, cv::NORM_L1) < bound;
}

bool pyramidsDiffer(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &current,
                    double tolerance, double gradientThreshold, bool checkGradient) {
    TERVALO_CHECK(previous.size() >= 2 && current.size() >= 2);
    // The coarsest level first: a changed image is usually found there.
    if (imagesEqual(previous[previous.size() - 2], current[current.size() - 2], tolerance) &&
        imagesEqual(previous[0], current[0], tolerance)) {
        return false;
    }
    if (!checkGradient) return true;
    const cv::Mat &derivatives = current.back();
    const double pixels = static_cast<double>(derivatives.rows) * derivatives.cols;
    // Sum of |dx| + |dy| over both channels.
    const double meanGradient = pixels > 0.0 ? cv::norm(derivatives, cv::NORM_L1) / pixels : 0.0;
    return !(gradientThreshold > meanGradient);
}

} // namespace tracker
