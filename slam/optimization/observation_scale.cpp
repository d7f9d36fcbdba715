#include "slam/optimization/observation_scale.hpp"

#include <cmath>

#include "slam/map/camera.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/pixel_scale.hpp"

namespace slam {
namespace {

bool weighsInPixels(const Camera &camera) { return camera.lens && !camera.lensIsPinhole; }

} // namespace

Eigen::Matrix2f imagePlaneScale(const Camera &camera, const Eigen::Vector2d &n) {
    if (!weighsInPixels(camera)) return Eigen::Matrix2f::Identity();
    return tracker::pixelScaleAt(*camera.lens, n, camera.lens->getFocalLength()).cast<float>();
}

Eigen::Matrix2f rayPlaneScale(const Camera &camera, const Eigen::Vector2d &n, const Eigen::Matrix3f &rayAlignment) {
    if (!weighsInPixels(camera)) return Eigen::Matrix2f::Identity();
    // A point of the plane's coordinates t lies on the ray A^T (t, 1); at
    // t = 0 that is the unit ray r of n, and d n / d t = d n / d r A^T[:, 0:2].
    const Eigen::Matrix3d alignment = rayAlignment.cast<double>();
    const Eigen::Vector3d r = alignment.transpose().col(2);
    if (!(r.z() > 1e-9)) return Eigen::Matrix2f::Identity();
    Eigen::Matrix<double, 2, 3> byRay;
    byRay << 1.0 / r.z(), 0.0, -r.x() / (r.z() * r.z()), 0.0, 1.0 / r.z(), -r.y() / (r.z() * r.z());
    const Eigen::Matrix2d byPlane = byRay * alignment.transpose().leftCols<2>();
    const Eigen::Matrix2d scale =
        tracker::pixelScaleAt(*camera.lens, n, camera.lens->getFocalLength()) * byPlane;
    if (!scale.allFinite() || !(std::abs(scale.determinant()) > 1e-12)) return Eigen::Matrix2f::Identity();
    return scale.cast<float>();
}

} // namespace slam
