#ifndef TERVALO_TESTS_SUPPORT_TEST_DATA_HPP
#define TERVALO_TESTS_SUPPORT_TEST_DATA_HPP

// Where the tests' checked-in data files live (tests/data of the source tree).
// One source file knows the absolute path, so that the other test objects
// stay the same in every checkout and a compiler cache serves them all.

namespace test {

const char *testDataDirectory();

} // namespace test

#endif
