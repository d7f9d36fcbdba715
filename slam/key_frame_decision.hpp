#ifndef TERVALO_SLAM_KEY_FRAME_DECISION_HPP
#define TERVALO_SLAM_KEY_FRAME_DECISION_HPP

// Two decisions of the synchronous SLAM step that shape the map: whether a key
// frame is redundant next to older ones, and whether a key frame is placed by
// the map points it observes. Stateless; called on the SLAM thread.

namespace odometry {
struct ParametersSlam;
}

namespace slam {

class Map;
class PoseOptimizer;
struct KeyFrame;

// Whether the key frame (the predecessor of the newest one) stays in the map.
// Loop-closure members, landmark observers while not localised and the first
// key frame of a run of absolute-pose constraints always stay; otherwise a key
// frame within `slamRedundancyDistance` of an older one, looking within
// `redundancyAngleDegrees` of its direction, is redundant.
bool keyFrameStays(const Map &map, const KeyFrame &keyFrame, bool localized,
                   const odometry::ParametersSlam &parameters);

// Optimises the key frame's pose against its map points (outlier observations
// are removed), re-places the points only it observes from their depths, and
// tells whether enough described map points seen by other key frames support
// the pose: `localMapTrackingMinPointsAfterLoop` when relocalising, else
// `localMapTrackingMinPoints`.
bool localMapTracking(Map &map, KeyFrame &keyFrame, bool relocalising, PoseOptimizer &poseOptimizer,
                      const odometry::ParametersSlam &parameters);

} // namespace slam

#endif
