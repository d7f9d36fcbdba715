#ifndef TERVALO_AFT_BACKEND_SYNC_SLAM_PARTS_HPP
#define TERVALO_AFT_BACKEND_SYNC_SLAM_PARTS_HPP

// The replaceable parts of the AFT SLAM back end (aft::createSyncSlam): each
// empty slot gets the built-in part. Tests fill slots to steer the back end's
// decisions (loop closures, numerical failures, culling refusals). The back
// end takes ownership and calls every part on its own thread.

#include <functional>
#include <memory>

#include "aft/backend/key_frame_creator.hpp"
#include "aft/backend/sync_slam.hpp"
#include "aft/culling/slam_map_culling.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "util/se3.hpp"

namespace aft {

// The outcome of one loop-closure search on the newest key frame.
struct LoopClosureSearchResult {
    // The loop-closure optimiser accepted a closure (and applied it).
    bool accepted = false;
    // The re-recognised key frame; may be null.
    const slam::KeyFrame *matchedKeyFrame = nullptr;
    // The closure needs no adjustment back to the matched key frame.
    bool noPostBundleAdjustment = false;
    slam::DebugPublisher::CurrentLoopClosureStats stats;
    // The newest key frame's pose as re-recognised.
    util::SE3 pose;
    // Whether the re-recognition reported a map point (debug views).
    std::function<bool(int)> reportsMapPoint;
};

struct SyncSlamParts {
    // Replaces the bundle adjuster of the back end's base.
    std::unique_ptr<slam::BundleAdjuster> bundleAdjuster;
    // Map points of new key frames; built in: the descriptor creator.
    KeyFrameMapPointCreators mapPointCreators;
    // The map culling over the back end's shared-variable set.
    std::function<std::unique_ptr<SlamMapCulling>(const odometry::Parameters &, const SharedVariables *)>
        mapCulling;
    // Loop-closure search on the map's newest key frame; built in:
    // re-recognition, then the loop-closure optimiser (none with
    // loopClosureEnabled off).
    std::function<LoopClosureSearchResult(slam::Map &)> loopClosureSearch;
    // Re-levelling of the map (newest-only flag, minimum angle in degrees);
    // built in: slam::alignMapToGravity.
    std::function<bool(slam::Map &, bool, double)> alignToGravity;
};

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                         SyncSlamParts parts);

} // namespace aft

#endif
