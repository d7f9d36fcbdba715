/*
 * Judges one key frame against the rest of the map. keyFrameStays() only reads: it tries the
 * reasons to keep the key frame first and then searches the older ones for a near twin.
 * localMapTracking() writes: the optimiser settles the pose, and that pose then re-places points
 * and decides whether the support is sufficient.
 */
#include "slam/key_frame_decision.hpp"

#include <cmath>
#include <cstddef>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/pose_optimizer.hpp"

namespace slam {

bool keyFrameStays(const Map &map, const KeyFrame &keyFrame, bool localized,
                   const odometry::ParametersSlam &parameters) {
    const int id = keyFrame.id;
    if (!map.loopClosures(id).empty()) return true;
    if (!localized && !map.keyFrameLandmarkObservations(id).empty()) return true;
    if (map.findVioConstraint(id, VioConstraint::KIND_ABSOLUTE_POSE) && keyFrame.previous &&
        !map.findVioConstraint(keyFrame.previous->id, VioConstraint::KIND_ABSOLUTE_POSE)) {
        return true;
    }

    const double pi = 3.141592653589793;
    // Comparing cosines avoids an arc cosine per pair: an angle of 60 degrees gives 0.5, and a
    // smaller dot product means the views differ by more than that.
    const float minCosine = float(std::cos(double(parameters.redundancyAngleDegrees) / 180.0 * pi));
    const double maxDistance = parameters.slamRedundancyDistance;
    const Eigen::Vector3d axis = keyFrame.pose.rotation().toRotationMatrix().col(2);
    for (const auto &entry : map.keyFrames()) {
        const KeyFrame &older = entry.second;
        // The early exit relies on keyFrames() iterating by ascending id; it also keeps the key
        // frame from being compared with itself.
        if (older.id >= id) break;
        const double cosine = axis.dot(older.pose.rotation().toRotationMatrix().col(2));
        if (cosine < minCosine) continue;
        if ((keyFrame.pose.translation() - older.pose.translation()).squaredNorm() < maxDistance * maxDistance) {
            return false;
        }
    }
    return true;
}

bool localMapTracking(Map &map, KeyFrame &keyFrame, bool relocalising, PoseOptimizer &poseOptimizer,
                      const odometry::ParametersSlam &parameters) {
    // This must come first, since the depths below are projected from the pose it settles.
    if (!poseOptimizer.optimize(map, keyFrame, false)) return false;
    std::size_t supported = 0;
    for (int mapPointId : map.keyFrameMapPointIds(keyFrame.id)) {
        if (map.mapPointObservationCount(mapPointId) == 1) {
            // Only this key frame sees it: its depth is the best guess of where it is.
            const MapPointObservation &observation = map.observation(keyFrame.id, mapPointId);
            Eigen::Vector3d point;
            // Without a usable depth the point keeps its position.
            if (observation.pointFromDepth(keyFrame.pose, map, point)) map.mapPoint(mapPointId).position = point;
        } else if (map.hasMapPointDescriptors(mapPointId)) {
            ++supported;
        }
    }
    const std::size_t minimum =
        relocalising ? parameters.localMapTrackingMinPointsAfterLoop : parameters.localMapTrackingMinPoints;
    return supported >= minimum;
}

} // namespace slam
