#include "slam/sync_slam_components.hpp"

namespace slam {

// Every slot empty: key frames get the map points of depth-carrying tracks,
// and the step runs without relocalisation, loop closure, ICP, AprilTags and
// mapper outputs.
SyncSlamComponents defaultSyncSlamComponents(const odometry::Parameters &) { return SyncSlamComponents(); }

} // namespace slam
