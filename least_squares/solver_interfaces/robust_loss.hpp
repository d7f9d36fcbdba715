#ifndef TERVALO_LEAST_SQUARES_SOLVER_INTERFACES_ROBUST_LOSS_HPP
#define TERVALO_LEAST_SQUARES_SOLVER_INTERFACES_ROBUST_LOSS_HPP

// Robust losses of the own solver as functions of the squared residual norm
// s: the cost rho(s)/2 and the factors that turn a residual block into a plain
// least-squares block whose Gauss-Newton model matches the robust cost to
// first order (residual r -> residualScaling r; Jacobian J ->
// sqrtRho1 (J - alphaSqNorm r r^T J)). Pure functions, float and double.

namespace aft {

template <class T>
struct RobustLossResult {
    T cost = 0;
    T residualScaling = 0;
    T sqrtRho1 = 0;
    T alphaSqNorm = 0;
};

// Huber: rho = s below threshold^2, else 2 threshold sqrt(s) - threshold^2.
// Without correction only cost is set.
template <class T>
RobustLossResult<T> huberLoss(T s, bool withCorrection, T threshold);

// rho = s.
template <class T>
RobustLossResult<T> trivialLoss(T s, bool withCorrection);

// The full result from the cost and rho', rho'' at s.
template <class T>
RobustLossResult<T> robustLossCorrection(T cost, T s, T rho1, T rho2);

extern template RobustLossResult<float> huberLoss(float, bool, float);
extern template RobustLossResult<double> huberLoss(double, bool, double);
extern template RobustLossResult<float> trivialLoss(float, bool);
extern template RobustLossResult<double> trivialLoss(double, bool);
extern template RobustLossResult<float> robustLossCorrection(float, float, float, float);
extern template RobustLossResult<double> robustLossCorrection(double, double, double, double);

} // namespace aft

#endif
