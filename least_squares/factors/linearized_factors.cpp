// The evaluators of the two linearised Gaussian factors between key-frame
// states (recovered IMU factor, VIO factor): r = A h(x) + b with h made of
// vectors rotated into the first key frame, a rotation error and the biases.
// One template serves both; they differ in the order of h and in whether the
// position change subtracts dt v1 and h holds rot(q1*, v1).

#include <type_traits>

#include "least_squares/factors/factor_math.hpp"
#include "least_squares/factors/recovered_imu_factor.hpp"
#include "least_squares/factors/vio_factor.hpp"

namespace aft {
namespace {

using VioFactor = slam::ProblemAdapter::ResidualBlock::VioFactor;
using namespace math;

// Where each part of h starts (-1: absent).
struct StateFunctionLayout {
    int gravity;  // 2 values: basis^T rot(q1*, (0, 0, -1))
    int rotation; // e(q1* (x) q2, referenceRotation)
    int position; // rot(q1*, p2 - p1 [- dt v1])
    bool positionMinusDtVelocity;
    int velocityChange; // rot(q1*, v2 - v1)
    int firstVelocity;  // rot(q1*, v1)
    int biases;         // gyroscope 1, accelerometer 1, gyroscope 2, accelerometer 2
};

constexpr StateFunctionLayout RECOVERED_IMU_LAYOUT{0, 2, 5, true, 8, -1, 11};
constexpr StateFunctionLayout VIO_LAYOUT{0, 11, 2, false, 5, 8, 14};

// The record's double matrices in the evaluator's precision: the double twin
// reads them in place, the single twin rounds a local copy every time.
template <class T, class M>
decltype(auto) inPrecision(const M &m) {
    if constexpr (std::is_same_v<T, typename M::Scalar>) {
        return (m);
    } else {
        return m.template cast<T>().eval();
    }
}

template <class T, int R, int H, StateFunctionLayout L, class Record>
void linearizedFactor(const Record &record, double dt, const double *const *parameters, T *residuals,
                      T **jacobians) {
    const Vec4<T> q1 = loadQuaternion<T>(parameters[1]);
    const Vec4<T> q2 = loadQuaternion<T>(parameters[4]);
    const double *state1 = parameters[2];
    const double *state2 = parameters[5];
    const Vec3<T> v1 = loadVector3<T>(state1), v2 = loadVector3<T>(state2);
    const Vec3<T> down(T(0), T(0), T(-1));
    const Vec3<T> velocityChange = v2 - v1;
    Vec3<T> positionChange = difference3<T>(parameters[3], parameters[0]);
    if constexpr (L.positionMinusDtVelocity) positionChange -= T(dt) * v1;

    const auto &basis = inPrecision<T>(record.gravityBasis);
    const Vec4<T> reference = record.referenceRotation.template cast<T>();
    const Vec4<T> q1Conjugate = conjugate(q1);
    Mat34<T> errorJacobian;

    Eigen::Matrix<T, H, 1> h;
    h.template segment<2>(L.gravity) = basis.transpose() * rotate(q1Conjugate, down);
    h.template segment<3>(L.rotation) =
        errorVector(multiply(q1Conjugate, q2), reference, jacobians ? &errorJacobian : nullptr);
    h.template segment<3>(L.position) = rotate(q1Conjugate, positionChange);
    h.template segment<3>(L.velocityChange) = rotate(q1Conjugate, velocityChange);
    if constexpr (L.firstVelocity >= 0) h.template segment<3>(L.firstVelocity) = rotate(q1Conjugate, v1);
    h.template segment<3>(L.biases) = loadVector3<T>(state1 + 3);
    h.template segment<3>(L.biases + 3) = loadVector3<T>(state1 + 6);
    h.template segment<3>(L.biases + 6) = loadVector3<T>(state2 + 3);
    h.template segment<3>(L.biases + 9) = loadVector3<T>(state2 + 6);

    const auto &a = inPrecision<T>(record.coefficients);
    const Eigen::Matrix<T, R, 1> product = a * h;
    for (int i = 0; i < R; ++i) residuals[i] = T(record.offset(i)) + product(i);
    if (!jacobians) return;

    Mat94<T> derivative;
    const Mat3<T> toFirst = rotationWithDerivative(q1, derivative).transpose();
    const auto aPosition = a.template middleCols<3>(L.position);
    const auto aVelocity = a.template middleCols<3>(L.velocityChange);
    if (jacobians[0]) rowMajor<R, 3>(jacobians[0]) = -(aPosition * toFirst);
    if (jacobians[3]) rowMajor<R, 3>(jacobians[3]) = aPosition * toFirst;
    if (jacobians[1]) {
        const Eigen::Matrix<T, R, 3> aGravity = a.template middleCols<2>(L.gravity) * basis.transpose();
        RowMajorMap<T, R, 4> out(jacobians[1]);
        for (int k = 0; k < 4; ++k) {
            const auto byK = rotationDerivative(derivative, k).transpose();
            Eigen::Matrix<T, R, 1> column = aGravity * (byK * down) + aPosition * (byK * positionChange) +
                                            aVelocity * (byK * velocityChange);
            if constexpr (L.firstVelocity >= 0) {
                column += a.template middleCols<3>(L.firstVelocity) * (byK * v1);
            }
            out.col(k) = column;
        }
        out += a.template middleCols<3>(L.rotation) * errorJacobian *
               timesConjugateDerivative<T, 4>(rightProductMatrix(q2));
    }
    if (jacobians[4]) {
        rowMajor<R, 4>(jacobians[4]) =
            a.template middleCols<3>(L.rotation) * errorJacobian * leftProductMatrix(q1Conjugate);
    }
    if (jacobians[2]) {
        RowMajorMap<T, R, 9> out(jacobians[2]);
        Eigen::Matrix<T, R, 3> byVelocity = -aVelocity;
        if constexpr (L.positionMinusDtVelocity) byVelocity -= T(dt) * aPosition;
        if constexpr (L.firstVelocity >= 0) byVelocity += a.template middleCols<3>(L.firstVelocity);
        out.template leftCols<3>() = byVelocity * toFirst;
        out.template rightCols<6>() = a.template middleCols<6>(L.biases);
    }
    if (jacobians[5]) {
        RowMajorMap<T, R, 9> out(jacobians[5]);
        out.template leftCols<3>() = aVelocity * toFirst;
        out.template rightCols<6>() = a.template middleCols<6>(L.biases + 6);
    }
}

} // namespace

template <class T>
bool NonLinearRecoveredImuFactor::evaluate(const NonLinearRecoveredImuFactor &record,
                                           const double *const *parameters, T *residuals,
                                           std::type_identity_t<T> **jacobians) {
    linearizedFactor<T, 15, 23, RECOVERED_IMU_LAYOUT>(record, record.dt, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(NonLinearRecoveredImuFactor)

} // namespace aft

using VioFactor = slam::ProblemAdapter::ResidualBlock::VioFactor;

template <class T>
bool VioFactor::evaluate(const VioFactor &record, const double *const *parameters, T *residuals,
                         std::type_identity_t<T> **jacobians) {
    aft::linearizedFactor<T, 26, 26, aft::VIO_LAYOUT>(record, 0.0, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(VioFactor)
