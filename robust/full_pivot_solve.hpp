#ifndef TERVALO_ROBUST_FULL_PIVOT_SOLVE_HPP
#define TERVALO_ROBUST_FULL_PIVOT_SOLVE_HPP

// The five-point solver's two LU decompositions with full pivoting: the
// kernel of the five epipolar constraints and the elimination step, X =
// A^-1 B for ten by ten matrices. Where Eigen sums two doubles per packet
// without fused multiply-adds (the portable x86-64 build), they repeat the
// operations of Eigen 3.4's FullPivLU in their order, so every bit of the
// result is Eigen's, for a fraction of the instructions; elsewhere they are
// Eigen's code. Free functions; any thread.

#include <Eigen/Core>

namespace robust {

// The basis of the kernel of a five by nine matrix of rank five, as
// FullPivLU<Matrix<double, 5, 9>>(A).kernel() gives it; false (basis
// untouched) when Eigen's rank is below five.
bool fivePointKernel(const Eigen::Matrix<double, 5, 9> &a, Eigen::Matrix<double, 9, 4> *basis);

Eigen::Matrix<double, 10, 10> solveFullPivot(const Eigen::Matrix<double, 10, 10> &a,
                                             const Eigen::Matrix<double, 10, 10> &b);

} // namespace robust

#endif
