#ifndef TERVALO_ROBUST_PIVOTED_QR_SOLVE_HPP
#define TERVALO_ROBUST_PIVOTED_QR_SOLVE_HPP

// The five-point solver's last step, the least-squares solution of a six by
// five system by Householder QR with column pivoting, once per real root.
// Where Eigen sums two doubles per packet without fused multiply-adds (the
// portable x86-64 build) and the entries are finite and not huge, it repeats
// the operations of Eigen 3.4's ColPivHouseholderQR<Matrix<double, 6, 5>>
// (default threshold) and its solve() in their order, so the rank and every
// bit of the solution are Eigen's, for a fraction of the instructions;
// elsewhere it is Eigen's code. Free functions; any thread.

#include <Eigen/Core>

namespace robust {

// The rank Eigen's decomposition of `a` reports, and its solution of
// a x = b in `x`.
int solvePivotedQr(const Eigen::Matrix<double, 6, 5> &a, const Eigen::Matrix<double, 6, 1> &b,
                   Eigen::Matrix<double, 5, 1> *x);

// The same through Eigen's decomposition itself.
int solvePivotedQrWithEigen(const Eigen::Matrix<double, 6, 5> &a,
                            const Eigen::Matrix<double, 6, 1> &b, Eigen::Matrix<double, 5, 1> *x);

} // namespace robust

#endif
