#ifndef TERVALO_TRACKER_FULL_KANNALA_BRANDT_CAMERA_HPP
#define TERVALO_TRACKER_FULL_KANNALA_BRANDT_CAMERA_HPP

// Kannala-Brandt camera with 18 coefficients (model kind 1): the fisheye radial
// polynomial plus angle-dependent radial and tangential terms; unprojection by
// a two-dimensional Newton iteration. Rays are accepted up to half the field
// of view from the optical axis. Immutable; any thread.

#include <array>

#include "tracker/camera/camera_base.hpp"

namespace tracker {

class FullKannalaBrandtCamera : public CameraBase {
public:
    static constexpr std::size_t COEFFICIENT_COUNT = 18;

    // Exactly 18 coefficients (the caller checks the count).
    FullKannalaBrandtCamera(const Parameters &parameters, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool isInside(const Eigen::Vector2d &pixel) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    Parameters getParameters() const override;

private:
    // Distorted normalised point of the first two components of a unit ray,
    // with its 2x2 Jacobian; false outside the accepted angle.
    bool distort(const Eigen::Vector2d &point, Eigen::Vector2d &distorted,
                 Eigen::Matrix2d &jacobian) const;

    std::array<double, COEFFICIENT_COUNT> c;
    double maxTheta;
};

} // namespace tracker

#endif
