/*
 * Looks up the depth of a feature in the partner depth image, by nearest cell when both frames
 * have the same size and through the depth frame's own point lookup otherwise.
 */
#include "tracker/depth_pair_point.hpp"

#include <cmath>

#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"

namespace tracker {

bool isDepthPairFrame(const Frame *second) {
    return second && second->isDepth() && second->depthFrame && second->depthFrame->hasDepth();
}

bool depthPairDepth(const Frame &first, const Frame &second, const Eigen::Vector2d &pixel,
                    double &depth) {
    if (!isDepthPairFrame(&second)) return false;
    const DepthFrame &depthFrame = *second.depthFrame;
    float squared = -1.0f;
    Eigen::Vector3d point;
    if (second.getWidth() == first.getWidth() && second.getHeight() == first.getHeight()) {
        // Aligned cells: the nearest one (pixel centres at whole coordinates).
        const double x = std::floor(pixel.x() + 0.5);
        const double y = std::floor(pixel.y() + 0.5);
        // Tested before the casts to int, and negated so that NaN fails too. At width 640, x =
        // 639.4 rounds to 639 and passes, while 639.5 rounds to 640 and is refused.
        if (!(x >= 0.0 && y >= 0.0 && x < first.getWidth() && y < first.getHeight())) return false;
        Eigen::Vector3f found;
        squared = depthFrame.getPointAtPixel(static_cast<int>(x), static_cast<int>(y), found);
        point = found.cast<double>();
    } else {
        squared = depthFrame.getPoint(pixel.cast<float>(), point);
    }
    // Both lookups end here, and depth is written only once this test has passed.
    if (!(squared > 0.0f) || !(point.z() > 0.0)) return false;
    depth = point.z();
    return true;
}

} // namespace tracker
