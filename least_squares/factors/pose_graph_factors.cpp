/*
 * Computes weighted relative-pose residuals between two poses and their Jacobians, plus a variant
 * with a fifth parameter that scales the whole constraint. The parameters arrive as position,
 * quaternion, position, quaternion, and the measurement gives the first pose in the frame of the
 * second. The scaled variant runs the plain evaluation first and then reworks its output in place,
 * so both share one error definition. Quaternion Jacobians have four columns, by the stored values
 * and not by tangent coordinates.
 */
#include "least_squares/factors/pose_graph_factors.hpp"

#include "least_squares/factors/factor_math.hpp"

namespace aft {
namespace {

using PoseGraphConstraint = slam::ProblemAdapter::ResidualBlock::PoseGraphConstraint;
using RobustPoseGraphConstraint = slam::ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint;
using namespace math;

// Kind 4 on the measurement fields of either record; the Jacobians are
// written into the first six rows of buffers with `rows` rows.
template <class T, class Record>
void poseGraph(const Record &record, const double *const *parameters, T *residuals, T **jacobians) {
    const Vec3<T> positionDifference = difference3<T>(parameters[0], parameters[2]);
    const Vec4<T> q1 = loadQuaternion<T>(parameters[1]);
    const Vec4<T> q2 = loadQuaternion<T>(parameters[3]);
    const Vec3<T> measuredTranslation = record.translation.template cast<T>();
    // Conjugates serve as inverses here and below, which holds only for unit quaternions.
    const Vec4<T> measuredRotationConjugate = conjugate<T>(record.rotation.template cast<T>());
    const Vec4<T> q2Conjugate = conjugate(q2);

    // With q2 the identity, positions (3,0,0) and (1,0,0) and a measured translation (1.5,0,0), a
    // is (0.5,0,0).
    const Vec3<T> a = rotate(q2Conjugate, positionDifference) - measuredTranslation;
    Eigen::Matrix<T, 6, 1> error;
    error.template head<3>() = rotate(measuredRotationConjugate, a);
    const Vec4<T> g = multiply(measuredRotationConjugate, multiply(q2Conjugate, q1));
    // A perfect match makes g the identity, whose vector part is zero; twice the vector part
    // approximates the rotation angle, e.g. 0.09996 for 0.1 rad.
    error.template tail<3>() = T(2) * g.template head<3>();
    const Eigen::Matrix<T, 6, 6> weight = record.weight.template cast<T>();
    rowMajor<6, 1>(residuals) = weight * error;
    if (!jacobians) return;

    // The weight is a full 6x6 matrix, so each half of the error can reach all six residuals.
    // These are its columns for either half, as views into the local weight.
    const auto translationRows = weight.template leftCols<3>();
    const auto rotationRows = weight.template rightCols<3>();
    if (jacobians[0] || jacobians[2]) {
        const Mat3<T> byPosition =
            unitRotationMatrix(measuredRotationConjugate) * unitRotationMatrix(q2Conjugate);
        if (jacobians[0]) rowMajor<6, 3>(jacobians[0]) = translationRows * byPosition;
        if (jacobians[2]) rowMajor<6, 3>(jacobians[2]) = translationRows * (-byPosition);
    }
    if (jacobians[1]) {
        const Mat34<T> byQ1 =
            T(2) * leftProductMatrix(multiply(measuredRotationConjugate, q2Conjugate)).template topRows<3>();
        // The translation error does not depend on q1, so only the rotation half contributes.
        rowMajor<6, 4>(jacobians[1]) = rotationRows * byQ1;
    }
    if (jacobians[3]) {
        Mat94<T> derivative;
        rotationWithDerivative(q2, derivative);
        Mat34<T> translationByQ2;
        for (int k = 0; k < 4; ++k) {
            // The error uses the inverse rotation of q2, hence the transposed derivative.
            translationByQ2.col(k) = rotationDerivative(derivative, k).transpose() * positionDifference;
        }
        translationByQ2 = unitRotationMatrix(measuredRotationConjugate) * translationByQ2;
        const Eigen::Matrix<T, 4, 4> product =
            leftProductMatrix(measuredRotationConjugate) * rightProductMatrix(q1);
        // g is linear in the conjugate of q2; this last factor carries the derivative from the
        // conjugate back to q2 itself.
        const Mat34<T> rotationByQ2 = T(2) * timesConjugateDerivative<T, 3>(product.template topRows<3>());
        rowMajor<6, 4>(jacobians[3]) = translationRows * translationByQ2 + rotationRows * rotationByQ2;
    }
}

template <class T>
void robustPoseGraph(const RobustPoseGraphConstraint &record, const double *const *parameters, T *residuals,
                     T **jacobians) {
    // The unscaled residuals are kept because they are also the derivative by the scale s.
    T plain[6];
    poseGraph<T>(record, parameters, plain, jacobians);
    const T s = T(parameters[4][0]);
    for (int i = 0; i < 6; ++i) residuals[i] = s * plain[i];
    // a (1 - s) in double from the rounded weight, as the twins agree.
    residuals[6] = T(double(record.weightPrior) * (1.0 - double(s)));
    if (!jacobians) return;
    constexpr int columns[4] = {3, 4, 3, 4};
    for (int b = 0; b < 4; ++b) {
        if (!jacobians[b]) continue;
        // The first six rows of a 7-row row-major matrix are the kind-4 ones.
        T *rows = jacobians[b];
        for (int i = 0; i < 6 * columns[b]; ++i) rows[i] *= s;
        // The seventh residual does not depend on the poses, and poseGraph leaves this row
        // unwritten. With four columns, entries 0 to 23 are scaled and 24 to 27 zeroed.
        for (int i = 6 * columns[b]; i < 7 * columns[b]; ++i) rows[i] = T(0);
    }
    if (jacobians[4]) {
        for (int i = 0; i < 6; ++i) jacobians[4][i] = plain[i];
        jacobians[4][6] = -T(record.weightPrior);
    }
}

} // namespace
} // namespace aft

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

// type_identity_t keeps the Jacobian argument out of deduction, so T follows from residuals and a
// plain nullptr is accepted.
template <class T>
bool ResidualBlock::PoseGraphConstraint::evaluate(const PoseGraphConstraint &record,
                                                  const double *const *parameters, T *residuals,
                                                  std::type_identity_t<T> **jacobians) {
    aft::poseGraph<T>(record, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::PoseGraphConstraint)

template <class T>
bool ResidualBlock::RobustPoseGraphConstraint::evaluate(const RobustPoseGraphConstraint &record,
                                                        const double *const *parameters, T *residuals,
                                                        std::type_identity_t<T> **jacobians) {
    aft::robustPoseGraph<T>(record, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::RobustPoseGraphConstraint)
