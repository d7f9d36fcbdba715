#ifndef TERVALO_CONFIG_CALIBRATION_READER_HPP
#define TERVALO_CONFIG_CALIBRATION_READER_HPP

// The reader of calibration.json: cameras, lidars, IMU-to-output,
// IMU-to-magnetometer and IMU-to-GNSS geometry, the forward direction and the
// additive sensor biases. Runs on the thread that builds a session; the record
// it fills belongs to the caller.

#include <istream>

#include "config/camera_calibration.hpp"

struct CommandLineParameters;

// Replaces the record's cameras and lidars and sets the calibration fields of
// its settings from the JSON text. Every transform and rotation is checked:
// rotations that are slightly off are re-orthonormalised with a warning, a
// reflection is rejected, and values no device has (focal lengths, distortion,
// time shifts, sensor biases) are refused naming the camera and the field.
// Failures throw std::runtime_error ("Tervalo error: ...") or, for a top level
// or matrix of the wrong JSON type, nlohmann::json::type_error; the record is
// then partly filled and must be abandoned. Warnings go to standard error.
void readCalibrationJson(CommandLineParameters &record, std::istream &stream);

// For a session that pairs the first two cameras as stereo: throws
// std::runtime_error naming both when their centres are less than 1 mm apart
// (a pair at one place sees no depth). Nothing with fewer cameras.
void checkStereoBaseline(const api::CameraCalibrations &cameras);

#endif
