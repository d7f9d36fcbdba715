#ifndef TERVALO_SLAM_SYNC_SLAM_RESULT_HPP
#define TERVALO_SLAM_SYNC_SLAM_RESULT_HPP

// Filling the result of one synchronous SLAM step from the map: the map
// points to publish and the poses of the new key frame and up to four of its
// predecessors, with the observations that link the two. SLAM thread only.

#include "slam/slam.hpp"

namespace slam {

class KeyFrameCreator;
struct KeyFrame;
struct Map;

// `result.keyFrames` holds the step's first entry (the odometry pose). When
// not `placed`, that entry gets the key frame's own map pose and nothing
// else is added. With `wholeMap` every map point is listed; otherwise the key
// frame's map points that are described and seen by another key frame or
// come from an odometry track.
void fillSlamResult(const Map &map, const KeyFrame &keyFrame, bool placed, const KeyFrameCreator &keyFrameCreator,
                    bool wholeMap, Slam::Result &result);

} // namespace slam

#endif
