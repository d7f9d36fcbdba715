#include "tracker/masked_fast.hpp"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace tracker {
namespace {

// A corner decision reads pixels up to 3 away and the scores of the 8
// neighbours, so 4 pixels of context make a region's inner corners exactly
// those of the whole image; a little more costs nothing.
constexpr int CONTEXT = 6;
// Side of the square cells whose mask is tested.
constexpr int CELL = 32;

} // namespace

void detectFastInMask(const cv::Mat &image, const cv::Mat &mask, int threshold,
                      std::vector<cv::KeyPoint> &keypoints) {
    keypoints.clear();
    if (image.empty()) return;
    const int rows = image.rows;
    const int cols = image.cols;
    if (image.type() != CV_8UC1 || mask.type() != CV_8UC1 || mask.rows != rows ||
        mask.cols != cols) {
        // Anything unusual takes OpenCV's own path (and its checks).
        cv::Ptr<cv::FastFeatureDetector> fast =
            cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->detect(image, keypoints, mask);
        return;
    }
    static thread_local std::vector<cv::KeyPoint> found;
    for (int y0 = 0; y0 < rows; y0 += CELL) {
        const int y1 = std::min(rows, y0 + CELL);
        // Runs of consecutive cells with an allowed pixel, one detection each.
        int x = 0;
        while (x < cols) {
            int runStart = -1;
            int runEnd = x;
            for (; x < cols; x += CELL) {
                const int x1 = std::min(cols, x + CELL);
                const bool needed = cv::countNonZero(mask(cv::Range(y0, y1), cv::Range(x, x1))) > 0;
                if (needed) {
                    if (runStart < 0) runStart = x;
                    runEnd = x1;
                } else if (runStart >= 0) {
                    break;
                }
            }
            if (runStart < 0) break;
            const int top = std::max(0, y0 - CONTEXT);
            const int bottom = std::min(rows, y1 + CONTEXT);
            const int left = std::max(0, runStart - CONTEXT);
            const int right = std::min(cols, runEnd + CONTEXT);
            found.clear();
            cv::FAST(image(cv::Range(top, bottom), cv::Range(left, right)), found, threshold, true,
                     cv::FastFeatureDetector::TYPE_9_16);
            for (cv::KeyPoint &keypoint : found) {
                const int px = static_cast<int>(keypoint.pt.x) + left;
                const int py = static_cast<int>(keypoint.pt.y) + top;
                if (px < runStart || px >= runEnd || py < y0 || py >= y1) continue;
                if (mask.at<unsigned char>(py, px) == 0) continue;
                keypoint.pt.x = static_cast<float>(px);
                keypoint.pt.y = static_cast<float>(py);
                keypoints.push_back(keypoint);
            }
        }
    }
    // The whole-image detector's raster order.
    std::sort(keypoints.begin(), keypoints.end(),
              [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                  return a.pt.y < b.pt.y || (a.pt.y == b.pt.y && a.pt.x < b.pt.x);
              });
}

} // namespace tracker
