/*
 * Estimates the part of one camera's image that another camera also sees, from just four pixels.
 * The midpoints of a's left, right, top and bottom edges go through a's ray model, the relative
 * pose and b's projection, and each that lands inside b moves one side of the rectangle. A side
 * whose midpoint misses stays at b's border, so a false result leaves b's whole image.
 */
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set_config.hpp"

namespace tracker {

bool computeCameraOverlap(std::size_t i, std::size_t j, const Frame &a, const Frame &b,
                          OverlapRect &overlap, float distance) {
    const float widthB = static_cast<float>(b.getWidth());
    const float heightB = static_cast<float>(b.getHeight());
    overlap = {i, j, 0.0f, 0.0f, widthB, heightB};
    if (!a.camera || !b.camera) return false;

    const Eigen::Matrix4d aToB = b.getExtrinsics() * a.getExtrinsics().inverse();
    // Where a pixel of a lands in b, when it lands inside b's image.
    const auto probe = [&](int x, int y, float &outX, float &outY) {
        Eigen::Vector3d ray;
        if (!a.camera->pixelToRay(Eigen::Vector2d(x, y), ray)) return false;
        // A negative distance stands for points at infinity, where only the rotation between the
        // cameras matters.
        const Eigen::Vector3d inB =
            distance < 0.0f
                ? Eigen::Vector3d(aToB.topLeftCorner<3, 3>() * ray)
                : Eigen::Vector3d((aToB * (static_cast<double>(distance) * ray).homogeneous())
                                      .head<3>());
        Eigen::Vector2d pixel;
        if (!b.camera->rayToPixel(inB, pixel)) return false;
        outX = static_cast<float>(pixel.x());
        outY = static_cast<float>(pixel.y());
        return outX >= 0.0f && outX <= widthB && outY >= 0.0f && outY <= heightB;
    };

    const int widthA = a.getWidth();
    const int heightA = a.getHeight();
    bool found = false;
    float x;
    float y;
    if (probe(0, heightA / 2, x, y)) {
        overlap.x0 = x;
        found = true;
    }
    // Accepted only to the right of x0, so the rectangle cannot turn inside out.
    if (probe(widthA, heightA / 2, x, y) && x > overlap.x0) {
        overlap.x1 = x;
        found = true;
    }
    if (probe(widthA / 2, 0, x, y)) {
        overlap.y0 = y;
        found = true;
    }
    if (probe(widthA / 2, heightA, x, y) && y > overlap.y0) {
        overlap.y1 = y;
        found = true;
    }
    return found;
}

} // namespace tracker
