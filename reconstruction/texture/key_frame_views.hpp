#ifndef TERVALO_RECONSTRUCTION_TEXTURE_KEY_FRAME_VIEWS_HPP
#define TERVALO_RECONSTRUCTION_TEXTURE_KEY_FRAME_VIEWS_HPP

// The registry of key-frame views that the synchronous reconstruction keeps
// between builds: per key-frame id the RGB camera whose image the texture
// renderer holds (with that image's size), and the world-to-camera transform
// of the key frame's RGB camera (its primary camera when it has no RGB frame).
// Owned by the synchronous reconstruction; its worker thread only.

#include <cstdint>
#include <map>
#include <memory>

#include <Eigen/Core>

#include "tervalo/camera.hpp"

namespace reconstruction {

struct RegisteredCamera {
    std::shared_ptr<const tervalo::Camera> camera;
    int width = 0;
    int height = 0;

    // The pixel of a point in camera coordinates; false when the camera
    // cannot project it or it falls outside the image.
    bool project(const Eigen::Vector3d &point, float &x, float &y) const {
        tervalo::PixelCoordinates pixel;
        if (!camera->rayToPixel({point.x(), point.y(), point.z()}, pixel)) return false;
        x = pixel.x;
        y = pixel.y;
        return x >= 0.0f && x < static_cast<float>(width) && y >= 0.0f &&
               y < static_cast<float>(height);
    }
};

using WorldToCamera = Eigen::Matrix<float, 4, 4, Eigen::DontAlign>;

struct KeyFrameViews {
    std::map<std::int64_t, RegisteredCamera> cameras;
    std::map<std::int64_t, WorldToCamera> poses;
};

} // namespace reconstruction

#endif
