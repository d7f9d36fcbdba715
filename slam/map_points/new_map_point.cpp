/*
 * Builds a map point from a position in camera coordinates: it takes an id, moves the position to
 * the world, attaches the descriptors and links the point to the key frame.
 */
#include "slam/map_points/new_map_point.hpp"

#include <cmath>

#include "slam/map/map.hpp"

namespace slam {

NewMapPoint addKeyPointMapPoint(Map &map, const KeyFrame &keyFrame, const util::SE3 &cameraPose,
                                const Eigen::Vector3d &pointInCamera,
                                const CameraDescriptors::ObservationRange &descriptors,
                                float focalLength, float scaleFactor, unsigned *nextMapPointId) {
    const int id = int((*nextMapPointId)++);
    MapPoint &mapPoint = map.addMapPoint(id);
    // The key frame's pose maps body to world and cameraPose maps body to camera, hence the
    // inverse: camera to body to world.
    const util::SE3 cameraToWorld = keyFrame.pose * cameraPose.inverse();
    mapPoint.position = cameraToWorld * pointInCamera;
    Eigen::Vector3d view = mapPoint.position - cameraToWorld.translation();
    // A point at the camera centre has no viewing direction and keeps the zero vector.
    if (view.squaredNorm() > 0.0) view.normalize();

    const double distance = pointInCamera.norm();
    for (const CameraDescriptors::Observation &descriptor : descriptors) {
        DescriptorObservationKey key;
        key.direction = {float(view.x()), float(view.y()), float(view.z())};
        key.size = 0.0f;
        // With scale factor 1.2, level 2, distance 5 and focal length 500 this is ln(1.44 * 5 /
        // 500) = ln(0.0144), about -4.24.
        key.logScale = float(std::log(std::pow(double(scaleFactor), double(descriptor.first)) * distance /
                                      double(focalLength)));
        map.addMapPointDescriptor(id, key, descriptor.descriptor, descriptor.length);
    }
    MapPointObservation &observation = map.addObservation(keyFrame.id, id);
    observation.mapPointId = id;
    return {id, &observation};
}

} // namespace slam
