#ifndef TERVALO_CALIB_CAMERA_EXTENDED_CAMERA_HPP
#define TERVALO_CALIB_CAMERA_EXTENDED_CAMERA_HPP

// calib::ExtendedUnifiedCamera, the extended unified camera model: parameters
// fx, fy, cx, cy, alpha, beta; with rho = sqrt(beta (x^2 + y^2) + z^2),
// u = fx x / (alpha rho + (1 - alpha) z) + cx (v likewise); valid for
// z > -w(alpha) rho.
// Plain value; any thread (see camera_model.hpp).

#include <string>

#include "calib/camera/camera_model.hpp"

namespace calib {

class ExtendedUnifiedCamera : public CameraModel<ExtendedUnifiedCamera, 6> {
public:
    static constexpr const char *NAME = "eucm";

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
