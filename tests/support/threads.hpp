#ifndef TERVALO_TESTS_SUPPORT_THREADS_HPP
#define TERVALO_TESTS_SUPPORT_THREADS_HPP

// Thread helpers for tests that order threads without sleeping: the kernel
// name and id of the calling thread, and a wait until another thread sleeps
// in a blocking call (a condition variable, a join).

#include <string>
#include <sys/types.h>

namespace test {

// The name of the calling thread as the system keeps it.
std::string currentThreadName();

// The kernel id of the calling thread.
pid_t currentThreadId();

// Returns once the thread of this process with the kernel id `tid` is
// asleep in a blocking call (state 'S' in /proc). Callers make sure that the
// only place the thread can sleep is the call they wait for.
void waitUntilSleeping(pid_t tid);

} // namespace test

#endif
