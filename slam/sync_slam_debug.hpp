#ifndef TERVALO_SLAM_SYNC_SLAM_DEBUG_HPP
#define TERVALO_SLAM_SYNC_SLAM_DEBUG_HPP

// Describing the SLAM map to a debug publisher after a step: the key frames
// with their flags, edges, clouds, loop closures and absolute poses, every map
// point with its flags, the landmarks and the last optimisation's
// observations. SLAM thread only; called only when a publisher is set.

#include <vector>

#include "slam/optimization/map_optimizer.hpp"

namespace tracker {
class Frame;
}

namespace slam {

class BundleAdjuster;
class DebugPublisher;
class MapSearch;
struct KeyFrame;
struct Map;

// `keyFrame` is the step's key frame, committed or still the latest.
void publishDebugMap(DebugPublisher &publisher, const Map &map, const KeyFrame &keyFrame,
                     const BundleAdjuster &bundleAdjuster, MapSearch &mapSearch,
                     const std::vector<const tracker::Frame *> &vioFrames,
                     const std::vector<MapOptimizer::DebugObservation> &observations);

} // namespace slam

#endif
