#ifndef TERVALO_SLAM_MAP_VIO_CONSTRAINT_HPP
#define TERVALO_SLAM_MAP_VIO_CONSTRAINT_HPP

// slam::VioConstraint: one entry of a key frame's constraint list. Kind 1
// carries the absolute pose sample that arrived with the key frame; kinds 2,
// 3 and 4 carry nothing and mark the priors that the map optimiser adds
// (velocity-and-biases priors for 2 and 4, a pose prior for 3). A plain value
// owned by the map; references move when the list grows.

#include <cstdint>

#include "slam/map/absolute_pose_sample.hpp"

namespace slam {

struct VioConstraint {
    static constexpr std::int32_t KIND_UNSET = 0;
    static constexpr std::int32_t KIND_ABSOLUTE_POSE = 1;
    static constexpr std::int32_t KIND_IMU_PRIOR = 2;
    static constexpr std::int32_t KIND_POSE_PRIOR = 3;
    static constexpr std::int32_t KIND_VIO_PRIOR = 4;

    std::int32_t kind = KIND_UNSET;
    // Kind 1 only.
    AbsolutePoseSample sample;

    void setAbsolutePose(const AbsolutePoseSample &absolutePose) {
        kind = KIND_ABSOLUTE_POSE;
        sample = absolutePose;
    }
    // Kinds 2, 3 and 4.
    void setMark(std::int32_t markKind) {
        kind = markKind;
        sample.hasOrientation = false;
    }
};

} // namespace slam

#endif
