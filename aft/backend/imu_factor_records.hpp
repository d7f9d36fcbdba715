#ifndef TERVALO_AFT_BACKEND_IMU_FACTOR_RECORDS_HPP
#define TERVALO_AFT_BACKEND_IMU_FACTOR_RECORDS_HPP

// The two intermediate forms of an inertial factor between two key-frame
// states, as IMU pre-integration and factor merging produce them before the
// factor is recovered into aft::NonLinearRecoveredImuFactor:
// - aft::LinearImuFactor: whitened and linear in the 15-element error vectors
//   (position, rotation error, velocity, gyroscope bias, accelerometer bias)
//   of both ends, rotation errors taken at the fixed orientations q0 and q1;
// - aft::RelativeImuFactor: linear in 24 quantities that do not change when
//   both states move together (rotation errors, biases, position and velocity
//   change).
// Plain values owned by their callers; evaluate() is pure (any thread).

#include <Eigen/Core>

namespace aft {

// e = J0 y0 + J1 y1 + r.
struct LinearImuFactor {
    Eigen::Vector4d q0 = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    Eigen::Vector4d q1 = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    // [J0 J1]: 15 x 30.
    Eigen::Matrix<double, 15, 30> J = Eigen::Matrix<double, 15, 30>::Zero();
    Eigen::Matrix<double, 15, 1> r = Eigen::Matrix<double, 15, 1>::Zero();

    auto J0() { return J.leftCols<15>(); }
    auto J0() const { return J.leftCols<15>(); }
    auto J1() { return J.rightCols<15>(); }
    auto J1() const { return J.rightCols<15>(); }

    // parameters: first position (3), orientation (4, x y z w), velocity and
    // biases (9), then the same of the second state. jacobians (may be null,
    // each entry may be null): row-major 15 x block size. Returns true.
    static bool evaluate(const LinearImuFactor &factor, const double *const *parameters,
                         double *residuals, double **jacobians);
};

// e = B z + c, z = (rotation error 0, gyroscope bias 0, accelerometer bias 0,
// rotation error 1, gyroscope bias 1, accelerometer bias 1,
// p1 - p0 - dt v0, v1 - v0).
struct RelativeImuFactor {
    Eigen::Vector4d q0 = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    Eigen::Vector4d q1 = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
    Eigen::Matrix<double, 15, 24> B = Eigen::Matrix<double, 15, 24>::Zero();
    Eigen::Matrix<double, 15, 1> c = Eigen::Matrix<double, 15, 1>::Zero();
    float deltaTime = 0.0f;

    // As LinearImuFactor::evaluate.
    static bool evaluate(const RelativeImuFactor &factor, const double *const *parameters,
                         double *residuals, double **jacobians);
};

} // namespace aft

#endif
