#ifndef TERVALO_TESTS_SUPPORT_RENDER_HPP
#define TERVALO_TESTS_SUPPORT_RENDER_HPP

// The test image renderer lives in the synthetic-data library, which the
// bundled sample shares with the tests.

#include "examples/synthetic/render.hpp"

#endif
