/*
 * Finds new corners to track in a camera image, outside masked areas and away from points already
 * tracked. For each image a shared base restores a working mask from a fixed one, cuts out the
 * surroundings of the existing points and passes control to the detector chosen by the settings,
 * which fills a keypoint list and from it the output. One detector leaves ranking and spacing to
 * OpenCV's GFTT; the other runs FAST, thins the corners itself and can feed their number back into
 * its threshold. Mask, keypoints and threshold live in the object between calls, so two threads
 * must not use one detector at once.
 */
#include "tracker/feature_detector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/masked_fast.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

class MaskedFeatureDetector : public FeatureDetector {
public:
    MaskedFeatureDetector(int width, int height, const odometry::ParametersTracker &settings,
                          const cv::Mat *givenMask, std::size_t cameraIndex)
        : settings(settings), cameraIndex(cameraIndex),
          exportMask(settings.detectionMaskDebug) {
        // Cloned, so later changes to the caller's pixels do not reach the detector. A given mask
        // sets the size itself: width and height size only the default mask below.
        if (givenMask) {
            baseMask = givenMask->clone();
        } else {
            // Any nonzero value allows corners, so 1 does as well as 255.
            baseMask = cv::Mat(height, width, CV_8UC1, cv::Scalar(1));
        }
        mask = baseMask.clone();
    }

    void detect(const util::Bitmap &bitmap, std::vector<Feature::Point> &out,
                const std::vector<Feature::Point> &existing, int minDistance,
                odometry::FrameVisualization *visualization) override {
        detectOnImage(bitmap.asMat(), out, existing, minDistance, visualization);
    }

    void detectOnImage(const cv::Mat &image, std::vector<Feature::Point> &out,
                       const std::vector<Feature::Point> &existing, int distance,
                       odometry::FrameVisualization *visualization) override {
        // Kept in a member because detectMasked() is not passed the distance, and thin() needs it.
        minDistance = distance;
        // Undoes the blanking of the previous image; without it the cut-out blocks would pile up
        // from call to call.
        baseMask.copyTo(mask);
        if (distance > 0) blankAround(existing, distance);
        keypoints.clear();
        out.clear();
        // Copied after the blanking, so the picture shows the mask that detection really uses.
        if (visualization && exportMask) mask.copyTo(visualization->debugImages.at(cameraIndex));
        detectMasked(image, out);
    }

protected:
    // Fills `keypoints` from the image under `mask`, then `out` (both empty on entry).
    virtual void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &out) = 0;

    void keypointsToPoints(std::vector<Feature::Point> &out) const {
        for (const cv::KeyPoint &keypoint : keypoints) {
            out.push_back({keypoint.pt.x, keypoint.pt.y});
        }
    }

    // Held by reference: the settings object must outlive the detector.
    const odometry::ParametersTracker &settings;
    int minDistance = 0;
    cv::Mat mask;
    cv::Mat baseMask;
    std::size_t cameraIndex;
    bool exportMask;
    std::vector<cv::KeyPoint> keypoints;

private:
    // The last row and column are never blanked (the block ends before them).
    void blankAround(const std::vector<Feature::Point> &existing, int d) {
        const int rows = mask.rows;
        const int cols = mask.cols;
        for (const Feature::Point &point : existing) {
            // Written as a negated "inside" test so that NaN coordinates, which fail every
            // comparison, are skipped too and never reach the casts to int. The default point (-1,
            // -1) is skipped as well.
            if (!(point.x > 0.0f && point.x < static_cast<float>(cols) && point.y > 0.0f &&
                  point.y < static_cast<float>(rows))) {
                continue;
            }
            const int xi = static_cast<int>(point.x);
            const int yi = static_cast<int>(point.y);
            // The block is half-open: for x = 100.7 and d = 10 it covers columns 90 to 109.
            const int row0 = std::max(0, yi - d);
            const int row1 = std::min(yi + d, rows - 1);
            const int col0 = std::max(0, xi - d);
            const int col1 = std::min(xi + d, cols - 1);
            // The memset below counts bytes, which equal columns only in a single-channel 8-bit
            // mask; other types go through setTo.
            if (row1 > row0 && col1 > col0 && mask.type() != CV_8UC1) {
                mask(cv::Range(row0, row1), cv::Range(col0, col1)).setTo(cv::Scalar(0));
            } else if (row1 > row0 && col1 > col0) {
                // Row by row: OpenCV's setTo on a small block costs more in
                // its iteration than in the writing.
                for (int r = row0; r < row1; ++r) {
                    std::memset(mask.ptr<unsigned char>(r) + col0, 0,
                                static_cast<std::size_t>(col1 - col0));
                }
            }
        }
    }
};

