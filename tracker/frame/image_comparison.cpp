#include "tracker/frame/image_comparison.hpp"

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace tracker {

bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type()) return false;
    if (a.data == b.data) return true;
    if (a.empty()) return true;
    if (tolerance <= 0.0) return cv::norm(a, b, cv::NORM_INF) == 0.0;
    return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * tolerance;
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
