#ifndef TERVALO_TRACKER_EPIPOLAR_CURVE_HPP
#define TERVALO_TRACKER_EPIPOLAR_CURVE_HPP

// Epipolar curves: with distorting camera models the possible matches of a
// pixel in another camera lie on a curve, sampled here as a polyline by
// projecting points of the pixel's ray at doubling depths. Pure functions over
// immutable cameras, callable from any thread; the output lists belong to the
// caller and are reused (cleared, capacity kept).

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/feature.hpp"

namespace tracker {

class Camera;
class Frame;

// Rejected or debugged stereo matches with their curves, as parallel lists.
struct EpipolarCurves {
    std::vector<Feature::Point> sourcePixels;  // in camera 1
    std::vector<Feature::Point> targetPixels;  // matched pixels in camera 2
    std::vector<std::vector<Feature::Point>> curves;  // in camera 2
};

// At most this many depths are sampled; the farthest is 2^11 times the first.
constexpr int EPIPOLAR_CURVE_MAX_SAMPLES = 12;

// The curve of `pixel` of camera1 in camera2, `transform` carrying camera-1
// coordinates into camera-2 coordinates. Depths start at max(0.1,
// minimumDepth) and double; sampling stops early once two successive pixels
// lie within one pixel of each other. Empty when the pixel has no ray.
void epipolarCurve(const Feature::Point &pixel, const Camera &camera1, const Camera &camera2,
                   const Eigen::Matrix4d &transform, float minimumDepth,
                   std::vector<Feature::Point> &polyline);

// Whether `pixel` lies within `radius` pixels of a vertex of the polyline or,
// beside a segment, of the segment's inside.
bool isNearEpipolarCurve(const Feature::Point &pixel, const std::vector<Feature::Point> &polyline,
                         float radius);

// For each i whose status is 1 or 2 (all i when `statuses` is empty), the
// curve of pixels1[i] from frame1's camera into frame2's camera, collected
// with pixels1[i] and pixels2[i]. Both frames must be configured and have cameras.
void collectEpipolarCurves(const std::vector<Feature::Point> &pixels1,
                           const std::vector<Feature::Point> &pixels2, const Frame &frame1,
                           const Frame &frame2, const std::vector<std::int32_t> &statuses,
                           EpipolarCurves &visualization, float minimumDepth);

} // namespace tracker

#endif
