/*
 * Intersects two viewing rays, given as normalised image points, and returns the point in the
 * first camera's frame as x/z, y/z and 1/z, or false when the geometry is unusable or a covariance
 * is requested.
 */
#include "odometry/triangulate_two_views.hpp"

#include <algorithm>

#include <Eigen/Geometry>

namespace odometry {

bool triangulateTwoViews(const Eigen::Vector2d &first, const Eigen::Vector2d &second,
                         const Eigen::Matrix4d &relativePose, Eigen::Vector3d &result,
                         Eigen::Matrix3d *covariance, Eigen::Matrix<double, 3, 4> *) {
    if (covariance) return false;
    const Eigen::Matrix3d rotation = relativePose.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = relativePose.topRightCorner<3, 1>();
    if (t.dot(t) < 1e-6) return false;
    const Eigen::Vector3d f1 = Eigen::Vector3d(first.x(), first.y(), 1.0).normalized();
    const Eigen::Vector3d g =
        rotation * Eigen::Vector3d(second.x(), second.y(), 1.0).normalized();
    const double w = g.cross(f1).norm();
    const double u = g.cross(t).norm();
    const double m = t.cross(f1).norm();
    if (w == 0.0) return false;
    const double depth1 = u / w;
    const double depth2 = m / w;
    const Eigen::Vector3d p1 = depth1 * f1;
    const Eigen::Vector3d q = depth2 * g;
    // The rays must meet best with both depths positive; if flipping either sign brings them
    // closer, the point lies behind a camera.
    const double inFront = (t + q - p1).squaredNorm();
    if (inFront > std::min({(t + q + p1).squaredNorm(), (t - q - p1).squaredNorm(),
                            (t - q + p1).squaredNorm()})) {
        return false;
    }
    // Average of both ray points weighted by inverse depth, so the nearer one counts more.
    const Eigen::Vector3d x = u / (u + m) * (t + depth2 * (f1 + g));
    const Eigen::Vector3d point(x.x() / x.z(), x.y() / x.z(), 1.0 / x.z());
    if (!point.allFinite()) return false;
    result = point;
    return true;
}

} // namespace odometry
