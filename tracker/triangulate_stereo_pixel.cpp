/*
 * Normalizes a pixel pair through its two cameras, triangulates it in inverse-depth form and
 * converts the result to a 3-D point, which is written only on success.
 */
#include "tracker/triangulate_stereo_pixel.hpp"

#include "tracker/triangulate_two_views.hpp"
#include "tracker/camera/camera.hpp"

namespace tracker {

bool triangulateStereoPixel(const Camera &cameraA, const Camera &cameraB,
                            const Eigen::Matrix4d &bToA, const Feature::Point &pixelA,
                            const Feature::Point &pixelB, Eigen::Vector3d &point) {
    Eigen::Vector2d normalizedA;
    Eigen::Vector2d normalizedB;
    Eigen::Vector3d inverseDepth;
    if (!cameraA.normalizePixel(Eigen::Vector2d(pixelA.x, pixelA.y), normalizedA) ||
        !cameraB.normalizePixel(Eigen::Vector2d(pixelB.x, pixelB.y), normalizedB) ||
        !odometry::triangulateTwoViews(normalizedA, normalizedB, bToA, inverseDepth)) {
        return false;
    }
    // An inverse-depth result of (0.1, -0.05, 0.5) gives depth 2 and the point (0.2, -0.1, 2). The
    // negated test refuses negative and NaN depths.
    const double depth = 1.0 / inverseDepth.z();
    if (!(depth > 0.0)) return false;
    point = Eigen::Vector3d(inverseDepth.x() * depth, inverseDepth.y() * depth, depth);
    return true;
}

} // namespace tracker
