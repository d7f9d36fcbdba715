// Named values of the integer settings the visual update reads
// (trackSamplingMethod, vioMapUpdate), and a bounds-checked vector lookup.
// Constants only: any thread may use them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace odometry::visual_update_values {

// Values of the trackSamplingMethod setting.
constexpr int METHOD_RANDOM = 0;
constexpr int METHOD_OBSERVATION_SCORE = 1;
// Also lets short tracks through the length check.
constexpr int METHOD_VALUE_SCORE = 2;
constexpr int METHOD_FIXED_WEIGHT = 3;

// Values of the vioMapUpdate setting.
constexpr int MAP_MODE_POINT_UPDATE_MATCHES = 1;
constexpr int MAP_MODE_POINT_UPDATE_OBSERVATIONS = 2;
constexpr int MAP_MODE_TRACK_UPDATE = 3;
constexpr int MAP_MODE_STATE_OVERWRITE = 4;
constexpr int MAP_MODE_POSE_UPDATE = 5;
constexpr int MAP_MODE_POSE_UPDATE_ON_REQUEST = 6;

template <typename T> const T &checkedAt(const std::vector<T> &values, std::size_t index) {
    if (index >= values.size()) throw std::out_of_range("invalid vector subscript");
    return values[index];
}

} // namespace odometry::visual_update_values
