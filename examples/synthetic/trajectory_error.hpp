#ifndef TERVALO_EXAMPLES_SYNTHETIC_TRAJECTORY_ERROR_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_TRAJECTORY_ERROR_HPP

// Comparison of an estimated trajectory with a recording's ground truth
// (groundtruth.jsonl of a synthetic recording). The two world frames differ,
// so the estimate is first moved onto the ground truth by the rigid motion
// that makes its first pose coincide with the true pose at that time. Pure
// functions; read failures throw std::runtime_error.

#include <string>
#include <vector>

#include "tervalo/types.hpp"

namespace test {

// One pose per line: {"time", "position": [x, y, z], "orientation": [w, x, y, z]}.
std::vector<tervalo::Pose> readGroundTruth(const std::string &path);

// The same file format, for writing a ground truth.
std::string groundTruthLine(const tervalo::Pose &pose);

// The poses of the outputs with status TRACKING in a file of VioOutput JSON
// lines (as tervalo_replay writes them).
std::vector<tervalo::Pose> readTrackingPoses(const std::string &path);

// The true pose at `time`: positions interpolated linearly and orientations
// spherically between the two neighbouring samples, clamped at the ends.
tervalo::Pose groundTruthAt(const std::vector<tervalo::Pose> &truth, double time);

struct TrajectoryError {
    // The last estimated position, moved into the ground truth's frame.
    tervalo::Vector3d finalPosition;
    // The true position at that time.
    tervalo::Vector3d truePosition;
    double finalTime = 0.0;
    // Distance between the two, metres.
    double finalError = 0.0;
    // Length of the whole true path, metres.
    double pathLength = 0.0;
};

// Aligns at the first estimated pose and compares the last one. Needs at
// least one estimated pose and two true poses (std::runtime_error otherwise).
TrajectoryError compareTrajectory(const std::vector<tervalo::Pose> &estimate,
                                  const std::vector<tervalo::Pose> &truth);

} // namespace test

#endif
