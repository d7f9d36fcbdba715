#ifndef TERVALO_SLAM_MAP_FILES_POSE_TRAIL_HPP
#define TERVALO_SLAM_MAP_FILES_POSE_TRAIL_HPP

// The pose-trail JSON written when a run ends: one compact JSON object per
// stored key frame, in ascending id, with its time, its pose in the output
// frame and its loop closures coloured by score (green 1, red 0). Nothing in
// the system reads it back. Called on the SLAM thread; the map is only read.

#include <string>

#include <Eigen/Core>

namespace slam {

struct Map;

// Replaces the file at `path`. A key frame pose K is written as
// K * B * A^-1 with A from `outputTransform` and B from
// `firstCameraTransform`. A file that cannot be written gives a
// "Tervalo WARN: " line, not an exception.
void savePoseTrailJson(const Map &map, const Eigen::Matrix4d &outputTransform,
                       const Eigen::Matrix4d &firstCameraTransform, const std::string &path);

} // namespace slam

#endif
