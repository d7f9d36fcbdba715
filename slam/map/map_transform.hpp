#ifndef TERVALO_SLAM_MAP_MAP_TRANSFORM_HPP
#define TERVALO_SLAM_MAP_MAP_TRANSFORM_HPP

// Rigid moves of a whole slam::Map: putting an alignment into effect and
// re-levelling a map whose optimised orientations have tilted away from
// gravity. Free functions; they run on the thread that owns the map.

#include "slam/map/map.hpp"
#include "util/se3.hpp"

namespace slam {

// Every committed key frame's pose becomes T * pose and its velocity (when it
// has an inertial state) is rotated; every map point is moved by T. Reference
// (odometry) poses and the latest, uncommitted key frame stay as they are.
void applyMapTransform(Map &map, const util::SE3 &transform);

// Moves the whole map, `latest` (the uncommitted key frame) included, by a
// turn about the vertical and a shift, so that latest's pose ends `share` of
// the way from `before` to where it is now. Tilts, and every pose and point
// relative to the others, stay as they are.
void shareLatestCorrection(Map &map, KeyFrame &latest, const util::SE3 &before, double share);

// Rotates the map about the origin so that its estimated orientations agree
// with gravity again, judged from the newest key frame (newestOnly) or from
// all key frames. Only the tilt is corrected, never the heading. False, with
// the map unchanged, when there is nothing to correct or the correction is
// below minAngleDegrees.
bool alignMapToGravity(Map &map, bool newestOnly, double minAngleDegrees);

} // namespace slam

#endif
