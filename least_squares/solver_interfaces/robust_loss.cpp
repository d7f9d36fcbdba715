/*
 * Turns a squared residual norm into a robust cost and the factors that scale the residual and its
 * Jacobian. Each loss supplies rho and its derivatives, which robustLossCorrection converts when a
 * correction is wanted.
 */
#include "least_squares/solver_interfaces/robust_loss.hpp"

#include <cmath>

namespace aft {

template <class T>
RobustLossResult<T> robustLossCorrection(T cost, T s, T rho1, T rho2) {
    RobustLossResult<T> result;
    result.cost = cost;
    result.sqrtRho1 = std::sqrt(rho1);
    // s = 0 would divide by zero below, and a rho2 that is zero, negative or NaN gets no
    // second-order term. With a positive threshold both losses here end in this branch.
    if (s == T(0) || !(rho2 > T(0))) {
        result.residualScaling = result.sqrtRho1;
        result.alphaSqNorm = T(0);
        return result;
    }
    // The single-precision twin takes the root and the quotients in double.
    const T d = T(1) + T(2) * s * rho2 / rho1;
    // For a positive rho1, alpha is negative here: s = 1, rho1 = 1, rho2 = 1.5 give d = 4, alpha =
    // -1 and a residual scaling of 0.5.
    const double alpha = 1.0 - std::sqrt(double(d));
    result.residualScaling = T(double(result.sqrtRho1) / (1.0 - alpha));
    result.alphaSqNorm = T(alpha / double(s));
    return result;
}

template <class T>
RobustLossResult<T> huberLoss(T s, bool withCorrection, T threshold) {
    T rho, rho1, rho2;
    if (s < threshold * threshold) {
        rho = s;
        rho1 = T(1);
        rho2 = T(0);
    } else {
        // With threshold 2 and s = 16, e is 4, rho is 12 and rho1 is 0.5. At s = 4 both branches
        // give rho = 4, so the cost has no jump.
        const T e = std::sqrt(s);
        rho = (e - threshold / T(2)) * T(2) * threshold;
        rho1 = threshold / e;
        rho2 = -threshold / (T(2) * e * s);
    }
    const T cost = rho / T(2);
    if (!withCorrection) {
        RobustLossResult<T> result;
        result.cost = cost;
        return result;
    }
    return robustLossCorrection(cost, s, rho1, rho2);
}

template <class T>
RobustLossResult<T> trivialLoss(T s, bool withCorrection) {
    if (!withCorrection) {
        RobustLossResult<T> result;
        result.cost = s / T(2);
        return result;
    }
    return robustLossCorrection(s / T(2), s, T(1), T(0));
}

template RobustLossResult<float> huberLoss(float, bool, float);
template RobustLossResult<double> huberLoss(double, bool, double);
template RobustLossResult<float> trivialLoss(float, bool);
template RobustLossResult<double> trivialLoss(double, bool);
template RobustLossResult<float> robustLossCorrection(float, float, float, float);
template RobustLossResult<double> robustLossCorrection(double, double, double, double);

} // namespace aft
