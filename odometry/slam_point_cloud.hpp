#ifndef TERVALO_ODOMETRY_SLAM_POINT_CLOUD_HPP
#define TERVALO_ODOMETRY_SLAM_POINT_CLOUD_HPP

// The output point cloud of an EKF session with SLAM: the map points of the
// last applied SLAM result next to the frame's visual-update points, all in
// map coordinates. A pure function of its arguments, called by the session
// on the odometry thread.

#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/output.hpp"
#include "odometry/visual_update/visual_update.hpp"

namespace odometry {

class EKFStateIndex;

// Replaces `points` by:
// - each map point (positions in odometry coordinates) unless its track was
//   last seen, in the two newest frames of the store, by a camera other than
//   camera 0; id = track id, or minus the SLAM id for a point without track;
//   status MAP_POINT; the camera-0 pixel when seen there, else (-1, -1);
// - each visual-update point whose track is not a map point's;
// every position carried into map coordinates by `odometryToMap`.
void fillSlamPointCloud(const std::vector<SlamMapPoint> &mapPoints,
                        const std::unordered_map<int, int> &mapPointTrackIndex,
                        const EKFStateIndex &trackStore, const std::vector<PointFeature> &visualPoints,
                        const Eigen::Matrix4d &odometryToMap, std::vector<PointFeature> &points);

} // namespace odometry

#endif
