/*
 * Predicts where pixels of one camera image appear in another by turning each into a 3-D point,
 * moving it into the target camera and projecting it. Before the callbacks are ready, two views of
 * the current frame set are related by extrinsics, and other pairs get their input back. Once
 * ready, camera poses from the callbacks relate the views, and the point comes from a given
 * distance, the track's own 3-D point or an assumed depth. A failed conversion yields the input
 * pixel, which keeps output aligned with the input.
 */
#include "odometry/flow_predictor.hpp"

#include <Eigen/Core>
#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/sensors/optical_flow_predictor_callbacks.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"

namespace odometry {

namespace {

bool unproject(const tracker::Frame &frame, const tracker::Feature::Point &point,
               Eigen::Vector3d &ray) {
    return frame.camera->pixelToRay(Eigen::Vector2d(point.x, point.y), ray);
}

// The fallback is returned when the camera model cannot project the point; callers pass the
// original pixel.
tracker::Feature::Point project(const tracker::Frame &frame, const Eigen::Vector3d &point,
                                const tracker::Feature::Point &fallback) {
    Eigen::Vector2d pixel;
    if (!frame.camera->rayToPixel(point, pixel)) return fallback;
    return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

Eigen::Vector3d transform(const Eigen::Matrix4d &m, const Eigen::Vector3d &point) {
    return m.topLeftCorner<3, 3>() * point + m.topRightCorner<3, 1>();
}

} // namespace

void predictFlow(const OpticalFlowPredictorCallbacks &callbacks, const Parameters &parameters,
                 const Optional<double> &predictionDistance,
                 const std::vector<tracker::Feature::Point> &points,
                 const std::vector<int> &trackIds, const tracker::Frame *from,
                 const tracker::Frame *to, int fromPrevious, int toPrevious,
                 std::vector<tracker::Feature::Point> &output) {
    // Clearing first means output must not be the same vector as points, or the input would be
    // lost.
    output.clear();
    const double depth = predictionDistance.present ? predictionDistance.value
                                                    : parameters.tracker.assumedFeatureDepth;
    const bool ready = callbacks.isReady();
    // This case must precede the general not-ready return, which would otherwise copy the points
    // and ignore the offset between the cameras.
    if (!ready && fromPrevious == 0 && toPrevious == 0) {
        // Two cameras of one frame set: the extrinsics alone place the points.
        const Eigen::Matrix4d m = to->getExtrinsics() * from->getExtrinsics().inverse();
        for (const tracker::Feature::Point &point : points) {
            Eigen::Vector3d ray;
            if (!unproject(*from, point, ray)) {
                output.push_back(point);
                continue;
            }
            // Depth matters because the cameras are apart: with a sideways offset of 0.1, a ray
            // (0, 0, 1) at depth 2 lands at (0.1, 0, 2), a shift of 0.05 in normalized
            // coordinates, and at depth 4 only 0.025.
            output.push_back(project(*to, transform(m, depth * ray), point));
        }
        return;
    }
    if (!ready) {
        output = points;
        return;
    }

    // The flags choose the pose for each side separately, so g and h may refer to different
    // moments and m then includes the motion between them.
    const Eigen::Matrix4d g = fromPrevious ? callbacks.previousCameraToWorld(from->getExtrinsics())
                                           : callbacks.currentCameraToWorld(from->getExtrinsics());
    const Eigen::Matrix4d h = toPrevious ? callbacks.previousWorldToCamera(to->getExtrinsics())
                                         : callbacks.currentWorldToCamera(to->getExtrinsics());
    const Eigen::Matrix4d m = h * g;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const tracker::Feature::Point &point = points[i];
        Eigen::Vector3d target;
        if (predictionDistance.present) {
            Eigen::Vector3d ray;
            if (!unproject(*from, point, ray)) {
                output.push_back(point);
                continue;
            }
            // A ray below the horizon ends on the plane `depth` below the camera.
            const double vertical = g.block<1, 3>(2, 0).dot(ray);
            // Scales the ray to drop exactly one unit in the world. A vertical part of -0.5
            // doubles the ray, so a depth of 1.5 ends 1.5 below the camera. Level and rising rays
            // keep their length.
            if (vertical < 0.0) ray /= -vertical;
            target = transform(m, depth * ray);
        } else {
            Eigen::Vector3d world;
            if (callbacks.trackPoint(trackIds.at(i), !PREDICTION_SKIP_TRIANGULATION,
                                     parameters.odometry.minTriangulationDistance, -1.0, -1.0,
                                     world)) {
                // The track point is already in world coordinates, so only h applies. The input
                // pixel then serves just as the fallback for a failed projection.
                target = transform(h, world);
            } else {
                Eigen::Vector3d ray;
                if (!unproject(*from, point, ray)) {
                    output.push_back(point);
                    continue;
                }
                // No prediction distance was given on this path, so depth is the assumed feature
                // depth.
                target = transform(m, depth * ray);
            }
        }
        output.push_back(project(*to, target, point));
    }
}

} // namespace odometry
