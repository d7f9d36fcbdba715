#ifndef TERVALO_TRACKER_FISHEYE_CAMERA_HPP
#define TERVALO_TRACKER_FISHEYE_CAMERA_HPP

// Kannala-Brandt fisheye camera with four coefficients (model kind 1): the
// equidistant projection with the distorted angle
// thetaD(t) = t (1 + k1 t^2 + k2 t^4 + k3 t^6 + k4 t^8). Rays are accepted up
// to half the field of view from the optical axis. Immutable; any thread.

#include "tracker/camera/camera_base.hpp"

namespace tracker {

class FisheyeCamera : public CameraBase {
public:
    static constexpr std::size_t COEFFICIENT_COUNT = 4;
    static constexpr int TABLE_SIZE = 50;

    // 0 or 4 coefficients (the caller checks the count).
    FisheyeCamera(const Parameters &parameters, int width, int height);

    bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const override;
    bool isInside(const Eigen::Vector2d &pixel) const override;
    bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                    Jacobian *jacobian = nullptr) const override;
    Parameters getParameters() const override;

private:
    double thetaD(double t) const;
    double thetaDDerivative(double t) const;
    // The angle whose distorted angle is `radius`, by Newton's method from
    // `start`; -1 when it does not converge.
    double inverseThetaD(double radius, double start) const;

    bool hasDistortion = false;
    double k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0;
    // Starting angles of the inversion, evenly spaced in distorted radius.
    std::vector<double> thetaTable;
    double maxTheta;
    double maxRadius;
};

} // namespace tracker

#endif
