/*
 * Gives the templated quaternion maths compiled entry points in double and float, and adds the
 * double-only exponential map with the orientation update built on it. The paired overloads
 * forward to the same templates, so they differ in precision and not in formula. quaternionBoxPlus
 * applies a step through quaternionExp, and quaternionPlusJacobian is the derivative of that step
 * at zero.
 */
#include "least_squares/factors/quaternion_helpers.hpp"

#include <cmath>

#include "least_squares/factors/factor_math.hpp"

namespace aft {

Eigen::Matrix4d quaternionLeftProductMatrix(const Eigen::Vector4d &q) { return math::leftProductMatrix(q); }
Eigen::Matrix4f quaternionLeftProductMatrix(const Eigen::Vector4f &q) { return math::leftProductMatrix(q); }

Eigen::Matrix4d quaternionRightProductMatrix(const Eigen::Vector4d &q) { return math::rightProductMatrix(q); }
Eigen::Matrix4f quaternionRightProductMatrix(const Eigen::Vector4f &q) { return math::rightProductMatrix(q); }

Eigen::Matrix3d rotationMatrixWithQuaternionJacobian(const Eigen::Vector4d &q,
                                                     Eigen::Matrix<double, 9, 4> &derivative) {
    return math::rotationWithDerivative(q, derivative);
}

Eigen::Matrix3f rotationMatrixWithQuaternionJacobian(const Eigen::Vector4f &q,
                                                     Eigen::Matrix<float, 9, 4> &derivative) {
    return math::rotationWithDerivative(q, derivative);
}

Eigen::Vector3d quaternionLog(const Eigen::Vector4d &q, Eigen::Matrix<double, 3, 4> *jacobian) {
    return math::log(q, jacobian);
}

Eigen::Vector3f quaternionLog(const Eigen::Vector4f &q, Eigen::Matrix<float, 3, 4> *jacobian) {
    return math::log(q, jacobian);
}

Eigen::Vector3d quaternionErrorVector(const Eigen::Vector4d &a, const Eigen::Vector4d &b,
                                      Eigen::Matrix<double, 3, 4> *jacobian) {
    return math::errorVector(a, b, jacobian);
}

Eigen::Vector3f quaternionErrorVector(const Eigen::Vector4f &a, const Eigen::Vector4f &b,
                                      Eigen::Matrix<float, 3, 4> *jacobian) {
    return math::errorVector(a, b, jacobian);
}

Eigen::Vector4d quaternionExp(const Eigen::Vector3d &v, Eigen::Matrix<double, 4, 3> *derivative) {
    const double thetaSquared = v.squaredNorm();
    double s, c;
    Eigen::Vector3d sByV;
    Eigen::RowVector3d wByV;
    // The general branch would divide by zero at v = 0 and lose digits in c / 2 - s near it. At
    // the threshold the first dropped terms are around 1e-23, far below double precision.
    if (thetaSquared < 1e-10) {
        s = 0.5 - thetaSquared / 48.0;
        c = 1.0 - thetaSquared / 8.0;
        sByV = -v / 24.0;
        wByV = -v.transpose() / 4.0;
    } else {
        const double theta = std::sqrt(thetaSquared);
        s = std::sin(theta / 2.0) / theta;
        c = std::cos(theta / 2.0);
        // Chain rule through theta: ds/dtheta is (c / 2 - s) / theta, and dtheta/dv is v / theta.
        sByV = ((c / 2.0 - s) / thetaSquared) * v;
        wByV = -(s / 2.0) * v.transpose();
    }
    if (derivative) {
        // Product rule on s v, where s itself depends on v.
        derivative->topRows<3>() = s * Eigen::Matrix3d::Identity() + v * sByV.transpose();
        derivative->row(3) = wByV;
    }
    return Eigen::Vector4d(s * v.x(), s * v.y(), s * v.z(), c);
}

Eigen::Vector4d quaternionBoxPlus(const Eigen::Vector4d &q, const Eigen::Vector3d &delta) {
    return math::multiply<double>(q, quaternionExp(2.0 * delta));
}

// For small delta the exponential is about (delta, 1), so the w column drops out. Multiplying a
// Jacobian by the four coefficients with this matrix gives the one by delta.
Eigen::Matrix<double, 4, 3> quaternionPlusJacobian(const Eigen::Vector4d &q) {
    return math::leftProductMatrix(q).leftCols<3>();
}

} // namespace aft
