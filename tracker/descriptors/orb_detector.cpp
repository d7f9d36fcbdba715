// The own ORB detector: FAST corners thinned per pyramid level, oriented by
// the intensity centroid and described by the rotated 256-test pattern on the
// blurred level. Descriptors of different levels that land within
// orbTrackedFeatureRadius of one another can join one keypoint.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptors.hpp"
#include "tracker/descriptors/orb_blur.hpp"
#include "tracker/feature.hpp"
#include "tracker/feature_detector.hpp"
#include "tracker/descriptors/orb_kernels.hpp"
#include "tracker/descriptors/slam_image_pyramid.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Bound to one image size by its constructor, which fixes the pyramid, the budgets and one corner
// detector per level. Each call works through the levels from 0 up, collecting records and
// assigning each to a merged keypoint, and writes the store only at the end, when it is known
// which descriptors belong together. The vectors are scratch space kept between calls, so a
// detector cannot be shared by threads.
class OrbDetector : public Descriptors::Detector {
public:
    // The tracker settings are copied per level here, so later changes to them do not reach the
    // corner detectors. The merge radius and scale factor, in contrast, are read through the kept
    // pointer on every call.
    OrbDetector(int width, int height, int budget, const odometry::Parameters &parameters)
        : parameters(&parameters), pyramid(ImagePyramid::create(width, height, parameters.slam)),
          halfWidths(orbPatchHalfWidths()) {
        const std::size_t levels = pyramid->levelCount();
        std::vector<std::pair<int, int>> sizes;
        for (std::size_t i = 0; i < levels; ++i) {
            sizes.emplace_back(pyramid->level(i).cols, pyramid->level(i).rows);
        }
        // Splits the total budget over the levels by their sizes; entry i becomes the feature
        // limit of level i.
        const std::vector<int> budgets = orbLevelBudgets(sizes, budget);
        // The detectors keep references to their settings: fill the list first.
        levelSettings.assign(levels, parameters.tracker);
        for (std::size_t i = 0; i < levels; ++i) {
            levelSettings[i].featureDetector = "FAST";
            levelSettings[i].maxTrackedFeatures = budgets[i];
            levelSettings[i].minFeatureDistanceFraction = parameters.slam.orbMinFeatureDistance;
        }
        for (std::size_t i = 0; i < levels; ++i) {
            detectors.push_back(tracker::FeatureDetector::create(sizes[i].first, sizes[i].second,
                                                                 levelSettings[i], nullptr, 0));
        }
    }

    void detectAndCompute(const cv::Mat &image, CameraDescriptors &store,
                          const cv::Mat *mask) override {
        // The mask is read at image positions: refuse one that does not cover the image.
        if (mask && !mask->empty()) {
            if (mask->type() != CV_8UC1) util::throwError("Descriptor mask is not 8-bit grey.");
            if (mask->size() != image.size()) {
                util::throwError("Descriptor mask of %dx%d for an image of %dx%d.", mask->cols,
                                 mask->rows, image.cols, image.rows);
            }
        }
        pyramid->build(image);
        store.clear();
        merged.clear();
        records.clear();
        // A negative radius counts as 0, which switches merging off, so that every descriptor gets
        // a keypoint of its own.
        const float radius = std::max(parameters->slam.orbTrackedFeatureRadius, 0.0f);
        const float mergeRadiusSquared = radius * radius;
        for (std::size_t level = 0; level < pyramid->levelCount(); ++level) {
            const std::size_t levelStart = records.size();
            // Factor from level pixels to image pixels: with a scale factor of 1.2, level 2 has
            // 1.44, and a corner at x = 100 there lies at 144 in the image. Level 0 has 1.
            const float scale = static_cast<float>(
                std::pow(static_cast<double>(parameters->slam.orbScaleFactor), level));
            detectLevel(level, scale, mask && !mask->empty() ? mask : nullptr);
            // A level that added no records needs no blur.
            if (records.size() == levelStart) continue;
            const cv::Mat &levelImage = pyramid->level(level);
            // Blurred into a separate matrix, after detection and orientation have used the sharp
            // level.
            orbBlur(levelImage, blurred);
            for (std::size_t r = levelStart; r < records.size(); ++r) {
                Record &record = records[r];
                // The tests run on this level's pixels, hence the integer position, which is never
                // scaled.
                orbDescribe(blurred, record.xi, record.yi, record.angle, record.descriptor.data());
                // Scaled before merging, because merge compares positions across levels and its
                // radius is in image pixels.
                record.x *= scale;
                record.y *= scale;
                merge(r, mergeRadiusSquared);
            }
        }
        writeStore(store);
    }

    cv::Mat &visualize(cv::Mat &output) override { return pyramid->visualize(output); }

private:
    // One descriptor of one level, in level-0 pixels once described.
    struct Record {
        float x = 0.0f;
        float y = 0.0f;
        // Rounded corner position in the pixels of its own level.
        int xi = 0;
        int yi = 0;
        float angle = 0.0f;
        std::int32_t octave = 0;
        // Index into `merged` of the keypoint the descriptor belongs to.
        std::size_t owner = 0;
        std::array<std::uint8_t, ORB_DESCRIPTOR_BYTES> descriptor{};
    };

