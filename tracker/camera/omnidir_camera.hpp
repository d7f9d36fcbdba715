#ifndef TERVALO_TRACKER_OMNIDIR_CAMERA_HPP
#define TERVALO_TRACKER_OMNIDIR_CAMERA_HPP

// Unified-sphere (Mei) omnidirectional camera with OpenCV's omnidir distortion
// (model kind 4). Coefficients k1, k2, skew s, xi, p1, p2; the skew lives in K.
// Rays are accepted up to half the field of view from the optical axis.
// Immutable; any thread.

#include "tracker/camera/camera_base.hpp"

namespace tracker {

class OmnidirCamera : public CameraBase {
public:
    static constexpr std::size_t COEFFICIENT_COUNT = 6;

    // Throws std::runtime_error unless 6 coefficients are given with xi >= 0.
    OmnidirCamera(const Parameters &parameters, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    Parameters getParameters() const override;

private:
    Eigen::Vector2d distort(const Eigen::Vector2d &point, Eigen::Matrix2d &jacobian) const;

    double k1, k2, xi, p1, p2;
    double maxAngle;
    double cosMaxAngle;
};

} // namespace tracker

#endif
