#ifndef TERVALO_TRACKER_TRACKER_INPUT_HPP
#define TERVALO_TRACKER_TRACKER_INPUT_HPP

// What the odometry's tracker control hands to the tracker for one frame set.
// Built per call on the odometry thread and only read by the tracker; the
// pointers are non-owning and valid for the duration of the call.

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"

namespace tracker {

class Frame;
class FrameSet;

// Fills `predicted` with one position per source point, in the image of `to`.
// `temporal` is 1 for flow or matching over time, 0 for stereo; `option` is 0.
using FlowPredictor = std::function<void(
    const std::vector<Feature::Point> &points, const std::vector<int> &trackIds,
    const Frame *from, const Frame *to, int temporal, int option,
    std::vector<Feature::Point> &predicted)>;

struct TrackerInput {
    std::shared_ptr<FrameSet> frameSet;
    // Pairs of tracked-frame indices with the rectangle the first frame sees in the second.
    const std::vector<OverlapRect> *overlaps = nullptr;
    const FlowPredictor *flowPredictor = nullptr;
    // Null, or two matrices for the RANSAC pipeline's upright check.
    const std::array<Eigen::Matrix4d, 2> *uprightInput = nullptr;
    // Null, or the IMU-to-world poses of the frame set last given to the
    // tracker and of the current one as the state predicts them: their
    // rotation stands in for the relative-pose RANSAC's own.
    const std::array<Eigen::Matrix4d, 2> *imuPoses = nullptr;
};

} // namespace tracker

#endif
