/*
 * Evaluates three priors on a key-frame pose: the full pose, the world position of a point fixed
 * to the body, and a world direction seen from the body. Each public evaluate forwards to a helper
 * that forms the error, multiplies it by the weight and then fills row-major Jacobians. A null
 * Jacobian array ends the work after the residuals, and a null entry skips just that block. The
 * helpers keep no state between calls.
 */
#include "least_squares/factors/pose_priors.hpp"

#include "least_squares/factors/factor_math.hpp"

namespace aft {
namespace {

using PosePrior = slam::ProblemAdapter::ResidualBlock::PosePrior;
using AbsolutePositionPrior = slam::ProblemAdapter::ResidualBlock::AbsolutePositionPrior;
using GravityPrior = slam::ProblemAdapter::ResidualBlock::GravityPrior;
using namespace math;

// Both error parts are expressed on the prior's side, so the weight acts along the prior's axes.
// Twice the vector part approximates the rotation vector for small errors: 0.02 rad about x gives
// 2 sin(0.01), about 0.02.
template <class T>
void posePrior(const PosePrior &record, const double *const *parameters, T *residuals, T **jacobians) {
    const double *p = parameters[0];
    const double *m = record.position.data();
    const Vec3<T> offset = difference3<T>(p, m);
    const Vec4<T> q = loadQuaternion<T>(parameters[1]);
    const Vec4<T> priorConjugate = conjugate<T>(record.orientation.template cast<T>());
    Eigen::Matrix<T, 6, 1> error;
    error.template head<3>() = rotate(priorConjugate, offset);
    error.template tail<3>() = T(2) * multiply(priorConjugate, q).template head<3>();
    const Eigen::Matrix<T, 6, 6> weight = record.weight.template cast<T>();
    rowMajor<6, 1>(residuals) = weight * error;
    if (!jacobians) return;
    if (jacobians[0]) {
        // Position enters only the first three error rows, but a weight that couples translation
        // and rotation spreads it over all six residuals.
        rowMajor<6, 3>(jacobians[0]) = weight.template leftCols<3>() * unitRotationMatrix(priorConjugate);
    }
    if (jacobians[1]) {
        // The quaternion product is linear in q, so this derivative does not depend on the current
        // orientation.
        rowMajor<6, 4>(jacobians[1]) =
            weight.template rightCols<3>() * (T(2) * leftProductMatrix(priorConjugate).template topRows<3>());
    }
}

template <class T>
void absolutePositionPrior(const AbsolutePositionPrior &record, const double *const *parameters, T *residuals,
                           T **jacobians) {
    const Vec4<T> q = loadQuaternion<T>(parameters[1]);
    const Vec3<T> leverArm = record.leverArm.template cast<T>();
    // The body point's offset in the problem's precision, the world position
    // in double: positions can be far from the origin.
    const Eigen::Vector3d leverInWorld = rotate(q, leverArm).template cast<double>();
    const Eigen::Vector3d p(parameters[0][0], parameters[0][1], parameters[0][2]);
    // Adding and subtracting in double before the cast keeps small errors: near 1000000 floats are
    // 0.0625 apart, so 0.03 could vanish if the positions were rounded first.
    const Vec3<T> error = ((leverInWorld + p) - record.position).template cast<T>();
    const Mat3<T> weight = record.weight.template cast<T>();
    rowMajor<3, 1>(residuals) = weight * error;
    if (!jacobians) return;
    if (jacobians[0]) rowMajor<3, 3>(jacobians[0]) = weight;
    if (jacobians[1]) {
        Mat94<T> derivative;
        rotationWithDerivative(q, derivative);
        Mat34<T> byQ;
        // With q the identity and a lever arm of (1, 0, 0), the z column is (0, 2, 0). A zero
        // lever arm makes the whole block zero.
        for (int k = 0; k < 4; ++k) byQ.col(k) = rotationDerivative(derivative, k) * leverArm;
        rowMajor<3, 4>(jacobians[1]) = weight * byQ;
    }
}

// The residual vanishes when the direction seen from the body is perpendicular to both basis
// columns. With the x and y axes as basis, a z direction and a tilt of 0.1 rad, the unweighted
// residual has length sin(0.1), about 0.0998.
template <class T>
void gravityPrior(const GravityPrior &record, const double *const *parameters, T *residuals, T **jacobians) {
    const Vec4<T> q = loadQuaternion<T>(parameters[0]);
    const Vec3<T> direction = record.direction.template cast<T>();
    const Eigen::Matrix<T, 2, 3> basisT = record.basis.template cast<T>().transpose();
    const Mat2<T> weight = record.weight.template cast<T>();
    const Vec3<T> inBody = rotate(conjugate(q), direction);
    rowMajor<2, 1>(residuals) = weight * (basisT * inBody);
    if (!jacobians || !jacobians[0]) return;
    Mat94<T> derivative;
    rotationWithDerivative(q, derivative);
    Mat34<T> byQ;
    // The residual uses the inverse rotation, R transposed, so each derivative matrix is
    // transposed as well.
    for (int k = 0; k < 4; ++k) byQ.col(k) = rotationDerivative(derivative, k).transpose() * direction;
    rowMajor<2, 4>(jacobians[0]) = weight * basisT * byQ;
}

} // namespace
} // namespace aft

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

template <class T>
bool ResidualBlock::PosePrior::evaluate(const PosePrior &record, const double *const *parameters,
                                        T *residuals, std::type_identity_t<T> **jacobians) {
    aft::posePrior<T>(record, parameters, residuals, jacobians);
    // Nothing in the helper rejects a state, so the result is true for every input.
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::PosePrior)

template <class T>
bool ResidualBlock::AbsolutePositionPrior::evaluate(const AbsolutePositionPrior &record,
                                                    const double *const *parameters, T *residuals,
                                                    std::type_identity_t<T> **jacobians) {
    aft::absolutePositionPrior<T>(record, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::AbsolutePositionPrior)

template <class T>
bool ResidualBlock::GravityPrior::evaluate(const GravityPrior &record, const double *const *parameters,
                                           T *residuals, std::type_identity_t<T> **jacobians) {
    aft::gravityPrior<T>(record, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::GravityPrior)
