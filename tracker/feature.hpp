#ifndef TERVALO_TRACKER_FEATURE_HPP
#define TERVALO_TRACKER_FEATURE_HPP

// The track record that every tracking stage produces, passes on and
// consumes. A plain value, copied freely; lists of tracks are
// std::vector<tracker::Feature>.

#include <cstdint>

namespace tracker {

struct Feature {
    // View statuses, first and second view alike.
    enum Status : std::int32_t {
        STATUS_NONE = 0,  // no such view
        STATUS_TRACKED = 1,  // tracked or freshly detected
        STATUS_STEREO_ACCEPTED = 2,  // tracked; second view newly accepted
        STATUS_LOST = 3,  // flow failed, id no longer delivered, no depth, or second view refused
        STATUS_OUTLIER = 4,  // rejected by RANSAC
        STATUS_OUTSIDE_IMAGE = 5,  // flowed outside the image
        STATUS_OUTSIDE_AREA = 6,  // outside the usable area or camera overlap, or no ray
        STATUS_EPIPOLAR_FAILED = 7,  // stereo match failed the epipolar check
        STATUS_REMOVED = 8,  // near-duplicate or surplus single-view track
        STATUS_MASKED = 9,  // inside a tracker mask
    };

    struct Point {
        float x = -1.0f;
        float y = -1.0f;
    };

    // Unique over the tracker's life until reset; -1 in a candidate not yet accepted.
    std::int32_t id = -1;
    // The caller's own id for pre-tracked input; -1 otherwise.
    std::int32_t inputId = -1;
    // Indices in the frame set's list of tracked frames; -1 when none.
    std::int32_t cameraIndex = -1;
    std::int32_t stereoCameraIndex = -1;
    // Status of the first and of the second view (see Status).
    std::int32_t status = 0;
    std::int32_t stereoStatus = 0;
    Point pixel;
    Point stereoPixel;
    // Depth of the first view from a pre-tracked depth frame; -1 when unknown.
    float depth = -1.0f;
    // Passed through the tracking stages unchanged.
    std::int32_t passThrough = 0;
    std::uint64_t age = 0;
    std::int32_t frameNumber = -1;
    // Indices in the cameras' descriptor lists (descriptor tracker); -1 otherwise.
    std::int32_t featureIndex = -1;
    std::int32_t stereoFeatureIndex = -1;
    // Passed through the tracking stages unchanged.
    std::int32_t passThrough2 = 0;

    // A view is usable with status 1 or 2.
    static bool isUsable(std::int32_t viewStatus) {
        return viewStatus == STATUS_TRACKED || viewStatus == STATUS_STEREO_ACCEPTED;
    }
    // An alive track has a usable first view, whatever its second view.
    bool isAlive() const { return isUsable(status); }
};

} // namespace tracker

#endif