class GFTTFeatureDetector : public MaskedFeatureDetector {
public:
    GFTTFeatureDetector(int width, int height, const odometry::ParametersTracker &settings,
                        const cv::Mat *givenMask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, settings, givenMask, cameraIndex) {
        cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create();
        gftt->setMaxFeatures(settings.maxTrackedFeatures);
        gftt->setQualityLevel(settings.gfttQualityLevel);
        // The setting refers to images whose shorter side is 720 pixels: at 640x480 a value of 30
        // becomes 480 / 720.0 * 30 = 20. The double literal matters, as integer division would
        // give 0. This spaces new corners from each other; the distance given to detect() only
        // cuts out existing points.
        gftt->setMinDistance(std::min(width, height) / 720.0 * settings.gfttMinDistance);
        gftt->setBlockSize(settings.gfttBlockSize);
        gftt->setHarrisDetector(false);
        gftt->setK(settings.gfttHarrisK);
        detector = gftt;
    }

protected:
    void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &out) override {
        detector->detect(image, keypoints, mask);
        keypointsToPoints(out);
    }

private:
    cv::Ptr<cv::Feature2D> detector;
};

class CustomFastFeatureDetector : public MaskedFeatureDetector {
public:
    CustomFastFeatureDetector(int width, int height, const odometry::ParametersTracker &settings,
                              const cv::Mat *givenMask, std::size_t cameraIndex)
        : MaskedFeatureDetector(width, height, settings, givenMask, cameraIndex) {
        if (settings.adaptiveFastThreshold) {
            adaptiveThreshold = DynamicThreshold::createForFast(settings);
        }
        // In this class the object only carries the current threshold from one image to the next;
        // the corners come from detectFastInMask().
        fast = cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16);
        fast->setThreshold(settings.fastThreshold);
        fast->setNonmaxSuppression(true);
    }

protected:
    void detectMasked(const cv::Mat &image, std::vector<Feature::Point> &out) override {
        // OpenCV's detector with the mask, computed only where the mask allows corners.
        detectFastInMask(image, mask, fast->getThreshold(), keypoints);
        // thin() is greedy and relies on this order to prefer strong corners.
        sortStrongestFirst(keypoints);
        thin(out);
        if (adaptiveThreshold) {
            // The count is taken before thinning, so neither the track limit nor the spacing caps
            // it. The new threshold takes effect with the next image.
            const float t = adaptiveThreshold->update(static_cast<float>(keypoints.size()));
            fast->setThreshold(static_cast<int>(std::round(t)));
        }
    }

