#ifndef TERVALO_TRACKER_PINHOLE_CAMERA_HPP
#define TERVALO_TRACKER_PINHOLE_CAMERA_HPP

// Pinhole camera (model kind 0) with optional radial distortion (k1, k2, k3)
// and an optional rectification rotation. Immutable; any thread.

#include "tracker/camera/camera_base.hpp"

namespace tracker {

class PinholeCamera : public CameraBase {
public:
    static constexpr std::size_t COEFFICIENT_COUNT = 3;

    // Throws std::runtime_error for a coefficient count other than 0 or 3 (a
    // single 0 also means no distortion). A rectification matrix within 1e-8 of
    // the identity is ignored.
    static std::unique_ptr<PinholeCamera> create(const Parameters &parameters, int width,
                                                 int height,
                                                 const Eigen::Matrix3d *rectification);

    PinholeCamera(const Parameters &parameters, int width, int height,
                  const Eigen::Matrix3d *rectification);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    Parameters getParameters() const override;
    Eigen::Matrix3d getRectification() const override;

private:
    Eigen::Vector2d distort(const Eigen::Vector2d &point, Eigen::Matrix2d &jacobian) const;

    bool hasDistortion = false;
    std::vector<double> distortionCoefficients;
    bool hasRectification = false;
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
};

} // namespace tracker

#endif
