/*
 * Merges two point lists that are both in odometry coordinates, SLAM's map points first and then
 * the visual-update points they do not already cover, and moves the result into map coordinates in
 * one last pass. The output vector must not be the visual-point vector, since it is cleared before
 * that one is read.
 */
#include "odometry/slam_point_cloud.hpp"

#include <array>

#include <Eigen/Geometry>

#include "odometry/visual_update/ekf_state_index.hpp"

namespace odometry {

void fillSlamPointCloud(const std::vector<SlamMapPoint> &mapPoints,
                        const std::unordered_map<int, int> &mapPointTrackIndex,
                        const EKFStateIndex &trackStore, const std::vector<PointFeature> &visualPoints,
                        const Eigen::Matrix4d &odometryToMap, std::vector<PointFeature> &points) {
    points.clear();
    for (const SlamMapPoint &mapPoint : mapPoints) {
        PointFeature point;
        if (mapPoint.trackId >= 0) {
            std::array<float, 2> pixel{};
            std::size_t entry = 0;
            int camera = -1;
            if (trackStore.findObservationInNewestFrames(mapPoint.trackId, pixel, entry, camera)) {
                // The pixel must be camera 0's, where the other points' pixels are.
                if (camera != 0) continue;
                point.pixel = Eigen::Vector2f(pixel[0], pixel[1]);
            }
            point.id = mapPoint.trackId;
        } else {
            point.id = -mapPoint.id;
        }
        point.status = VisualUpdateTrackResult::MAP_POINT;
        point.position = mapPoint.position;
        points.push_back(point);
    }
    for (const PointFeature &point : visualPoints) {
        // The test uses the track index, not the points pushed above, so a map point skipped for
        // its camera does not return through its visual point.
        if (!mapPointTrackIndex.contains(point.id)) points.push_back(point);
    }
    for (PointFeature &point : points) {
        point.position = (odometryToMap * point.position.homogeneous()).head<3>();
    }
}

} // namespace odometry
