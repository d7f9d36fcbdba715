#ifndef TERVALO_TESTS_SUPPORT_RECORDING_FIXTURE_HPP
#define TERVALO_TESTS_SUPPORT_RECORDING_FIXTURE_HPP

// The recording-folder file writers live in the synthetic-data library, which
// the bundled sample shares with the tests.

#include "examples/synthetic/recording_files.hpp"

#endif
