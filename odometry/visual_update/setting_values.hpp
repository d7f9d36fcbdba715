// Named values of the integer settings the visual update reads
// (trackSamplingMethod, vioMapUpdate), and a bounds-checked vector lookup.
// Constants only: any thread may use them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "config/parameters.hpp"

namespace odometry::visual_update_values {

// The settings' enumerations as the integers the settings hold; the values
// themselves are defined once, by the parameter definitions.
using SamplingMethod = ParametersOdometry::TrackSamplingMethod;
using MapUpdateMode = ParametersSlam::VioMapUpdate;

// Values of the trackSamplingMethod setting.
constexpr int METHOD_RANDOM = static_cast<int>(SamplingMethod::RANDOM);
constexpr int METHOD_OBSERVATION_SCORE = static_cast<int>(SamplingMethod::OBSERVATION_SCORE);
// Also lets short tracks through the length check.
constexpr int METHOD_VALUE_SCORE = static_cast<int>(SamplingMethod::VALUE_SCORE);
constexpr int METHOD_FIXED_WEIGHT = static_cast<int>(SamplingMethod::FIXED_WEIGHT);

// Values of the vioMapUpdate setting.
constexpr int MAP_MODE_OFF = static_cast<int>(MapUpdateMode::OFF);
constexpr int MAP_MODE_POINT_UPDATE_MATCHES = static_cast<int>(MapUpdateMode::POINT_UPDATE_MATCHES);
constexpr int MAP_MODE_POINT_UPDATE_OBSERVATIONS =
    static_cast<int>(MapUpdateMode::POINT_UPDATE_OBSERVATIONS);
constexpr int MAP_MODE_TRACK_UPDATE = static_cast<int>(MapUpdateMode::TRACK_UPDATE);
constexpr int MAP_MODE_STATE_OVERWRITE = static_cast<int>(MapUpdateMode::STATE_OVERWRITE);
constexpr int MAP_MODE_POSE_UPDATE = static_cast<int>(MapUpdateMode::POSE_UPDATE);
constexpr int MAP_MODE_POSE_UPDATE_ON_REQUEST =
    static_cast<int>(MapUpdateMode::POSE_UPDATE_ON_REQUEST);

template <typename T> const T &checkedAt(const std::vector<T> &values, std::size_t index) {
    if (index >= values.size()) throw std::out_of_range("invalid vector subscript");
    return values[index];
}

} // namespace odometry::visual_update_values
