#ifndef TERVALO_REPLAY_LIDAR_DATA_HPP
#define TERVALO_REPLAY_LIDAR_DATA_HPP

// Decoding of recorded lidar scans: one binary file per scan of fixed-size
// little-endian records, laid out per lidar model. Pure functions, callable
// from any thread.

#include <cstddef>
#include <string>

#include "util/lidar_sample.hpp"

namespace odometry {

// Bytes per record of a lidar model code; throws for an unknown code.
std::size_t lidarRecordSize(int model);

// Replaces the points of `sample` with those of the file content, a scan of the
// given model recorded on a line of time `lineTime` (seconds), and sets the
// model, time and end time. A trailing partial record is ignored.
// `timeOffset` is added to every time of "RoboSense M1 XYZIRT" scans. `source`
// names the data in warnings.
void decodeLidarScan(const std::string &content, int model, double lineTime, double timeOffset,
                     const std::string &source, util::LidarSample &sample);

} // namespace odometry

#endif
