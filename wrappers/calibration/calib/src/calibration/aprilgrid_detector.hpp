#ifndef TERVALO_CALIB_SRC_CALIBRATION_APRILGRID_DETECTOR_HPP
#define TERVALO_CALIB_SRC_CALIBRATION_APRILGRID_DETECTOR_HPP

// Private to the AprilGrid target: the tag decoder and the rules that turn
// its tags into grid corners.
// - AprilTagExtractor decodes tag36h11 tags with a 2-bit black border (the
//   AprilGrid's) through the AprilTag library. Each has its own detector;
//   all share the family record and its decode table, made once per process
//   and only read. One thread at a time per extractor; extractors run in
//   parallel.
// - selectGridTags and refineGridCorners are pure functions.

#include <array>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "calib/calibration/calibration_pattern.hpp"

struct apriltag_detector;

namespace calib {

// One decoded tag. Corner k is the k-th corner of the tag's square in the
// AprilGrid layout: seen upright, bottom-left, bottom-right, top-right,
// top-left.
struct TagObservation {
    bool valid = true;
    int id = 0;
    std::array<Eigen::Vector2f, 4> corners;
    // The observed perimeter in pixels.
    float perimeter = 0.0f;
};

class AprilTagExtractor {
public:
    AprilTagExtractor();
    ~AprilTagExtractor();
    AprilTagExtractor(const AprilTagExtractor &) = delete;
    AprilTagExtractor &operator=(const AprilTagExtractor &) = delete;

    // Every tag found in the 8-bit grey image, in the library's order.
    std::vector<TagObservation> extract(const cv::Mat &grey);

private:
    apriltag_detector *detector_;
};

struct AprilGridSettings {
    bool refineCorners = true;
    // Extra limit on the refinement displacement in pixels; 0 for none.
    double maxRefinementShift = 0.0;
    std::size_t minTagCount = 4;
    // A tag with a corner closer than this to the image border is dropped.
    double borderMargin = 4.0;
};

// Drops tags near the border, invalid ones and foreign ids (>= tagCount),
// and sorts the rest by id. False (all outputs to stay empty) when fewer than
// the minimum remain, or when one id is seen twice ("Wild Apriltag detected.
// Hide them!" on standard error).
bool selectGridTags(std::vector<TagObservation> &tags, int width, int height, int tagCount,
                    const AprilGridSettings &settings);

// The search radius of a tag's corners: perimeter * 0.075 / 4 - 1, at least 2.
double tagCornerRadius(float perimeter);

// Refines every corner of the selected tags in the image and accepts it when
// it moved by at most the tag's radius (and the extra limit); corner id
// 4 * tag id + k. Outputs are appended in tag order, then k.
void refineGridCorners(const cv::Mat &grey, const std::vector<TagObservation> &tags,
                       const AprilGridSettings &settings, CornerDetection &accepted,
                       CornerDetection &rejected);

} // namespace calib

#endif
