#ifndef TERVALO_UTIL_THREAD_HPP
#define TERVALO_UTIL_THREAD_HPP

// Thread naming and CPU pinning for the system's worker threads.
// Components validate a CPU list with `parseCpuAffinity` when they are created
// (so configuration errors surface there, not inside a started thread) and
// pin the thread from inside it with the parsed list. Stateless.

#include <string>
#include <vector>

namespace util {

// Parses a comma-separated list of CPU indices ("" gives an empty list).
// Throws std::invalid_argument when a piece is not an integer or names a CPU
// that this machine does not have.
std::vector<int> parseCpuAffinity(const std::string &list);

// Pins the calling thread to the CPUs (an empty list does nothing). Meant to
// run inside the started thread: a refusal by the system is a warning.
void setCpuAffinity(const std::vector<int> &cpus);

// Parses and pins the calling thread; throws as `parseCpuAffinity`.
void setCpuAffinity(const std::string &list);

// Names the calling thread (cut to the 15 characters the system keeps).
void setThreadName(std::string name);

} // namespace util

#endif
