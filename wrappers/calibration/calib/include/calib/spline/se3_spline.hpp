#ifndef TERVALO_CALIB_SPLINE_SE3_SPLINE_HPP
#define TERVALO_CALIB_SPLINE_SE3_SPLINE_HPP

// calib::Se3Spline, the continuous-time IMU trajectory of the camera-IMU
// calibration: a position spline (calib::RdSpline) and an orientation spline
// (calib::So3Spline) with one spacing and start time and equally many knots.
// Knot k owns six parameters, (position increment, rotation increment), the
// rotation applied on the left. Besides the pose and its time derivative it
// gives the trajectory's inertial residuals (accelerometer, gyroscope) and a
// rotation residual, each with its derivatives. Owned by the spline
// optimiser, which moves the knots; the residuals only read. One thread at a
// time; evaluations allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "calib/calib_bias.hpp"
#include "calib/lie/se3.hpp"
#include "calib/spline/rd_spline.hpp"
#include "calib/spline/so3_spline.hpp"

namespace calib {

class Se3Spline {
public:
    using Matrix6d = Eigen::Matrix<double, 6, 6>;
    using Vector6d = Eigen::Matrix<double, 6, 1>;

    // Block i: columns 0-2 by position knot start_idx + i, columns 3-5 by the
    // increment of rotation knot start_idx + i.
    struct AccelPosSO3JacobianStruct {
        std::size_t start_idx = 0;
        std::array<Eigen::Matrix<double, 3, 6>, SPLINE_ORDER> knot_blocks;
    };

    // Block j: the pose's right increment (translation, rotation) by the
    // 6-entry increment of knot start_idx + j.
    struct PoseJacobianStruct {
        std::size_t start_idx = 0;
        std::array<Matrix6d, SPLINE_ORDER> knot_blocks;
    };

    Se3Spline(std::int64_t spacing_ns, std::int64_t start_t_ns);

    // n knots, every one at the pose.
    void resetKnots(const lie::SE3 &pose, std::size_t n);
    // Moves both member splines.
    void setStartTimeNs(std::int64_t start_t_ns);

    std::size_t numKnots() const { return pos_spline_.getKnots().size(); }
    std::int64_t spacingNs() const { return spacing_ns_; }
    // The common bounds; a disagreement of the member splines fails the check.
    std::int64_t minTimeNs() const;
    std::int64_t maxTimeNs() const;

    // The IMU pose at a time (body to reference frame), with its knot
    // derivative when J is given.
    lie::SE3 poseAt(std::int64_t time_ns, PoseJacobianStruct *J = nullptr) const;
    // d pose / d time in the right-increment convention: (R^T v, omega).
    Vector6d poseTimeDerivative(std::int64_t time_ns) const;

    // R^T (p'' + g) - calibrated(measurement). J_knots is required.
    Eigen::Vector3d accelResidual(std::int64_t time_ns, const Eigen::Vector3d &measurement,
                                  const CalibAccelBias &accel_bias, const Eigen::Vector3d &g,
                                  AccelPosSO3JacobianStruct *J_knots,
                                  Eigen::Matrix<double, 3, 9> *J_bias = nullptr,
                                  Eigen::Matrix3d *J_g = nullptr) const;
    // omega_body - calibrated(measurement).
    Eigen::Vector3d gyroResidual(std::int64_t time_ns, const Eigen::Vector3d &measurement,
                                 const CalibGyroBias &gyro_bias,
                                 So3Spline::JacobianStruct *J_knots = nullptr,
                                 Eigen::Matrix<double, 3, 12> *J_bias = nullptr) const;
    // Log(R(t) R_m^-1); its knot blocks include the inverse left Jacobian of
    // the residual, so they are the exact derivative.
    Eigen::Vector3d rotationResidual(std::int64_t time_ns, const lie::SO3 &measured,
                                     So3Spline::JacobianStruct *J = nullptr) const;

    RdSpline pos_spline_;
    So3Spline so3_spline_;

private:
    std::int64_t spacing_ns_;
};

} // namespace calib

#endif
