#ifndef TERVALO_SLAM_DEBUG_PUBLISHER_HPP
#define TERVALO_SLAM_DEBUG_PUBLISHER_HPP

// slam::DebugPublisher: where SLAM components report what they did, for
// debug views. Components hold a pointer that may be null (no publisher) and
// fill statistics records only when it is set. Used on the SLAM thread.

#include <cstdint>

namespace slam {

class DebugPublisher {
public:
    // What the last loop-closure attempt did.
    struct CurrentLoopClosureStats {
        bool attempted = false;
        std::int64_t chainLength = 0;
        bool solveFailed = false;
        bool odometryCheckFailed = false;
        // Largest change of a key frame's down direction, degrees.
        double maxTiltChangeDegrees = 0.0;
    };

    virtual ~DebugPublisher() = default;
};

} // namespace slam

#endif
