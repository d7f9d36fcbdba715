#ifndef TERVALO_AFT_BACKEND_IMU_FACTOR_RECOVERY_HPP
#define TERVALO_AFT_BACKEND_IMU_FACTOR_RECOVERY_HPP

// aft::ImuFactorRecovery: rewrites a whitened linear IMU factor over two
// key-frame states into a factor over quantities that stay the same when
// both states are translated together or turned together about the vertical
// (first the relative form, then the recovered form), so that it can be
// evaluated again, non-linearly, at later estimates. Pure functions of their
// inputs; any thread.

#include <Eigen/Core>

#include "aft/backend/imu_factor_records.hpp"
#include "least_squares/factors/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace aft {

struct ImuFactorRecovery {
    // The states at which the factor was linearised (non-owning pointers).
    template <class Factor>
    struct Input {
        const Factor *factor = nullptr;
        const util::SE3 *pose0 = nullptr;
        const util::SE3 *pose1 = nullptr;
        // Velocity, gyroscope bias, accelerometer bias (9 values each).
        const double *velocityBias0 = nullptr;
        const double *velocityBias1 = nullptr;
        float deltaTime = 0.0f;
        // 15 values: the residual that the result takes at these states.
        const double *offset = nullptr;
    };

    static void toRelative(const Input<LinearImuFactor> &input, RelativeImuFactor &out);
    static void fromRelative(const Input<RelativeImuFactor> &input, NonLinearRecoveredImuFactor &out);
    static void toRecovered(const Input<LinearImuFactor> &input, NonLinearRecoveredImuFactor &out);
};

// (x, y, z, w) -> (-x, -y, -z, w).
Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d &q);
// R(q)^T a for the orientation q of the pose.
Eigen::Vector3d rotateIntoPoseFrame(const util::SE3 &pose, const Eigen::Vector3d &a);
// Two vectors perpendicular to u (b1 unit, b2 = u x b1), built from the
// coordinate axis that is least aligned with u.
void perpendicularBasis(const Eigen::Vector3d &u, Eigen::Vector3d &b1, Eigen::Vector3d &b2);

} // namespace aft

#endif
