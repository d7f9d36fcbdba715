#ifndef TERVALO_UTIL_CPU_FEATURES_HPP
#define TERVALO_UTIL_CPU_FEATURES_HPP

// What the running processor offers, for kernels that choose their code at
// run time (a portable build keeps its portable path on older processors).
// Free functions, callable from any thread, also during static initialisation.

namespace util {

bool processorHasAvx2();
// AVX2 and FMA both: the kernels that fuse multiply-adds need the two.
bool processorHasAvx2Fma();
bool processorHasPopcnt();

} // namespace util

#endif
