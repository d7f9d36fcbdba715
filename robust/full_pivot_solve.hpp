#ifndef TERVALO_ROBUST_FULL_PIVOT_SOLVE_HPP
#define TERVALO_ROBUST_FULL_PIVOT_SOLVE_HPP

// The five-point solver's elimination step, X = A^-1 B for ten by ten
// matrices by LU decomposition with full pivoting. Where Eigen sums two
// doubles per packet without fused multiply-adds (the portable x86-64
// build), it repeats the operations of Eigen 3.4's
// FullPivLU<Matrix<double, 10, 10>>(A).solve(B) in their order, so every bit
// of the result is Eigen's, for about a fifth of the instructions; elsewhere
// it is Eigen's code. A free function; any thread.

#include <Eigen/Core>

namespace robust {

Eigen::Matrix<double, 10, 10> solveFullPivot(const Eigen::Matrix<double, 10, 10> &a,
                                             const Eigen::Matrix<double, 10, 10> &b);

} // namespace robust

#endif
