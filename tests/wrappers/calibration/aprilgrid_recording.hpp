#ifndef TERVALO_TESTS_WRAPPERS_CALIBRATION_APRILGRID_RECORDING_HPP
#define TERVALO_TESTS_WRAPPERS_CALIBRATION_APRILGRID_RECORDING_HPP

// A recording folder of a hand-held sweep in front of a 6x6 AprilGrid (tags
// 4 cm, spacing 0.3, hung on a wall: gravity along the target's -y), made by
// the system's own recorder (a recording-only session), so that it holds
// what a user's recording holds: data.jsonl, raw data.bin with its sidecar
// (or a PNG folder frames1), calibration.json and vio_config.yaml; with
// noise-free IMU samples at 200 Hz unless left out. For the calibration
// tool's end-to-end tests. One thread at a time.

#include <functional>
#include <string>

#include <Eigen/Core>

#include "calib/lie/se3.hpp"

namespace test {

struct AprilGridRecordingSpec {
    double seconds = 3.0;
    double frameRate = 15.0;
    int width = 400;
    int height = 300;
    bool imu = true;
    // PNG folder frames1 in place of data.bin.
    bool pngFrames = false;
};

struct AprilGridRecordingTruth {
    // fx, fy, cx, cy of the pinhole camera.
    Eigen::Vector4d intrinsics;
    // IMU coordinates to camera coordinates (calibration.json's "imuToCamera").
    calib::lie::SE3 imuToCamera;
};

AprilGridRecordingTruth writeAprilGridRecording(const std::string &folder,
                                                const AprilGridRecordingSpec &spec);

// What an ideal IMU on a path of poses (IMU to world) senses at time t, by
// central differences: the body rate (IMU frame) and the acceleration
// (world frame, without gravity).
struct PathMotion {
    Eigen::Vector3d bodyRate;
    Eigen::Vector3d acceleration;
};
PathMotion pathMotion(const std::function<calib::lie::SE3(double)> &imuInWorld, double t);

} // namespace test

#endif
