#ifndef TERVALO_SLAM_SYNC_SLAM_HPP
#define TERVALO_SLAM_SYNC_SLAM_HPP

// slam::SyncSlam: the synchronous SLAM engine that processes one key-frame
// candidate at a time. Owned by the SLAM driver, which builds it from the
// first input and calls it from exactly one thread (its worker, or the
// odometry's "vio" thread when inline); destroyed by the thread that destroys
// the driver, after the worker has stopped.

#include <memory>

#include "slam/slam.hpp"
#include "slam/sync_slam_components.hpp"

namespace slam {

class SyncSlam {
public:
    virtual ~SyncSlam() = default;

    // Runs one key-frame candidate; `result` is reset first and then filled.
    // Returns true.
    virtual bool process(const Slam::Input &input, Slam::Result &result) = 0;
};

// The classic synchronous SLAM. Loads the map of `mapLoadPath` (which needs
// `fixedMap`); at destruction runs the final passes, drops the newest key
// frames, saves to `mapSavePath`, delivers the final mapper output and writes
// the pose trail to `poseTrailPath`. With `useLandmarks` the detected
// AprilTags place the map instead of relocalisation and loop closure.
// `outputProcessor` and `debugPublisher` may be null and must outlive the SLAM.
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters, const Slam::Input &first,
                                         api::OutputProcessor *outputProcessor, DebugPublisher *debugPublisher,
                                         SyncSlamComponents components);

} // namespace slam

#endif
