#ifndef TERVALO_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP
#define TERVALO_TESTS_SUPPORT_ALLOCATION_COUNTER_HPP

// Counts global operator new calls, to check that hot paths do not allocate,
// and keeps the largest single request, to check that untrusted sizes never
// reach an allocation.
// The support library replaces the global operator new/delete of every
// executable that links it with counting versions over malloc/free (the
// linker takes them from the archive before the standard library's). Counts
// are per thread. Eigen's dynamic matrices allocate with malloc directly and
// are not counted.

#include <cstddef>

namespace test {

// Number of operator new calls made by the calling thread so far.
std::size_t allocationCount();

// The largest operator new request of the calling thread since the last
// resetLargestAllocation() (or the thread's start).
std::size_t largestAllocation();
void resetLargestAllocation();

// Counts the calling thread's allocations from construction to allocations().
class AllocationScope {
public:
    AllocationScope() : start_(allocationCount()) {}
    std::size_t allocations() const { return allocationCount() - start_; }

private:
    std::size_t start_;
};

} // namespace test

#endif
