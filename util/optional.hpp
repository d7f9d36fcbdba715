#ifndef TERVALO_UTIL_OPTIONAL_HPP
#define TERVALO_UTIL_OPTIONAL_HPP

// Optional<T>: the system's optional value (a presence flag and a value),
// in the global namespace as the odometry and the recorder name it. A plain
// value type.

#include <optional>

template <typename T>
using Optional = std::optional<T>;

#endif
