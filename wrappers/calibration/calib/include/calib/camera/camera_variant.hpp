#ifndef TERVALO_CALIB_CAMERA_CAMERA_VARIANT_HPP
#define TERVALO_CALIB_CAMERA_CAMERA_VARIANT_HPP

// calib::CameraVariant, one camera's projection model in the calibration: one
// of seven models, in this index order (the short names of getName):
//   0 "eucm" ExtendedUnifiedCamera   4 "ucm" UnifiedCamera
//   1 "ds" DoubleSphereCamera        5 "pinhole" PinholeCamera
//   2 "kb4" KannalaBrandtCamera4     6 "pinhole-radtan8" PinholeRadtan8Camera
//   3 "kb18" KannalaBrandtCamera18
// plus `optimized_param_count`, how many leading parameters the calibration
// optimises (-1: all). A value type: copies carry the model, its parameters
// (with the pinhole-radtan8 radius limit) and the count. The default is
// "eucm" with all parameters 0. Each operation dispatches on the model; code
// that needs the fixed-size model (the optimisation) visits `model` itself.
// Visiting a valueless variant throws std::bad_variant_access. Held in
// calib::Calibration::intrinsics; any thread, one writer at a time.

#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "calib/camera/double_sphere_camera.hpp"
#include "calib/camera/extended_camera.hpp"
#include "calib/camera/kannala_brandt_camera18.hpp"
#include "calib/camera/kannala_brandt_camera4.hpp"
#include "calib/camera/pinhole_camera.hpp"
#include "calib/camera/pinhole_radtan8_camera.hpp"
#include "calib/camera/unified_camera.hpp"

namespace calib {

class CameraVariant {
public:
    using Model = std::variant<ExtendedUnifiedCamera, DoubleSphereCamera, KannalaBrandtCamera4,
                               KannalaBrandtCamera18, UnifiedCamera, PinholeCamera,
                               PinholeRadtan8Camera>;

    CameraVariant() = default;
    template <typename Camera>
    explicit CameraVariant(const Camera &camera) : model(camera) {}

    // The model index of the table above, -1 when valueless.
    int index() const { return model.valueless_by_exception() ? -1 : int(model.index()); }

    std::string getName() const;
    // Selects the model of a short name with all parameters 0 and returns
    // true for "eucm", "ds", "kb4", "kb18", "ucm" and "pinhole"; anything
    // else ("pinhole-radtan8" included) returns false and changes nothing.
    // `optimized_param_count` is left as it is.
    bool fromName(const std::string &name);

    int parameterCount() const;
    // The parameter vector in the model's order (no radius limit).
    Eigen::VectorXd getParam() const;

    // Value-only projection of a homogeneous camera-frame point.
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel) const;
    // With both Jacobians (required; a null one fails the consistency check);
    // `d_proj_d_param` is resized to 2 x parameterCount().
    bool project(const Eigen::Vector4d &point, Eigen::Vector2d &pixel,
                 Eigen::Matrix<double, 2, 4> *d_proj_d_p3d, Eigen::MatrixXd *d_proj_d_param) const;
    // Projects T * p for every point into the caller's lists, resized to the
    // input's length; only pixels whose flag is set are meaningful.
    void projectPoints(const Eigen::Matrix4d &transform, const std::vector<Eigen::Vector4d> &points,
                       std::vector<Eigen::Vector2d> &pixels, std::vector<bool> &valid) const;
    // The ray (X, Y, Z, 0) of a pixel.
    bool unproject(const Eigen::Vector2d &pixel, Eigen::Vector4d &ray) const;

    // (fx, fy, cx, cy) and the model's starting distortion.
    void initFromPinhole(const Eigen::Vector4d &intrinsics);
    // Adds parameterCount() increments and keeps the model's bounds.
    void addIncrement(const Eigen::VectorXd &increment);

    Model model;
    int optimized_param_count = -1;
};

} // namespace calib

#endif
