#include "slam/map_points/weighted_midpoint.hpp"

#include <algorithm>

#include <Eigen/Geometry>

namespace slam {

bool triangulateWeightedMidpoint(const Eigen::Vector3d &f0, const Eigen::Vector3d &f1,
                                 const Eigen::Matrix3d &rotation, const Eigen::Vector3d &t,
                                 double minDistance, double maxDistance, Eigen::Vector3d &point) {
    const Eigen::Vector3d m = rotation * f1;
    const double s = f0.cross(m).norm();
    const double a = f0.cross(t).norm();
    const double b = m.cross(t).norm();
    if (!(s > 0.0) || !(a + b > 0.0)) return false;
    const double lambda1 = a / s;
    const double lambda0 = b / s;
    const double w = b / (a + b);
    const Eigen::Vector3d x = w * (t + lambda1 * (m + f0));

    // The rays must meet in front of both cameras: of the four sign choices
    // the positive-depth one has to bring the two ray ends closest.
    const double front = (t + lambda1 * m - lambda0 * f0).squaredNorm();
    const double others = std::min({(t + lambda1 * m + lambda0 * f0).squaredNorm(),
                                    (t - lambda1 * m - lambda0 * f0).squaredNorm(),
                                    (t - lambda1 * m + lambda0 * f0).squaredNorm()});
    if (front > others) return false;

    const double distance2 = x.squaredNorm();
    if (!(minDistance * minDistance < distance2 && distance2 <= maxDistance * maxDistance)) return false;
    point = x;
    return true;
}

} // namespace slam
