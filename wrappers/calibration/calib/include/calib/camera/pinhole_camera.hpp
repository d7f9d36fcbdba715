#ifndef TERVALO_CALIB_CAMERA_PINHOLE_CAMERA_HPP
#define TERVALO_CALIB_CAMERA_PINHOLE_CAMERA_HPP

// calib::PinholeCamera, the plain perspective model of the calibration:
// parameters fx, fy, cx, cy; u = fx x / z + cx, v = fy y / z + cy, valid for
// z >= 1e-5. Plain value; any thread (see camera_model.hpp).

#include <string>

#include "calib/camera/camera_model.hpp"

namespace calib {

class PinholeCamera : public CameraModel<PinholeCamera, 4> {
public:
    static constexpr const char *NAME = "pinhole";

    using CameraModel::CameraModel;

    static std::string getName() { return NAME; }

    // The pixel is written whatever the result.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const;
    // Both Jacobian outputs are required (a null one fails the consistency check).
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                 PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const;
    // The unit ray (X, Y, Z, 0); always valid.
    bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const;

    void initFromPinhole(const Eigen::Vector4d &intrinsics);
    void addIncrement(const Parameters &increment);
};

} // namespace calib

#endif
