/*
 * Evaluates the two linear factor forms and their Jacobians over six parameter blocks. Both
 * functions first turn the two quaternions into three-element errors about the factor's fixed q0
 * and q1, stack these with the other quantities into one vector and apply a constant matrix. The
 * Jacobians are column slices of that matrix, chained with a 3 x 4 error derivative for the
 * orientation blocks.
 */
#include "aft/backend/imu_factor_records.hpp"

#include "least_squares/factors/quaternion_helpers.hpp"

namespace aft {
namespace {

using Vector3 = Eigen::Vector3d;

// A caller's Jacobian buffer, 15 rows stored row by row.
template <int C>
Eigen::Map<Eigen::Matrix<double, 15, C, Eigen::RowMajor>> rowMajor(double *data) {
    return Eigen::Map<Eigen::Matrix<double, 15, C, Eigen::RowMajor>>(data);
}

Eigen::Map<Eigen::Matrix<double, 15, 1>> residualsOf(double *data) { return Eigen::Map<Eigen::Matrix<double, 15, 1>>(data); }

struct RotationErrors {
    Vector3 first, last;
    Eigen::Matrix<double, 3, 4> firstJacobian, lastJacobian;
};

// Entries 1 and 4 of parameters are the two orientations. Without withJacobians the two matrices
// stay uninitialised, so a caller must return before reading them, as both evaluate functions do.
RotationErrors rotationErrors(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1, const double *const *parameters,
                              bool withJacobians) {
    RotationErrors e;
    const Eigen::Map<const Eigen::Vector4d> first(parameters[1]), last(parameters[4]);
    e.first = quaternionErrorVector(first, q0, withJacobians ? &e.firstJacobian : nullptr);
    e.last = quaternionErrorVector(last, q1, withJacobians ? &e.lastJacobian : nullptr);
    return e;
}

Eigen::Map<const Vector3> vector3(const double *values) { return Eigen::Map<const Vector3>(values); }

} // namespace

bool LinearImuFactor::evaluate(const LinearImuFactor &factor, const double *const *parameters, double *residuals,
                               double **jacobians) {
    const RotationErrors e = rotationErrors(factor.q0, factor.q1, parameters, jacobians != nullptr);
    Eigen::Matrix<double, 30, 1> x;
    // This order fixes the column offsets used below: position 0, rotation error 3, velocity and
    // biases 6, then the same again from 15 for the second state.
    x << vector3(parameters[0]), e.first, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]),
        vector3(parameters[3]), e.last, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]);
    residualsOf(residuals) = factor.J * x + factor.r;
    if (!jacobians) return true;
    if (jacobians[0]) rowMajor<3>(jacobians[0]) = factor.J.middleCols<3>(0);
    if (jacobians[1]) rowMajor<4>(jacobians[1]) = factor.J.middleCols<3>(3) * e.firstJacobian;
    if (jacobians[2]) rowMajor<9>(jacobians[2]) = factor.J.middleCols<9>(6);
    if (jacobians[3]) rowMajor<3>(jacobians[3]) = factor.J.middleCols<3>(15);
    if (jacobians[4]) rowMajor<4>(jacobians[4]) = factor.J.middleCols<3>(18) * e.lastJacobian;
    if (jacobians[5]) rowMajor<9>(jacobians[5]) = factor.J.middleCols<9>(21);
    return true;
}

bool RelativeImuFactor::evaluate(const RelativeImuFactor &factor, const double *const *parameters, double *residuals,
                                 double **jacobians) {
    const RotationErrors e = rotationErrors(factor.q0, factor.q1, parameters, jacobians != nullptr);
    const double t = factor.deltaTime;
    const double *vb0 = parameters[2];
    const double *vb1 = parameters[5];
    Eigen::Matrix<double, 24, 1> z;
    // Positions and velocities enter as differences, so moving both positions by the same amount
    // leaves the residual alone. With t = 0.5, p1 - p0 = 1.2 and v0 = 2 along one axis, the
    // position entry is 1.2 - 0.5 * 2 = 0.2.
    z << e.first, vector3(vb0 + 3), vector3(vb0 + 6), e.last, vector3(vb1 + 3), vector3(vb1 + 6),
        vector3(parameters[3]) - vector3(parameters[0]) - t * vector3(vb0), vector3(vb1) - vector3(vb0);
    residualsOf(residuals) = factor.B * z + factor.c;
    if (!jacobians) return true;
    const auto &b = factor.B;
    // The first position enters z with a minus sign, so this is the exact negative of the second
    // position's Jacobian.
    if (jacobians[0]) rowMajor<3>(jacobians[0]) = -b.middleCols<3>(18);
    if (jacobians[1]) rowMajor<4>(jacobians[1]) = b.middleCols<3>(0) * e.firstJacobian;
    if (jacobians[2]) {
        auto j = rowMajor<9>(jacobians[2]);
        // The first velocity appears in two entries of z, with factor -1 in the velocity change
        // (column 21) and -t in the position change (column 18), so both terms are needed.
        j.leftCols<3>() = -b.middleCols<3>(21) - t * b.middleCols<3>(18);
        // The biases follow the velocity in the parameter block and lie together in B: columns 3
        // to 8 for the first state, 12 to 17 for the second.
        j.middleCols<6>(3) = b.middleCols<6>(3);
    }
    if (jacobians[3]) rowMajor<3>(jacobians[3]) = b.middleCols<3>(18);
    if (jacobians[4]) rowMajor<4>(jacobians[4]) = b.middleCols<3>(9) * e.lastJacobian;
    if (jacobians[5]) {
        auto j = rowMajor<9>(jacobians[5]);
        j.leftCols<3>() = b.middleCols<3>(21);
        j.middleCols<6>(3) = b.middleCols<6>(12);
    }
    return true;
}

} // namespace aft
