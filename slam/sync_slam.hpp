#ifndef TERVALO_SLAM_SYNC_SLAM_HPP
#define TERVALO_SLAM_SYNC_SLAM_HPP

// slam::SyncSlam: the synchronous SLAM engine that processes one key-frame
// candidate at a time. Owned by the SLAM driver, which builds it from the
// first input and calls it from exactly one thread (its worker, or the
// odometry's "vio" thread when inline).

#include "slam/slam.hpp"

namespace slam {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;

    // Runs one key-frame candidate; `result` is reset first and then filled.
    // Returns whether the candidate became a key frame.
    virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;
};

} // namespace slam

#endif
