/*
 * Resets a line record and shifts its times by one offset; absent inputs are skipped, and the
 * lidar scan goes through a function of its own.
 */
#include "replay/input_line.hpp"

namespace odometry {

// Assigning a fresh record restores the defaults from the member initialisers.
void InputLine::clear() { *this = InputLine(); }

void InputLine::shiftAllTimes(double offset) {
    if (offset == 0.0) return;
    time += offset;
    if (frames) {
        for (InputFrame &frame : *frames) frame.time += offset;
    }
    if (pose) pose->time += offset;
    if (absolutePose) absolutePose->pose.time += offset;
    if (lidar) shiftLidarTimes(*lidar, offset);
    if (initialisationPose) initialisationPose->time += offset;
}

void shiftLidarTimes(util::LidarSample &sample, double offset) {
    sample.time += offset;
    // The end time is 0 for a scan without points.
    if (sample.points.empty()) return;
    sample.endTime += offset;
    for (util::LidarPoint &point : sample.points) point.time += offset;
}

} // namespace odometry
