#ifndef TERVALO_SLAM_MAP_POINTS_NEW_MAP_POINT_HPP
#define TERVALO_SLAM_MAP_POINTS_NEW_MAP_POINT_HPP

// The one way the descriptor-based map-point producers add a map point: the
// next id from the SLAM's shared counter, the world position, one descriptor
// observation per descriptor of the key point (viewing direction and log
// scale filled in) and an empty observation by the key frame for the caller
// to fill. Used on the map's thread.

#include <Eigen/Core>

#include "tracker/descriptors/camera_descriptors.hpp"
#include "util/se3.hpp"

namespace slam {

struct Map;
struct KeyFrame;
struct MapPointObservation;

struct NewMapPoint {
    int id = 0;
    MapPointObservation *observation = nullptr;
};

// `cameraPose` maps the body into the camera; `pointInCamera` is the point
// in that camera. The log scale of a descriptor at pyramid level l is
// ln(scaleFactor^l * |pointInCamera| / focalLength).
NewMapPoint addKeyPointMapPoint(Map &map, const KeyFrame &keyFrame, const util::SE3 &cameraPose,
                                const Eigen::Vector3d &pointInCamera,
                                const CameraDescriptors::ObservationRange &descriptors,
                                float focalLength, float scaleFactor, unsigned *nextMapPointId);

} // namespace slam

#endif
