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

// Where a loop's correction reaches in the map: the key frames from
// `recentFrom` on (the part the loop solved) and those at `targetTime` take
// all of it; older ones take less the farther they are in time from
// targetTime, nothing from `seconds` away. A map point goes with the key
// frame that first observed it.
struct CorrectionReach {
    double targetTime = 0.0;
    double recentFrom = 0.0;
    double seconds = 0.0;
};

// Moves the map, `latest` (the uncommitted key frame) included, by a turn
// about the vertical through latest's position and a shift, so that latest's
// pose ends `share` of the way from `before` to where it is now; each key
// frame and point takes its part of that move as `reach` gives it. Tilts
// stay as they are, and so do the poses and points relative to each other
// within the part that moves in full.
void shareLatestCorrection(Map &map, KeyFrame &latest, const util::SE3 &before, double share,
                           const CorrectionReach &reach);

// Rotates the map about the origin so that its estimated orientations agree
// with gravity again, judged from the newest key frame (newestOnly) or from
// all key frames. Only the tilt is corrected, never the heading. False, with
// the map unchanged, when there is nothing to correct or the correction is
// below minAngleDegrees.
bool alignMapToGravity(Map &map, bool newestOnly, double minAngleDegrees);

} // namespace slam

#endif
