#ifndef TERVALO_CONFIG_CAMERA_CALIBRATION_HPP
#define TERVALO_CONFIG_CAMERA_CALIBRATION_HPP

// One camera of calibration.json: intrinsics, distortion, IMU-to-camera
// transform and rolling-shutter timing. A plain value, copied freely; filled by
// readCalibrationJson on the thread that builds a session, read-only afterwards.

#include <vector>

#include <Eigen/Core>

namespace api {

struct CameraCalibration {
    Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
    // -1 marks a value that the calibration does not give.
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
    // Camera model kind: 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady,
    // 3 cylindrical, 4 omnidirectional.
    int model = 0;
    std::vector<double> distortionCoefficients;
    // Not part of the file. The Kannala-Brandt models bound the valid rays by it.
    float fieldOfViewDegrees = 180;
    int imageWidth = -1;
    int imageHeight = -1;
    double shutterRollTimeSeconds = 0;
    bool rollingShutterLeftToRight = false;
    double imuToCameraShiftSeconds = 0;
};

using CameraCalibrations =
    std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>;

} // namespace api

#endif
