#ifndef TERVALO_UTIL_LIDAR_MODEL_HPP
#define TERVALO_UTIL_LIDAR_MODEL_HPP

// Lidar model names of calibration.json and recorded lidar entries, and their
// model numbers. Pure function, callable from any thread.

#include <string>

namespace util {

// "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2, "RoboSense M1" 3,
// "RoboSense M1 XYZIRT" 4 (exact, case-sensitive). Any other name throws
// std::runtime_error "Tervalo error: Unknown lidar model `<name>`.".
int parseLidarModel(const std::string &name);

} // namespace util

#endif
