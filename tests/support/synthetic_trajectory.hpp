#ifndef TERVALO_TESTS_SUPPORT_SYNTHETIC_TRAJECTORY_HPP
#define TERVALO_TESTS_SUPPORT_SYNTHETIC_TRAJECTORY_HPP

// The synthetic room trajectory and its sensor readings live in the
// synthetic-data library, which the bundled sample shares with the tests.

#include "examples/synthetic/synthetic_trajectory.hpp"

#endif
