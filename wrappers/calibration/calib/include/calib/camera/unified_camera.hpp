#ifndef TERVALO_CALIB_CAMERA_UNIFIED_CAMERA_HPP
#define TERVALO_CALIB_CAMERA_UNIFIED_CAMERA_HPP

// calib::UnifiedCamera, the unified camera model in its alpha form: parameters
// fx, fy, cx, cy, alpha; with d = |p|, u = fx x / (alpha d + (1 - alpha) z) + cx
// (v likewise); valid for z > -w(alpha) d.
// Plain value; any thread (see camera_model.hpp).

#include <string>

#include "calib/camera/camera_model.hpp"

namespace calib {

class UnifiedCamera : public CameraModel<UnifiedCamera, 5> {
public:
    static constexpr const char *NAME = "ucm";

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
