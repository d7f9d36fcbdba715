#ifndef TERVALO_WRAPPERS_OAK_DEVICE_CALIBRATION_HPP
#define TERVALO_WRAPPERS_OAK_DEVICE_CALIBRATION_HPP

// The factory calibration of a DepthAI device as calibration JSON text (the
// calibration.json schema): the two tracking cameras (or, with useColor,
// the colour camera and the primary tracking camera) at the size of the
// images that the device graph delivers, with their IMU-to-camera
// transforms, plus the colour camera as the "auxiliary" camera; and the
// colour camera's data that the session keeps. Numbers are written in their
// shortest exact form. Runs once per session start, on the caller's thread
// with the Python lock held; errors of depthai calls propagate.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "tervalo/types.hpp"
#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/resolutions.hpp"

namespace tervalo::daiPlugin {

struct DeviceCalibration {
    std::string json;
    // Colour-camera to primary-camera coordinates, metres; identity when the
    // colour camera is the primary one (useColor) or there is none.
    Matrix4d rgbToPrimary{};
    // Colour camera matrix at rgbSize; identity without a colour camera.
    Matrix3d rgbIntrinsics{};
    // As the device returns them; empty without a colour camera.
    std::vector<float> rgbDistortion;
    ImageSize primarySize;  // tracking camera images
    ImageSize rgbSensorSize;
    ImageSize rgbSize;  // colour images that the session receives
    double depthScale = 0.001;  // of the device's 16-bit depth images
};

// `imuToCameraLeft`: the pipeline's matrix, used when its bottom-right
// element is not zero.
DeviceCalibration readDeviceCalibration(const Configuration &configuration,
                                        const Matrix4d &imuToCameraLeft,
                                        const pybind11::object &device);

// The IMU-to-first-camera transform: the configured one when set, else the
// built-in one of the board family (a warning and the BW one for an
// unrecognised name).
Matrix4d imuToCameraForBoard(const std::string &boardName, const Matrix4d &imuToCameraLeft);

} // namespace tervalo::daiPlugin

#endif
