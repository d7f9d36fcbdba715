#ifndef TERVALO_TRACKER_BROWN_CONRADY_CAMERA_HPP
#define TERVALO_TRACKER_BROWN_CONRADY_CAMERA_HPP

// Perspective camera with OpenCV's 14-coefficient distortion (model kind 2):
// k1, k2, p1, p2, k3, k4, k5, k6, s1, s2, s3, s4, tx, ty (rational radial,
// tangential, thin-prism and tilted-sensor terms). Rays are accepted up to
// half the field of view from the optical axis. Immutable; any thread.

#include <array>

#include "tracker/camera/camera_base.hpp"

namespace tracker {

class BrownConradyCamera : public CameraBase {
public:
    static constexpr std::size_t COEFFICIENT_COUNT = 14;
    static constexpr std::size_t SHORT_COEFFICIENT_COUNT = 8;

    // Throws std::runtime_error unless 8 or 14 coefficients are given (8 are
    // extended with zeros).
    BrownConradyCamera(const Parameters &parameters, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    Parameters getParameters() const override;

private:
    Eigen::Vector2d distort(const Eigen::Vector2d &point, Eigen::Matrix2d &jacobian) const;

    std::array<double, COEFFICIENT_COUNT> distortionCoefficients;
    double maxAngle;
    double cosMaxAngle;
    double tan2MaxAngle;
    bool hasThinPrism;
    bool hasTilt;
    Eigen::Matrix3d tilt;
};

} // namespace tracker

#endif
