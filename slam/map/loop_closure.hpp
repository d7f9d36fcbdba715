#ifndef TERVALO_SLAM_MAP_LOOP_CLOSURE_HPP
#define TERVALO_SLAM_MAP_LOOP_CLOSURE_HPP

// slam::LoopClosure: a loop-closure or relocalisation constraint between two
// key frames, stored by the map under (key frame, other key frame). A plain
// value owned by the map; used by the thread that owns the map.

#include <array>
#include <cstdint>

#include "util/se3.hpp"

namespace slam {

struct LoopClosure {
    std::int32_t keyFrameId = 0;
    std::int32_t otherKeyFrameId = 0;
    // The measured relative pose.
    util::SE3 relativePose;
    std::array<float, 18> weights{};
    // The debug drawing's line weight.
    double score = 1.0;
};

} // namespace slam

#endif
