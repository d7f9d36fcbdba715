// The Lucas-Kanade kernel for the build's processor.

#define TERVALO_KERNEL_ENTRY trackPortable
#define TERVALO_KERNEL_LAYOUT
#include "tracker/lucas_kanade_kernel_body.hpp"
#undef TERVALO_KERNEL_LAYOUT
#undef TERVALO_KERNEL_ENTRY
