#ifndef TERVALO_CALIB_CAMERA_DOUBLE_SPHERE_CAMERA_HPP
#define TERVALO_CALIB_CAMERA_DOUBLE_SPHERE_CAMERA_HPP

// calib::DoubleSphereCamera, the double sphere camera model: parameters fx, fy,
// cx, cy, xi, alpha; with d1 = |p|, t = xi d1 + z and d2 = |(x, y, t)|,
// u = fx x / (alpha d2 + (1 - alpha) t) + cx (v likewise); valid for
// z > -w2 d1, w2 = (w1 + xi) / sqrt(2 w1 xi + xi^2 + 1), w1 = w(alpha).
// Plain value; any thread (see camera_model.hpp).

#include <string>

#include "calib/camera/camera_model.hpp"

namespace calib {

class DoubleSphereCamera : public CameraModel<DoubleSphereCamera, 6> {
public:
    static constexpr const char *NAME = "ds";

    using CameraModel::CameraModel;

    static std::string getName() { return NAME; }

    // The pixel is written whatever the result.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const;
    // Both Jacobian outputs are required (a null one fails the consistency check).
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                 PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const;
    // The unit ray (X, Y, Z, 0) of a pixel; false outside the model's image.
    bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const;

    void initFromPinhole(const Eigen::Vector4d &intrinsics);
    void addIncrement(const Parameters &increment);
};

} // namespace calib

#endif
