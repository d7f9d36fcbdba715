// The Lucas-Kanade kernel for AVX2, compiled with it and outside the unity
// batches; lucasKanade calls it only on processors that have AVX2.

#include "tracker/lucas_kanade_kernel.hpp"

#if TERVALO_FLOW_AVX2_KERNEL
#define TERVALO_KERNEL_ENTRY trackAvx2
#include "tracker/lucas_kanade_kernel_body.hpp"
#undef TERVALO_KERNEL_ENTRY
#endif
