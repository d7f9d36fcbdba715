/*
 * Returns the test data path, set by the TERVALO_TEST_DATA_DIR macro.
 */
#include "tests/support/test_data.hpp"

namespace test {

const char *testDataDirectory() { return TERVALO_TEST_DATA_DIR; }

} // namespace test
