/*
 * Maps pixels to rays and back by way of an azimuth and a height on a unit cylinder. Kinv turns a
 * pixel into that pair and K turns the pair into a pixel, while R carries directions from the
 * cylinder's frame to the camera's and its transpose carries them back. The inside test reuses the
 * unprojection for its horizontal limit.
 */
#include "tracker/camera/cylindrical_camera.hpp"

#include <cmath>

namespace tracker {

CylindricalCamera::CylindricalCamera(const Parameters &parameters, int width, int height,
                                     const Eigen::Matrix3d *rectification)
    : CameraBase(parameters, width, height),
      maxAngle(parameters.fieldOfView * 0.5 / 180.0 * M_PI) {
    if (rectification) R = *rectification;
}

bool CylindricalCamera::pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const {
    const Eigen::Vector2d angleHeight = applyKinv(pixel);
    const double angle = angleHeight.x();
    if (std::abs(angle) > maxAngle) return false;
    // A rotation keeps lengths, so normalising before R still yields a unit ray.
    ray = R * Eigen::Vector3d(std::sin(angle), angleHeight.y(), std::cos(angle)).normalized();
    return true;
}

bool CylindricalCamera::isInside(const Eigen::Vector2d &pixel) const {
    const double y = std::round(pixel.y());
    Eigen::Vector3d ray;
    return y >= 0.0 && y < height && pixelToRay(pixel, ray);
}

bool CylindricalCamera::rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                                   Jacobian *jacobian) const {
    const Eigen::Vector3d q = R.transpose() * ray;
    const double rho2 = q.x() * q.x() + q.z() * q.z();
    // On the cylinder's axis the azimuth is undefined and rho would be a zero divisor, so rays
    // within 1e-6 of it are refused.
    if (rho2 < 1e-12) return false;
    // For q = (3, 5, 4), rho is 5, the angle 0.6435 and the height 1.
    const double rho = std::sqrt(rho2);
    const double angle = std::atan2(q.x(), q.z());
    const double h = q.y() / rho;
    pixel = applyK(Eigen::Vector2d(angle, h));
    if (jacobian) {
        Eigen::Matrix<double, 2, 3> dAngleHeight;
        dAngleHeight << q.z() / rho2, 0.0, -q.x() / rho2,
            -q.y() * q.x() / (rho2 * rho), 1.0 / rho, -q.y() * q.z() / (rho2 * rho);
        *jacobian = K.topLeftCorner<2, 2>() * dAngleHeight * R.transpose();
    }
    return true;
}

Camera::Parameters CylindricalCamera::getParameters() const { return baseParameters(3, {}); }

Eigen::Matrix3d CylindricalCamera::getRectification() const { return R; }

} // namespace tracker
