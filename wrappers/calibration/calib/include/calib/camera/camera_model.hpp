#ifndef TERVALO_CALIB_CAMERA_CAMERA_MODEL_HPP
#define TERVALO_CALIB_CAMERA_CAMERA_MODEL_HPP

// What the seven camera models of the calibration share: N intrinsic
// parameters in a fixed-size vector (fx, fy, cx, cy first, then the model's
// distortion values) and the projection of a transformed point. Each model
// derives from CameraModel<Model, N> and adds project (value-only and with
// Jacobians), unproject, initFromPinhole and addIncrement. Points are
// homogeneous 4-vectors whose first three coordinates are used; pixels are
// (u, v). Plain values owned by calib::CameraVariant or the caller; any
// thread, no heap allocation.

#include <Eigen/Core>

namespace calib {

// Points closer to the image plane (z) or to the optical axis than this are
// not projected by the perspective formulas (the square root of 1e-10).
inline constexpr double PROJECTION_EPSILON = 1e-5;

template <typename Derived, int N>
class CameraModel {
public:
    static constexpr int PARAMETER_COUNT = N;
    using Parameters = Eigen::Matrix<double, N, 1>;
    // d pixel / d point, 2x4 with a zero last column.
    using PointJacobian = Eigen::Matrix<double, 2, 4>;
    // d pixel / d parameters, columns in parameter order.
    using ParameterJacobian = Eigen::Matrix<double, 2, N>;

    CameraModel() = default;
    explicit CameraModel(const Parameters &parameters) : param_(parameters) {}

    const Parameters &getParam() const { return param_; }
    // Replaces the parameters as given (no bounds, nothing recomputed).
    void setParam(const Parameters &parameters) { param_ = parameters; }
    static constexpr int parameterCount() { return N; }

    // Value-only projection of T * p; only rows 0 to 2 of the product are used.
    bool projectTransformed(const Eigen::Matrix4d &transform, const Eigen::Vector4d &point,
                            Eigen::Vector2d &pixel) const {
        Eigen::Vector4d transformed;
        transformed.head<3>() = transform.topRows<3>() * point;
        transformed(3) = 1.0;
        return static_cast<const Derived &>(*this).project(transformed, pixel);
    }

protected:
    using DistortionVector = Eigen::Matrix<double, N - 4, 1>;

    void setIntrinsics(const Eigen::Vector4d &intrinsics) { param_.template head<4>() = intrinsics; }

    Eigen::Vector2d pixelFromNormalized(double mx, double my) const {
        return Eigen::Vector2d(param_(0) * mx + param_(2), param_(1) * my + param_(3));
    }

    Eigen::Vector2d normalizedFromPixel(const Eigen::Vector2d &pixel) const {
        return Eigen::Vector2d((pixel.x() - param_(2)) / param_(0),
                               (pixel.y() - param_(3)) / param_(1));
    }

    // Zeroes the parameter Jacobian and fills its fx, fy, cx, cy columns for
    // the normalised coordinates (mx, my).
    void setIntrinsicsColumns(double mx, double my, ParameterJacobian &jacobian) const {
        jacobian.setZero();
        jacobian(0, 0) = mx;
        jacobian(1, 1) = my;
        jacobian(0, 2) = 1.0;
        jacobian(1, 3) = 1.0;
    }

    // Both Jacobians of the rational form u = fx x / den + cx,
    // v = fy y / den + cy, from the derivatives of den by the point and by
    // the distortion parameters (the ones after fx, fy, cx, cy).
    void rationalJacobians(const Eigen::Vector3d &p, double den, const Eigen::Vector3d &dDenByPoint,
                           const DistortionVector &dDenByDistortion, PointJacobian &byPoint,
                           ParameterJacobian &byParameters) const {
        const double fx = param_(0), fy = param_(1);
        const double mx = p.x() / den, my = p.y() / den;
        byPoint.setZero();
        byPoint.template topLeftCorner<2, 3>() = -Eigen::Vector2d(fx * mx, fy * my) / den *
                                                 dDenByPoint.transpose();
        byPoint(0, 0) += fx / den;
        byPoint(1, 1) += fy / den;
        setIntrinsicsColumns(mx, my, byParameters);
        byParameters.template rightCols<N - 4>() =
            -Eigen::Vector2d(fx * mx, fy * my) / den * dDenByDistortion.transpose();
    }

    Parameters param_ = Parameters::Zero();
};

// The unified models' weight: (1 - alpha) / alpha above alpha = 0.5, else
// alpha / (1 - alpha).
inline double unifiedWeight(double alpha) {
    return alpha > 0.5 ? (1.0 - alpha) / alpha : alpha / (1.0 - alpha);
}

} // namespace calib

#endif
