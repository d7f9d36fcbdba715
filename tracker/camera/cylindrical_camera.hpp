#ifndef TERVALO_TRACKER_CYLINDRICAL_CAMERA_HPP
#define TERVALO_TRACKER_CYLINDRICAL_CAMERA_HPP

// Cylindrical camera (model kind 3): the horizontal pixel axis is the azimuth
// around the vertical axis, the vertical pixel axis the height on a unit
// cylinder; an optional rotation turns the cylinder. Immutable; any thread.

#include "tracker/camera/camera_base.hpp"

namespace tracker {

class CylindricalCamera : public CameraBase {
public:
    // Distortion coefficients are not used; the rectification, when given, is
    // the cylinder's rotation.
    CylindricalCamera(const Parameters &parameters, int width, int height,
                      const Eigen::Matrix3d *rectification);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    // Only the vertical bound: the horizontal one is the angle limit.
    bool isInside(const Eigen::Vector2d &pixel) const override;
    // Rays behind the camera and beyond the angle limit are projected too.
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    Parameters getParameters() const override;
    Eigen::Matrix3d getRectification() const override;

private:
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    double maxAngle;
};

} // namespace tracker

#endif
