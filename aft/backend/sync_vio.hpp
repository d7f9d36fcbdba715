#ifndef TERVALO_AFT_BACKEND_SYNC_VIO_HPP
#define TERVALO_AFT_BACKEND_SYNC_VIO_HPP

// The AFT VIO side: the optimisation-based VIO behind slam::SlamAft. Per IMU
// sample it pre-integrates and begins a key frame when the sample carries a
// frame set; per frame it completes the key frame with map points from the
// feature tracks, culls its window (about `cameraTrailLength` key frames),
// bundle-adjusts the window with the own solver and converts the newest key
// frame into the odometry output. With `useSlam` it exchanges map slices
// with the AFT SLAM back end through the back-end handle on every
// synchronisation interval (`keyframeCandidateInterval` frames).
//
// Owned by the AFT session and called on the odometry's processing thread
// only. Destruction destroys the back-end handle, whose channel stops its
// worker and lets the back end do its final work.

#include <functional>
#include <memory>

#include "aft/backend/sync_slam.hpp"
#include "odometry/slam_aft.hpp"

namespace slam {
class DebugPublisher;
}

namespace aft {

// Builds the back end of `useSlam` (parameters, its debug publisher or null).
using SyncSlamFactory =
    std::function<std::unique_ptr<SyncSlam>(const odometry::Parameters &, slam::DebugPublisher *)>;

// The debug publisher, when present, is asked for the VIO map's publisher
// (kind 0) and the back end's (kind 1). The output processor is not used.
// An empty back-end factory takes this build's AFT SLAM back end
// (aft::createSyncSlam). Throws the
// SLAM bases' refusals of unsupported options and the culling's
// std::invalid_argument for a camera trail too short for the
// synchronisation interval.
std::unique_ptr<slam::SlamAft> createSyncVio(const odometry::Parameters &parameters,
                                             api::OutputProcessor *outputProcessor,
                                             odometry::DebugPublisher *debugPublisher,
                                             SyncSlamFactory backEndFactory = {});

// createSyncVio as the AFT session's factory of its AFT VIO.
slam::SlamAftFactory syncVioFactory(SyncSlamFactory backEndFactory = {});

} // namespace aft

#endif