private:
    // Strongest first: a corner is kept unless a kept one lies closer than
    // minDistance. The kept corners are filed in a grid of minDistance cells,
    // so only the cells that can hold such a neighbour are searched.
    void thin(std::vector<Feature::Point> &out) {
        // A negative maximum would turn into a huge size_t; clamped to 0, it yields no corners.
        const std::size_t limit =
            static_cast<std::size_t>(std::max(0, settings.maxTrackedFeatures));
        if (minDistance <= 0) {
            for (const cv::KeyPoint &keypoint : keypoints) {
                if (out.size() >= limit) break;
                out.push_back({keypoint.pt.x, keypoint.pt.y});
            }
            return;
        }
        const float minSquared = static_cast<float>(minDistance * minDistance);
        const double d = static_cast<double>(minDistance);
        // The extra cell takes the remainder: 640 columns at distance 30 give 21 + 1 cells, and x
        // = 639 falls into cell 21.
        const int gridColumns = mask.cols / minDistance + 1;
        const int gridRows = mask.rows / minDistance + 1;
        const auto cellOf = [d](float v, int cells) {
            return std::clamp(static_cast<int>(std::floor(static_cast<double>(v) / d)), 0,
                              cells - 1);
        };
        // Any point within minDistance of v lies in the cells from first to last.
        const auto cellRange = [d](float v, int cells, int &first, int &last) {
            // With d = 30, v = 100 searches cells 2 to 4, and v = 10 starts at -1, clamped to 0.
            first = std::clamp(static_cast<int>(std::floor((static_cast<double>(v) - d) / d)), 0,
                               cells - 1);
            last = std::clamp(static_cast<int>(std::floor((static_cast<double>(v) + d) / d)), 0,
                              cells - 1);
        };
        // Each cell is a linked list of indices into `out`: cellHeads holds the corner filed last,
        // nextInCell the one filed before it, -1 ending the list. If corners 0 and 5 share a cell,
        // its head is 5, nextInCell[5] is 0 and nextInCell[0] is -1. This needs `out` empty on
        // entry, so that nextInCell stays parallel to it.
        cellHeads.assign(static_cast<std::size_t>(gridColumns) * gridRows, -1);
        nextInCell.clear();
        for (const cv::KeyPoint &keypoint : keypoints) {
            if (out.size() >= limit) break;
            const Feature::Point candidate{keypoint.pt.x, keypoint.pt.y};
            int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
            cellRange(candidate.x, gridColumns, x0, x1);
            cellRange(candidate.y, gridRows, y0, y1);
            bool rejected = false;
            for (int cy = y0; cy <= y1 && !rejected; ++cy) {
                for (int cx = x0; cx <= x1 && !rejected; ++cx) {
                    for (int k = cellHeads[static_cast<std::size_t>(cy) * gridColumns + cx];
                         k >= 0; k = nextInCell[static_cast<std::size_t>(k)]) {
                        const Feature::Point &kept = out[static_cast<std::size_t>(k)];
                        const float dx = kept.x - candidate.x;
                        const float dy = kept.y - candidate.y;
                        // Strictly less: a corner exactly minDistance away is kept.
                        if (dx * dx + dy * dy < minSquared) {
                            rejected = true;
                            break;
                        }
                    }
                }
            }
            // Rejected corners are not filed and block nobody: at distance 10, corners at x = 0, 6
            // and 12 in falling strength leave 0 and 12.
            if (rejected) continue;
            const std::size_t cell =
                static_cast<std::size_t>(cellOf(candidate.y, gridRows)) * gridColumns +
                static_cast<std::size_t>(cellOf(candidate.x, gridColumns));
            // The old head must be saved before it is overwritten, and out.size() read before the
            // push, while it is still the new corner's index.
            nextInCell.push_back(cellHeads[cell]);
            cellHeads[cell] = static_cast<int>(out.size());
            out.push_back(candidate);
        }
    }

    // Scratch of thin(), kept as members so that their capacity is reused.
    std::vector<int> cellHeads;
    std::vector<int> nextInCell;
    // Null unless adaptiveFastThreshold is set; the threshold then stays at fastThreshold.
    std::unique_ptr<DynamicThreshold> adaptiveThreshold;
    cv::Ptr<cv::FastFeatureDetector> fast;
};

} // namespace

std::unique_ptr<FeatureDetector>
FeatureDetector::create(int width, int height, const odometry::ParametersTracker &settings,
                        const cv::Mat *mask, std::size_t cameraIndex) {
    // Names must match exactly, case included; any other value ends in the error below.
    if (settings.featureDetector == "FAST") {
        return std::make_unique<CustomFastFeatureDetector>(width, height, settings, mask,
                                                           cameraIndex);
    }
    if (settings.featureDetector == "GFTT") {
        return std::make_unique<GFTTFeatureDetector>(width, height, settings, mask, cameraIndex);
    }
    util::throwError("invalid feature detector %s", settings.featureDetector.c_str());
}

} // namespace tracker
