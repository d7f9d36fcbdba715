/*
 * Evaluates residuals that each pull a single parameter block towards a reference, in float or
 * double. The public evaluate functions forward to helpers in namespace aft, except the time
 * shift, which is computed in place; all of them return true unconditionally. Each residual is
 * linear in its parameters, so the Jacobians depend on the record and noise weights alone, not on
 * the current state. The Jacobian array may be null, as may its entry; then only the residuals are
 * written.
 */
#include "least_squares/factors/fixed_size_priors.hpp"

#include "least_squares/factors/factor_math.hpp"

namespace aft {
namespace {

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;
using namespace math;

// A (x - mean), the difference formed in double and rounded; A is its own
// Jacobian.
template <class T, int N, class Record>
void normalPrior(const Record &record, const double *const *parameters, T *residuals, T **jacobians) {
    Eigen::Matrix<T, N, 1> difference;
    // Subtracting before rounding keeps small offsets in float: for x = 1000.0001 and mean 1000
    // the result is 0.0001, while rounding x first would give about 0.00012.
    for (int i = 0; i < N; ++i) difference(i) = T(parameters[0][i] - record.mean(i));
    const Eigen::Matrix<T, N, N> matrix = record.matrix.template cast<T>();
    rowMajor<N, 1>(residuals) = matrix * difference;
    if (jacobians && jacobians[0]) rowMajor<N, N>(jacobians[0]) = matrix;
}

// Same form as normalPrior, but the weight is built from the noise parameters on each call. The
// flag changes only the weight matrix: nine residuals and a 9x9 Jacobian are written either way.
template <class T>
void velocityAndBiasPrior(const ResidualBlock::VelocityAndBiasPrior &record,
                          const slam::NoiseParameters &noise, const double *const *parameters, T *residuals,
                          T **jacobians) {
    const Eigen::Matrix<T, 9, 9> weight =
        (record.velocityOnly ? noise.makeFirstBlockDiagonal9() : noise.makeBlockDiagonal9())
            .template cast<T>();
    const Eigen::Matrix<float, 9, 1> mean = slam::NoiseParameters::zeroPriorMean9();
    Eigen::Matrix<T, 9, 1> difference;
    // The mean is single precision and is widened, so that this subtraction too runs in double.
    for (int i = 0; i < 9; ++i) difference(i) = T(parameters[0][i] - double(mean(i)));
    rowMajor<9, 1>(residuals) = weight * difference;
    if (jacobians && jacobians[0]) rowMajor<9, 9>(jacobians[0]) = weight;
}

// One row that is linear in q, so its four derivatives are just the signed coefficients of the
// reference.
template <class T>
void gaugeFix(const ResidualBlock::GaugeFixConstraint &record, const slam::NoiseParameters &noise,
              const double *const *parameters, T *residuals, T **jacobians) {
    const Vec4<T> q = loadQuaternion<T>(parameters[0]);
    const Vec4<T> m = record.reference.template cast<T>();
    const T weight = T(noise.gaugeFixWeight);
    // With reference (0, 0, 0, 1) and q = (0, 0, 0.05, 0.99875), a turn of about 0.1 rad about z,
    // this gives 0.05 times the weight. Replacing q by -q flips the sign, although the orientation
    // is the same.
    residuals[0] = weight * (m.x() * q.y() - m.y() * q.x() + m.w() * q.z() - m.z() * q.w());
    if (jacobians && jacobians[0]) {
        jacobians[0][0] = weight * -m.y();
        jacobians[0][1] = weight * m.x();
        jacobians[0][2] = weight * m.w();
        jacobians[0][3] = weight * -m.z();
    }
}

} // namespace
} // namespace aft

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

// T is deduced from residuals alone, because type_identity_t keeps jacobians out of deduction; a
// caller can therefore pass nullptr for it.
template <class T>
bool ResidualBlock::Vector3Prior::evaluate(const Vector3Prior &record, const double *const *parameters,
                                           T *residuals, std::type_identity_t<T> **jacobians) {
    aft::normalPrior<T, 3>(record, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::Vector3Prior)

template <class T>
bool ResidualBlock::Vector4Prior::evaluate(const Vector4Prior &record, const double *const *parameters,
                                           T *residuals, std::type_identity_t<T> **jacobians) {
    aft::normalPrior<T, 4>(record, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::Vector4Prior)

template <class T>
bool ResidualBlock::VelocityAndBiasPrior::evaluate(const VelocityAndBiasPrior &record,
                                                   const slam::NoiseParameters &noise,
                                                   const double *const *parameters, T *residuals,
                                                   std::type_identity_t<T> **jacobians) {
    aft::velocityAndBiasPrior<T>(record, noise, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS_WITH_NOISE(ResidualBlock::VelocityAndBiasPrior)

template <class T>
bool ResidualBlock::GaugeFixConstraint::evaluate(const GaugeFixConstraint &record,
                                                 const slam::NoiseParameters &noise,
                                                 const double *const *parameters, T *residuals,
                                                 std::type_identity_t<T> **jacobians) {
    aft::gaugeFix<T>(record, noise, parameters, residuals, jacobians);
    return true;
}
TERVALO_EVALUATE_TWINS_WITH_NOISE(ResidualBlock::GaugeFixConstraint)

template <class T>
bool ResidualBlock::TimeShiftPrior::evaluate(const TimeShiftPrior &record, const double *const *parameters,
                                             T *residuals, std::type_identity_t<T> **jacobians) {
    // The whole product is formed in double and rounded once: weight 100, value 0.012 and mean
    // 0.01 give 0.2.
    residuals[0] = T(record.weight * (parameters[0][0] - record.mean));
    if (jacobians && jacobians[0]) jacobians[0][0] = T(record.weight);
    return true;
}
TERVALO_EVALUATE_TWINS(ResidualBlock::TimeShiftPrior)
