#ifndef TERVALO_TRACKER_FEATURE_HPP
#define TERVALO_TRACKER_FEATURE_HPP

// The track record that every tracking stage produces, passes on and
// consumes. A plain value, copied freely; lists of tracks are
// std::vector<tracker::Feature>.

#include <cstdint>

namespace tracker {

struct Feature {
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
    // View statuses: 0 none, 1 tracked, 2 second view newly accepted, 3 lost,
    // 4 outlier, 5 outside the image, 6 outside the usable area, 7 failed the
    // epipolar check, 8 removed by the driver, 9 inside a mask.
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
    static bool isUsable(std::int32_t viewStatus) { return viewStatus == 1 || viewStatus == 2; }
};

} // namespace tracker

#endif
