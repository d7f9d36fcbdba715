#ifndef TERVALO_TESTS_SUPPORT_RECORDING_GENERATOR_HPP
#define TERVALO_TESTS_SUPPORT_RECORDING_GENERATOR_HPP

// The synthetic recording generator lives in the synthetic-data library,
// which the bundled sample shares with the tests.

#include "examples/synthetic/recording_generator.hpp"

#endif
