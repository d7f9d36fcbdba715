#ifndef TERVALO_CALIB_CAMERA_KANNALA_BRANDT_CAMERA4_HPP
#define TERVALO_CALIB_CAMERA_KANNALA_BRANDT_CAMERA4_HPP

// calib::KannalaBrandtCamera4, the Kannala-Brandt fisheye model with four
// radial coefficients: parameters fx, fy, cx, cy, k1, k2, k3, k4. Away from
// the optical axis (r = |(x, y)| > 1e-5) the angle theta = atan2(r, z) maps to
// d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8) and
// u = fx d x / r + cx, valid for any z; nearer the axis the pinhole formula
// holds, valid for z >= 1e-5. Unprojection takes three Newton steps.
// Plain value; any thread (see camera_model.hpp).

#include <string>

#include "calib/camera/camera_model.hpp"

namespace calib {

class KannalaBrandtCamera4 : public CameraModel<KannalaBrandtCamera4, 8> {
public:
    static constexpr const char *NAME = "kb4";

    using CameraModel::CameraModel;

    static std::string getName() { return NAME; }

    // The pixel is written whatever the result.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const;
    // Both Jacobian outputs are required (a null one fails the consistency check).
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                 PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const;
    // Always valid: the unit ray (X, Y, Z, 0), or (mx, my, 1, 0) unnormalised
    // within 1e-5 of the principal point (normalised).
    bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const;

    void initFromPinhole(const Eigen::Vector4d &intrinsics);
    void addIncrement(const Parameters &increment);

private:
    // theta (1 + k1 theta^2 + ... + k4 theta^8).
    double distortedAngle(double theta) const;
    // Its derivative by theta.
    double distortedAngleDerivative(double theta) const;
};

} // namespace calib

#endif
