#ifndef TERVALO_UTIL_LIDAR_SAMPLE_HPP
#define TERVALO_UTIL_LIDAR_SAMPLE_HPP

// util::LidarSample: one lidar scan as the public lidar input and the
// recording reader hand it on. Created by the input side (from a pool) and
// shared read-only through std::shared_ptr from then on.

#include <cstdint>
#include <vector>

namespace util {

struct LidarPoint {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    double time = 0.0;
    float reflectivity = 0.0f;
    float intensity = 0.0f;
    bool valid = false;
};

struct LidarSample {
    // The code of util::parseLidarModel.
    std::int32_t model = 0;
    // Scan time, seconds.
    double time = 0.0;
    // The latest point time; 0 without points.
    double endTime = 0.0;
    std::vector<LidarPoint> points;
};

} // namespace util

#endif
