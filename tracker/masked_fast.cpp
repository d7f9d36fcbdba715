#include "tracker/masked_fast.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace tracker {
namespace {

// A corner decision reads pixels up to 3 away and the scores of the 8
// neighbours, so 4 pixels of context make a region's inner corners exactly
// those of the whole image; a little more costs nothing.
constexpr int CONTEXT = 6;
// Height of the bands in which regions are formed, and width of the column
// blocks whose mask is tested.
constexpr int BAND = 32;
constexpr int BLOCK = 8;
// Runs of allowed blocks closer than this share one region: their contexts
// would overlap anyway.
constexpr int MERGE_GAP = 2 * CONTEXT;

bool anyAllowed(const unsigned char *row, int begin, int end) {
    int x = begin;
    for (; x + 8 <= end; x += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + x, sizeof(word));
        if (word != 0) return true;
    }
    for (; x < end; ++x) {
        if (row[x] != 0) return true;
    }
    return false;
}

// column[x] |= row[x] for x < count, a word at a time.
void orInto(unsigned char *column, const unsigned char *row, int count) {
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, column + x, sizeof(a));
        std::memcpy(&b, row + x, sizeof(b));
        a |= b;
        std::memcpy(column + x, &a, sizeof(a));
    }
    for (; x < count; ++x) column[x] |= row[x];
}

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
    static thread_local std::vector<unsigned char> columnAllowed;
    columnAllowed.resize(static_cast<std::size_t>(cols));
    for (int y0 = 0; y0 < rows; y0 += BAND) {
        const int y1 = std::min(rows, y0 + BAND);
        // The columns with an allowed pixel somewhere in the band.
        std::fill(columnAllowed.begin(), columnAllowed.end(), 0);
        for (int y = y0; y < y1; ++y) orInto(columnAllowed.data(), mask.ptr<unsigned char>(y), cols);
        int x = 0;
        while (x < cols) {
            // A run of column blocks with allowed pixels, joined with the next
            // ones while the gap between them is small.
            while (x < cols && !anyAllowed(columnAllowed.data(), x, std::min(cols, x + BLOCK))) {
                x += BLOCK;
            }
            if (x >= cols) break;
            const int runStart = x;
            int runEnd = std::min(cols, x + BLOCK);
            x = runEnd;
            while (x < cols) {
                const int blockEnd = std::min(cols, x + BLOCK);
                if (anyAllowed(columnAllowed.data(), x, blockEnd)) {
                    runEnd = blockEnd;
                } else if (x - runEnd >= MERGE_GAP) {
                    break;
                }
                x = blockEnd;
            }
            // The rows of the band with an allowed pixel in the run.
            int firstRow = y1;
            int lastRow = y0 - 1;
            for (int y = y0; y < y1; ++y) {
                if (anyAllowed(mask.ptr<unsigned char>(y), runStart, runEnd)) {
                    firstRow = std::min(firstRow, y);
                    lastRow = y;
                }
            }
            const int top = std::max(0, firstRow - CONTEXT);
            const int bottom = std::min(rows, lastRow + 1 + CONTEXT);
            const int left = std::max(0, runStart - CONTEXT);
            const int right = std::min(cols, runEnd + CONTEXT);
            found.clear();
            cv::FAST(image(cv::Range(top, bottom), cv::Range(left, right)), found, threshold, true,
                     cv::FastFeatureDetector::TYPE_9_16);
            for (cv::KeyPoint &keypoint : found) {
                const int px = static_cast<int>(keypoint.pt.x) + left;
                const int py = static_cast<int>(keypoint.pt.y) + top;
                if (px < runStart || px >= runEnd || py < firstRow || py > lastRow) continue;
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