    // Appends one record per usable corner of the level, with position and angle; the descriptor
    // and the owner are filled in by the caller's loop.
    void detectLevel(std::size_t level, float scale, const cv::Mat *mask) {
        const cv::Mat &levelImage = pyramid->level(level);
        const int rows = levelImage.rows;
        const int cols = levelImage.cols;
        // Corner spacing follows the height of the level, so smaller levels get a smaller one. It
        // is rounded and never below 2: 100 rows at a fraction of 0.01 give 1, which is raised to
        // 2.
        const int minDistance = std::max(
            static_cast<int>(rows * levelSettings[level].minFeatureDistanceFraction + 0.5), 2);
        detectors[level]->detectOnImage(levelImage, points, noPoints, minDistance, nullptr);
        for (const tracker::Feature::Point &point : points) {
            const int xi = static_cast<int>(point.x + 0.5f);
            const int yi = static_cast<int>(point.y + 0.5f);
            // Orientation and description read pixels around the corner, so corners close to the
            // edge are dropped. Column cols - ORB_BORDER - 1 is the last one kept.
            if (xi < ORB_BORDER || xi >= cols - ORB_BORDER || yi < ORB_BORDER ||
                yi >= rows - ORB_BORDER) {
                continue;
            }
            // The mask is in image pixels: look the point up where it lies in level 0.
            if (mask) {
                // Truncated to the pixel that contains the point: 100.6 at scale 1.44 gives column
                // 144. The clamp keeps a point that scales past the edge inside the mask.
                const int mx = std::min(static_cast<int>(point.x * scale), mask->cols - 1);
                const int my = std::min(static_cast<int>(point.y * scale), mask->rows - 1);
                if (mask->at<std::uint8_t>(my, mx) == 0) continue;
            }
            Record record;
            record.x = point.x;
            record.y = point.y;
            record.xi = xi;
            record.yi = yi;
            record.octave = static_cast<std::int32_t>(level);
            record.angle = orbIntensityAngle(levelImage, xi, yi, halfWidths);
            records.push_back(record);
        }
    }

    // Joins the record to the nearest keypoint strictly within the radius
    // (the first of equal distances), or starts a new keypoint.
    void merge(std::size_t r, float radiusSquared) {
        // Searches all keypoints made so far, including those of the same level, since octaves are
        // not compared. A keypoint keeps the position of its first record; later ones only raise
        // its count, so it does not drift as descriptors join.
        Record &record = records[r];
        if (radiusSquared > 0.0f) {
            // Start value far above any practical squared radius, so that with no keypoints yet
            // the test below fails and index 0 goes unused.
            float best = 1e10f;
            std::size_t bestIndex = 0;
            for (std::size_t k = 0; k < merged.size(); ++k) {
                const float dx = merged[k].x - record.x;
                const float dy = merged[k].y - record.y;
                const float d = dx * dx + dy * dy;
                if (d < best) {
                    best = d;
                    bestIndex = k;
                }
            }
            // With radius 5 the limit is 25: an offset of (3, 3) gives 18 and joins, while (3, 4)
            // gives exactly 25 and does not.
            if (radiusSquared > best) {
                record.owner = bestIndex;
                ++merged[bestIndex].count;
                return;
            }
        }
        // The index the new keypoint is about to get, so it has to be read before the push.
        record.owner = merged.size();
        merged.push_back({record.x, record.y, 1});
    }

    // Keypoints in creation order, each with its descriptors in the order
    // they joined.
    void writeStore(CameraDescriptors &store) {
        // Counting sort of the records by owner. Owners 0, 1, 0 give counts 2 and 1, starts 0, 2,
        // 3 and the record order 0, 2, 1. The extra last entry closes the run of the last
        // keypoint.
        firstOfOwner.assign(merged.size() + 1, 0);
        for (std::size_t k = 0; k < merged.size(); ++k) {
            firstOfOwner[k + 1] = firstOfOwner[k] + merged[k].count;
        }
        sortedRecords.resize(records.size());
        // A moving copy of the starts serves as write positions; the starts themselves are needed
        // unchanged when the runs are read below.
        fillOfOwner.assign(firstOfOwner.begin(), firstOfOwner.end() - 1);
        for (std::size_t r = 0; r < records.size(); ++r) {
            // Going through the records in ascending order keeps each run in joining order, from
            // the lowest level up.
            sortedRecords[fillOfOwner[records[r].owner]++] = r;
        }
        for (std::size_t k = 0; k < merged.size(); ++k) {
            CameraDescriptors::KeyPoint keyPoint;
            keyPoint.x = merged[k].x;
            keyPoint.y = merged[k].y;
            // The descriptors must follow their keypoint at once, since addDescriptor is given no
            // keypoint index.
            store.addKeyPoint(keyPoint);
            for (std::size_t i = firstOfOwner[k]; i < firstOfOwner[k + 1]; ++i) {
                const Record &record = records[sortedRecords[i]];
                store.addDescriptor(record.descriptor.data(), record.descriptor.size(),
                                    record.octave,
                                    CameraDescriptors::angleToPairValue(record.angle));
            }
        }
    }

    struct MergedKeyPoint {
        float x;
        float y;
        // Descriptors joined so far, including the one that created the keypoint, so at least 1.
        std::size_t count;
    };

    // Not owned; read on every call, so the settings must outlive the detector.
    const odometry::Parameters *parameters;
    std::unique_ptr<ImagePyramid> pyramid;
    std::vector<std::shared_ptr<tracker::FeatureDetector>> detectors;
    // Per level: the tracker settings with the level's budget and distance.
    std::vector<odometry::ParametersTracker> levelSettings;
    std::array<int, 17> halfWidths;
    cv::Mat blurred;
    std::vector<tracker::Feature::Point> points;
    const std::vector<tracker::Feature::Point> noPoints;
    std::vector<Record> records;
    std::vector<MergedKeyPoint> merged;
    // Start of each keypoint's run in sortedRecords, plus one closing entry.
    std::vector<std::size_t> firstOfOwner;
    std::vector<std::size_t> fillOfOwner;
    std::vector<std::size_t> sortedRecords;
};

} // namespace

std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height, int budget,
                                                         const odometry::Parameters &parameters) {
    return std::make_unique<OrbDetector>(width, height, budget, parameters);
}

} // namespace slam
