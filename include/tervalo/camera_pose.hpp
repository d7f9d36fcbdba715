#ifndef TERVALO_API_CAMERA_POSE_HPP
#define TERVALO_API_CAMERA_POSE_HPP

// The pose, velocity and model of one camera at one instant. A plain value:
// copies share the immutable camera model; callable from any thread.

#include <memory>

#include "tervalo/camera.hpp"
#include "tervalo/types.hpp"

namespace tervalo {

struct CameraPose {
    Pose pose;  // camera-to-world
    Vector3d velocity;  // of the camera centre, m/s
    std::shared_ptr<const Camera> camera;

    Matrix4d getCameraToWorldMatrix() const;
    // The general inverse of the camera-to-world matrix.
    Matrix4d getWorldToCameraMatrix() const;
    Vector3d getPosition() const;
    // Origin and world-frame ray through the pixel. The ray is written even
    // when the camera cannot map the pixel; false then, and false without a camera.
    bool pixelToWorld(const PixelCoordinates &pixel, Vector3d &origin, Vector3d &ray) const;
    // False when the camera cannot project the point or there is no camera.
    bool worldToPixel(const Vector3d &point, PixelCoordinates &pixel) const;
};

} // namespace tervalo

#endif
