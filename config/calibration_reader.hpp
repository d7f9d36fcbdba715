#ifndef TERVALO_CONFIG_CALIBRATION_READER_HPP
#define TERVALO_CONFIG_CALIBRATION_READER_HPP

// The reader of calibration.json: cameras, lidars, IMU-to-output,
// IMU-to-magnetometer and IMU-to-GNSS geometry, the forward direction and the
// additive sensor biases. Runs on the thread that builds a session; the record
// it fills belongs to the caller.

#include <istream>

struct CommandLineParameters;

// Replaces the record's cameras and lidars and sets the calibration fields of
// its settings from the JSON text. Every transform and rotation is checked:
// rotations that are slightly off are re-orthonormalised with a warning, a
// reflection is rejected. Failures throw std::runtime_error ("Tervalo error: ...")
// or, for a value of the wrong JSON type, nlohmann::json::type_error; the record
// is then partly filled and must be abandoned. Warnings go to standard error.
void readCalibrationJson(CommandLineParameters &record, std::istream &stream);

#endif
