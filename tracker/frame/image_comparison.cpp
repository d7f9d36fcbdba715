#include "tracker/frame/image_comparison.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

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
    TERVALO_CHECK(!previous.empty() && !current.empty());
    // The coarsest level first: a changed image is usually found there.
    if (imagesEqual(previous.back(), current.back(), tolerance) &&
        imagesEqual(previous[0], current[0], tolerance)) {
        return false;
    }
    if (!checkGradient) return true;
    const cv::Mat &coarsest = current.back();
    cv::Mat dx, dy;
    cv::Scharr(coarsest, dx, CV_16S, 1, 0);
    cv::Scharr(coarsest, dy, CV_16S, 0, 1);
    const double pixels = static_cast<double>(coarsest.rows) * coarsest.cols;
    // Mean of |dx| + |dy| (Scharr's differences, 32 times the gradient).
    const double meanGradient =
        pixels > 0.0 ? (cv::norm(dx, cv::NORM_L1) + cv::norm(dy, cv::NORM_L1)) / pixels : 0.0;
    return !(gradientThreshold > meanGradient);
}

} // namespace tracker
