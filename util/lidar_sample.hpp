#ifndef TERVALO_UTIL_LIDAR_SAMPLE_HPP
#define TERVALO_UTIL_LIDAR_SAMPLE_HPP

// One lidar scan as the recording reader fills it and the session hands it to
// the odometry. A plain value; the holder owns it.

#include <cstdint>
#include <vector>

namespace util {

struct LidarPoint {
    float x = 0, y = 0, z = 0; // as stored by the sensor
    double time = 0;           // seconds
    float reflectivity = 0;
    float intensity = 0;
    bool valid = false;
};

struct LidarSample {
    // Model code of util::parseLidarModel.
    std::int32_t model = 0;
    double time = 0; // seconds
    // The latest point time; 0 when there are no points.
    double endTime = 0;
    std::vector<LidarPoint> points;
};

} // namespace util

#endif
