#ifndef TERVALO_TESTS_SUPPORT_TRAJECTORY_ERROR_HPP
#define TERVALO_TESTS_SUPPORT_TRAJECTORY_ERROR_HPP

// The trajectory comparison lives in the synthetic-data library, which the
// bundled sample shares with the tests.

#include "examples/synthetic/trajectory_error.hpp"

#endif
