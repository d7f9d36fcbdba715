// Linear multi-view triangulation of one track: the point nearest to all
// observation rays, from the normal equations sum(P_i) X = sum(P_i c_i) with
// P_i the projector across ray i.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "odometry/visual_update/regular_inverse.hpp"
#include "odometry/visual_update/track_estimator.hpp"

namespace odometry {

namespace {

struct Ray {
    // Unnormalized world direction M^T (x, y, 1), its length, the unit ray
    // and the projector that removes the component along it.
    Eigen::Vector3d direction;
    double length;
    Eigen::Vector3d unit;
    Eigen::Matrix3d projector;
};

Ray rayOf(const TrailCameraPose &pose, const Eigen::Vector2d &coordinates) {
    Ray ray;
    ray.direction = pose.worldToCamera.transpose() *
                    Eigen::Vector3d(coordinates.x(), coordinates.y(), 1.0);
    const double squaredLength = ray.direction.squaredNorm();
    ray.length = std::sqrt(squaredLength);
    ray.unit = squaredLength > 0.0 ? Eigen::Vector3d(ray.direction / ray.length)
                                   : ray.direction;
    ray.projector = Eigen::Matrix3d::Identity() - ray.unit * ray.unit.transpose();
    return ray;
}

// dX = S^-1 dP (c - X) for a change `unitChange` of the unit ray.
Eigen::Vector3d pointChangeByRay(const Eigen::Matrix3d &inverseS, const Ray &ray,
                                 const Eigen::Vector3d &unitChange,
                                 const Eigen::Vector3d &centreToPoint) {
    const Eigen::Matrix3d projectorChange =
        -(unitChange * ray.unit.transpose() + ray.unit * unitChange.transpose());
    return inverseS * projectorChange * (-centreToPoint);
}

} // namespace

unsigned char TrackObservationSet::triangulateLinear(TriangulatedPoint &out) const {
    const std::vector<TrailCameraPose> &poses = *cameraPoses;
    const std::vector<Eigen::Vector2d> &coordinateList = *coordinates;
    const std::size_t n = poses.size();
    if (coordinateList.size() < n) throw std::out_of_range("invalid vector subscript");
    const bool timeShift = computeJacobians && computeTimeShiftDerivative;
    if (timeShift && (!coordinateVelocities || coordinateVelocities->size() < n)) {
        throw std::out_of_range("invalid vector subscript");
    }

    Eigen::Matrix3d S = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Ray ray = rayOf(poses[i], coordinateList[i]);
        S += ray.projector;
        b += ray.projector * poses[i].position;
    }
    // Parallel rays (no baseline, a single observation) leave the point
    // undetermined along them.
    Eigen::Matrix3d inverseS;
    if (!invertRegular(S, inverseS)) return TRACK_ESTIMATE_UNUSABLE;
    const Eigen::Vector3d X = inverseS * b;
    if (!X.allFinite()) return TRACK_ESTIMATE_UNUSABLE;
    out.point = X;

    if (computeJacobians) {
        out.dPointdPosition.clear();
        out.dPointdOrientation.clear();
        out.dPointdTimeShift.setZero();
        for (std::size_t i = 0; i < n; ++i) {
            const TrailCameraPose &pose = poses[i];
            const Eigen::Vector2d &z = coordinateList[i];
            const Ray ray = rayOf(pose, z);
            const Eigen::Vector3d centreToPoint = X - pose.position;
            out.dPointdPosition.push_back(inverseS * ray.projector);
            // d unit / d direction.
            const Eigen::Matrix3d unitByDirection = ray.projector / ray.length;
            const Eigen::Vector3d h(z.x(), z.y(), 1.0);
            Eigen::Matrix<double, 3, 4> byOrientation;
            for (int k = 0; k < 4; ++k) {
                const Eigen::Vector3d unitChange =
                    unitByDirection * (pose.worldToCameraDerivatives[k].transpose() * h);
                byOrientation.col(k) = pointChangeByRay(inverseS, ray, unitChange, centreToPoint);
            }
            out.dPointdOrientation.push_back(byOrientation);
            if (timeShift) {
                const Eigen::Vector2d &v = (*coordinateVelocities)[i];
                const Eigen::Vector3d unitChange =
                    unitByDirection *
                    (pose.worldToCamera.transpose() * Eigen::Vector3d(v.x(), v.y(), 0.0));
                out.dPointdTimeShift += pointChangeByRay(inverseS, ray, unitChange, centreToPoint);
            }
        }
    }
    return out.isBehindAnyCamera(poses) ? TRACK_ESTIMATE_BEHIND_CAMERA : TRACK_ESTIMATE_OK;
}

} // namespace odometry
