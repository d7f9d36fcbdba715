/*
 * Finds FAST corners in two passes over the rows: the first fills a plane of corner scores, the
 * second keeps the local maxima of that plane and appends them as key points, row by row from the
 * top. Both passes share one FastPlane that points into the image, the mask and the calling
 * thread's score buffer, so it is valid only during the call. The sorting function does not depend
 * on the detector, but it is quickest on whole-number scores like the detector's, which it orders
 * by counting.
 */
#include "tracker/masked_fast.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "tracker/fast_rows.hpp"

namespace tracker {
namespace {

// OpenCV's diameter for a FAST key point.
constexpr float KEYPOINT_SIZE = 7.0f;

// A score plane per thread and image size. Its outer 3 pixels are never
// written, so they stay 0 from the allocation; inside, every score the
// suppression reads is written by the same call.
std::vector<std::uint8_t> &scorePlane(int rows, int cols) {
    static thread_local std::vector<std::uint8_t> plane;
    static thread_local int planeRows = 0;
    static thread_local int planeCols = 0;
    // Both sides are compared, not the area: 640x480 and 480x640 need the same number of bytes,
    // but scores left from one shape would lie in the other's border, which must read 0.
    if (planeRows != rows || planeCols != cols) {
        plane.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
        planeRows = rows;
        planeCols = cols;
    }
    return plane;
}

} // namespace

void detectFastInMask(const cv::Mat &image, const cv::Mat &mask, int threshold,
                      std::vector<cv::KeyPoint> &keypoints, FastCode code) {
    keypoints.clear();
    if (image.empty()) return;
    const int rows = image.rows;
    const int cols = image.cols;
    if (image.type() != CV_8UC1 || mask.type() != CV_8UC1 || mask.rows != rows ||
        mask.cols != cols || threshold < 0 || threshold > 255) {
        // Anything unusual takes OpenCV's own path (and its checks). Outside
        // 0-255 OpenCV's thresholds follow no simple rule: its own code keeps
        // its results.
        cv::Ptr<cv::FastFeatureDetector> fast =
            cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->detect(image, keypoints, mask);
        return;
    }
    // A corner needs 3 pixels on every side, so a 7x7 image has one candidate, (3, 3), and a
    // smaller one has none.
    if (rows < 7 || cols < 7) return;
    std::vector<std::uint8_t> &scores = scorePlane(rows, cols);
    FastPlane plane;
    plane.image = image.ptr<std::uint8_t>(0);
    plane.imageStep = static_cast<std::ptrdiff_t>(image.step[0]);
    plane.mask = mask.ptr<std::uint8_t>(0);
    plane.maskStep = static_cast<std::ptrdiff_t>(mask.step[0]);
    plane.scores = scores.data();
    plane.scoresStep = cols;
    plane.cols = cols;
    plane.rows = rows;
    plane.threshold = threshold;
    const bool avx2 = code == FastCode::BEST && fastAvx2Available();
    // The rows are all scored before the first is suppressed, because a score is also compared
    // with its neighbours in the row below.
    for (int y = 3; y < rows - 3; ++y) {
        if (avx2) {
            fastScoreRowAvx2(plane, y);
        } else {
            fastScoreRow(plane, y);
        }
    }
    static thread_local std::vector<int> columns;
    columns.resize(static_cast<std::size_t>(cols));
    for (int y = 3; y < rows - 3; ++y) {
        const int count = avx2 ? fastSuppressRowAvx2(plane, y, columns.data())
                               : fastSuppressRow(plane, y, columns.data());
        const std::uint8_t *row = plane.scores + y * plane.scoresStep;
        for (int i = 0; i < count; ++i) {
            const int x = columns[static_cast<std::size_t>(i)];
            keypoints.emplace_back(static_cast<float>(x), static_cast<float>(y), KEYPOINT_SIZE,
                                   -1.0f, static_cast<float>(row[x]));
        }
    }
}

void sortStrongestFirst(std::vector<cv::KeyPoint> &keypoints) {
    // starts[256 - s] counts, then indexes, the key points of score s.
    std::array<std::size_t, 257> starts{};
    for (const cv::KeyPoint &keypoint : keypoints) {
        const float response = keypoint.response;
        // The range test is negated so that NaN also takes the stable sort; converting it to an
        // index would be undefined.
        if (!(response >= 0.0f && response <= 255.0f) || response != std::floor(response)) {
            std::stable_sort(keypoints.begin(), keypoints.end(),
                             [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                                 return a.response > b.response;
                             });
            return;
        }
        ++starts[static_cast<std::size_t>(256 - static_cast<int>(response))];
    }
    // After the running sum, starts[255 - s] is the number of key points stronger than s, and so
    // the first slot for score s. Scores 10, 200, 10 give slot 0 to the 200 (starts[55] = 0) and
    // slots 1 and 2 to the tens (starts[245] = 1).
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    static thread_local std::vector<cv::KeyPoint> sorted;
    sorted.resize(keypoints.size());
    for (const cv::KeyPoint &keypoint : keypoints) {
        // The increment hands the next key point of this score the following slot, which keeps
        // equal scores in their given order.
        sorted[starts[static_cast<std::size_t>(255 - static_cast<int>(keypoint.response))]++] = keypoint;
    }
    keypoints.swap(sorted);
}

} // namespace tracker
