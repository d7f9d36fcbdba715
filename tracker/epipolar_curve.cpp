/*
 * Traces where a pixel of one camera can appear in another when its depth is unknown, and tests
 * whether a pixel lies close to that trace. epipolarCurve samples the viewing ray at growing
 * depths and projects the samples into a polyline, which isNearEpipolarCurve measures against.
 * collectEpipolarCurves runs the same sampling over matched pixels of two frames and stores the
 * curves for display.
 */
#include "tracker/epipolar_curve.hpp"

#include <algorithm>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"

namespace tracker {
namespace {

float squaredDistance(const Feature::Point &a, const Feature::Point &b) {
    const float dx = a.x - b.x;
    const float dy = a.y - b.y;
    return dx * dx + dy * dy;
}

} // namespace

// `transform` maps camera 1 coordinates to camera 2 coordinates. The polyline is left empty when
// the pixel has no ray.
void epipolarCurve(const Feature::Point &pixel, const Camera &camera1, const Camera &camera2,
                   const Eigen::Matrix4d &transform, float minimumDepth,
                   std::vector<Feature::Point> &polyline) {
    polyline.clear();
    polyline.reserve(EPIPOLAR_CURVE_MAX_SAMPLES);
    Eigen::Vector3d ray;
    if (!camera1.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return;
    float depth = std::max(0.1f, minimumDepth);
    // Doubling the depth (0.1, 0.2, 0.4, ...) puts samples densely where the projection moves
    // fastest.
    for (int sample = 0; sample < EPIPOLAR_CURVE_MAX_SAMPLES; ++sample, depth *= 2.0f) {
        const Eigen::Vector3d point =
            (transform * (static_cast<double>(depth) * ray).homogeneous()).head<3>();
        Eigen::Vector2d projected;
        // A sample that does not project is skipped, not taken as the end, since a deeper one may
        // still be visible.
        if (!camera2.rayToPixel(point, projected)) continue;
        polyline.push_back(
            {static_cast<float>(projected.x()), static_cast<float>(projected.y())});
        const std::size_t n = polyline.size();
        // Far enough that more depth no longer moves the pixel.
        if (n >= 2 && squaredDistance(polyline[n - 1], polyline[n - 2]) < 1.0f) break;
    }
}

bool isNearEpipolarCurve(const Feature::Point &pixel, const std::vector<Feature::Point> &polyline,
                         float radius) {
    const float r2 = static_cast<float>(static_cast<double>(radius) * radius);
    // Runs from the farthest sample to the nearest; testing k before the decrement keeps the
    // unsigned index valid and handles an empty polyline.
    for (std::size_t k = polyline.size(); k-- > 0;) {
        const Feature::Point &vertex = polyline[k];
        if (squaredDistance(pixel, vertex) < r2) return true;
        if (k + 1 == polyline.size()) continue;
        const Feature::Point &next = polyline[k + 1];
        const float sx = next.x - vertex.x;
        const float sy = next.y - vertex.y;
        const float wx = pixel.x - vertex.x;
        const float wy = pixel.y - vertex.y;
        // Foot point of the pixel on the segment, as a fraction of the segment.
        const float lambda = (wx * sx + wy * sy) / (sx * sx + sy * sy);
        if (lambda > 0.0f && lambda < 1.0f) {
            const float dx = wx - lambda * sx;
            const float dy = wy - lambda * sy;
            if (dx * dx + dy * dy < r2) return true;
        }
    }
    return false;
}

void collectEpipolarCurves(const std::vector<Feature::Point> &pixels1,
                           const std::vector<Feature::Point> &pixels2, const Frame &frame1,
                           const Frame &frame2, const std::vector<std::int32_t> &statuses,
                           EpipolarCurves &visualization, float minimumDepth) {
    visualization.sourcePixels.clear();
    visualization.targetPixels.clear();
    visualization.curves.clear();
    TERVALO_CHECK(pixels1.size() == pixels2.size());
    TERVALO_CHECK(statuses.empty() || statuses.size() == pixels1.size());
    TERVALO_CHECK(frame1.camera && frame2.camera);
    // Out of camera 1 into the common frame, then into camera 2; the same for all pairs.
    const Eigen::Matrix4d transform = frame2.getExtrinsics() * frame1.getExtrinsics().inverse();
    for (std::size_t i = 0; i < pixels1.size(); ++i) {
        if (!statuses.empty() && !Feature::isUsable(statuses[i])) continue;
        visualization.sourcePixels.push_back(pixels1[i]);
        visualization.targetPixels.push_back(pixels2[i]);
        // Added even if the curve turns out empty, so the three lists stay aligned by index.
        visualization.curves.emplace_back();
        epipolarCurve(pixels1[i], *frame1.camera, *frame2.camera, transform, minimumDepth,
                      visualization.curves.back());
    }
}

} // namespace tracker
