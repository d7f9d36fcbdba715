#ifndef TERVALO_UTIL_EIGEN_SUM_ORDER_HPP
#define TERVALO_UTIL_EIGEN_SUM_ORDER_HPP

// Whether Eigen sums doubles as its SSE2 kernels do: two to a packet, no
// fused multiply-add. Our exact copies of Eigen's reductions repeat that
// order; a build for a wider processor has Eigen sum otherwise and keeps
// Eigen's own code. A constant of the build, for any thread.

#include <Eigen/Core>

namespace util {

#ifdef EIGEN_VECTORIZE_FMA
inline constexpr bool EIGEN_SUMS_IN_SSE2_PAIRS = false;
#else
inline constexpr bool EIGEN_SUMS_IN_SSE2_PAIRS = Eigen::internal::packet_traits<double>::size == 2;
#endif

} // namespace util

#endif
