#ifndef TERVALO_CALIB_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP
#define TERVALO_CALIB_CAMERA_PINHOLE_RADTAN8_CAMERA_HPP

// calib::PinholeRadtan8Camera, the pinhole model with OpenCV's rational
// radial-tangential distortion: parameters fx, fy, cx, cy, k1, k2, p1, p2,
// k3, k4, k5, k6. A normalised point (x', y') = (x, y) / z with r^2 = x'^2 + y'^2
// is distorted to x'' = g x' + 2 p1 x' y' + p2 (r^2 + 2 x'^2),
// y'' = g y' + 2 p2 x' y' + p1 (r^2 + 2 y'^2), g = (1 + k1 r^2 + k2 r^4 + k3 r^6) /
// (1 + k4 r^2 + k5 r^4 + k6 r^6). Beyond the radius `rpmax` (in the normalised
// plane; 0 means no limit) the polynomial is not trusted and points are
// invalid. `rpmax` is not a parameter: addIncrement recomputes it, setParam
// does not (the caller stores computeRpmax()). Plain value; any thread.

#include <string>

#include "calib/camera/camera_model.hpp"

namespace calib {

class PinholeRadtan8Camera : public CameraModel<PinholeRadtan8Camera, 12> {
public:
    static constexpr const char *NAME = "pinhole-radtan8";

    using CameraModel::CameraModel;

    static std::string getName() { return NAME; }

    // Valid for z >= 1e-5 within `rpmax`; the pixel is written whatever the result.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const;
    // Both Jacobian outputs are required (a null one fails the consistency check).
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                 PointJacobian *d_proj_d_p3d, ParameterJacobian *d_proj_d_param) const;
    // The unit ray of a pixel, by at most five Newton steps on the distortion;
    // valid within `rpmax` when the iteration gave a finite point.
    bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const;

    // The distorted normalised point.
    Eigen::Vector2d distort(const Eigen::Vector2d &undistorted) const;
    // The same with its 2x2 Jacobian (required).
    Eigen::Vector2d distort(const Eigen::Vector2d &undistorted,
                            Eigen::Matrix2d *d_dist_d_undist) const;

    // 0.85 of the normalised radius at which the distorted radius stops
    // growing, found by gradient ascent from near the image centre; 0 when it
    // keeps growing past 1.5 times the image's squared corner radius. Does not
    // change the camera.
    double computeRpmax() const;

    double rpmax() const { return rpmax_; }
    void setRpmax(double rpmax) { rpmax_ = rpmax; }

    // All distortion values 0 and `rpmax` 0.
    void initFromPinhole(const Eigen::Vector4d &intrinsics);
    // Adds the increments, then recomputes `rpmax`.
    void addIncrement(const Parameters &increment);

private:
    bool withinRpmax(double squaredRadius) const {
        return rpmax_ == 0.0 || squaredRadius <= rpmax_ * rpmax_;
    }

    double rpmax_ = 0.0;
};

} // namespace calib

#endif
