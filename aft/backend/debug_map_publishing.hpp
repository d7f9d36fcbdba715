#ifndef TERVALO_AFT_BACKEND_DEBUG_MAP_PUBLISHING_HPP
#define TERVALO_AFT_BACKEND_DEBUG_MAP_PUBLISHING_HPP

// Publishing a snapshot of an AFT map to a debug publisher that implements
// aft::DebugMapSink; nothing is published without one, or when the map has
// no camera 0. Stateless; called after every processed frame (VIO side) or
// message (back end) on that SLAM's thread.
//
// Key-frame flags: 1 in the last bundle adjustment, 2 held fixed there, 4
// pending (not committed), 0x20 negative frame number, 0x40 shared, 0x80 in
// the dense prior's key-frame list, 0x200 carries a kind-2 constraint entry.
// Map-point flags: 1 seen by fewer than 2 key frames, 2 in the last bundle
// adjustment, 4 held fixed there, 8 has descriptors, 0x10 seen by the
// published key frame, 0x20 second neighbour of it, 0x40 the key-frame
// creator's extension query, 0x80 reported by the re-recognition.

#include <cstdint>
#include <functional>
#include <vector>

#include "aft/backend/key_frame_creator.hpp"
#include "aft/culling/slam_map_culling.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/optimization/bundle_adjuster.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/se3.hpp"

namespace odometry {
struct ParametersSlam;
}
namespace slam {
class MapSearch;
}
namespace tracker {
class FrameSet;
}

namespace aft {

// The outcome of one loop-closure search as the back end publishes it.
struct DebugLoopClosure {
    slam::DebugPublisher::CurrentLoopClosureStats stats;
    // May be null.
    const slam::KeyFrame *matchedKeyFrame = nullptr;
    // The published key frame's pose that the closure implies.
    util::SE3 pose;
};

struct DebugMapSources {
    const std::vector<slam::MapOptimizer::DebugObservation> *observations = nullptr;
    // The back end's culling; null on the VIO side.
    SlamMapCulling *culling = nullptr;
    KeyFrameCreator *keyFrameCreator = nullptr;
    // Required whenever the map holds map points.
    const slam::BundleAdjuster *bundleAdjuster = nullptr;
    const SharedVariables *sharedVariables = nullptr;
    // Map points the re-recognition reports; may be empty.
    std::function<bool(int)> reRecognized;
    const bool *loopClosureFound = nullptr;
    const DebugLoopClosure *loopClosure = nullptr;
    // The frame set of the published key frame; may be null.
    const tracker::FrameSet *frameSet = nullptr;
};

void publishDebugMap(slam::DebugPublisher *publisher, const slam::Map &map, const slam::KeyFrame &published,
                     const DebugMapSources &sources);
void publishDebugKeyFrame(slam::DebugPublisher *publisher, const slam::Map &map, slam::MapSearch &search,
                          const slam::KeyFrame &keyFrame, std::uint32_t flags);

} // namespace aft

#endif
