#ifndef TERVALO_CALIBRATION_CALIBRATION_WRITER_HPP
#define TERVALO_CALIBRATION_CALIBRATION_WRITER_HPP

// Turns a calibration run's result into the system's calibration.json: per
// camera its pinhole values, model and distortion, image size, IMU-to-camera
// transform and time shift, and the IMU additive biases after a camera-IMU
// phase. Only models the odometry's calibration reader loads are written
// (kb4, kb18, pinhole, pinhole-radtan8); any other refuses the whole file.
// Stateless functions on the run's thread; failures throw std::runtime_error
// "Tervalo ..." (printed as "Tervalo ERROR: ...").

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tervalo/calibration/args.hpp"

namespace calib {
struct Calibration;
}

namespace tervalo::calibration {

// Whether calibration.json can hold a camera of this short model name.
bool isWritableModel(const std::string &shortName);

// `reference`: the calibration whose camera-to-camera extrinsics to keep
// (null: each camera's own T_i_c); `imuCalibration`: the camera-IMU phase's
// calibration, whose additive biases are written (null: none); `shift` in
// seconds, written per camera when not 0.
nlohmann::json calibrationToJson(const calib::Calibration &calibration,
                                 const calib::Calibration *reference,
                                 const calib::Calibration *imuCalibration, double shift);

// Writes the JSON to `output`, else to `cache_folder`/output/calibration.json,
// else prints it; a file that cannot be written is an error. Returns the JSON.
nlohmann::json writeCalibration(const Args &args, const calib::Calibration &calibration,
                                const calib::Calibration *reference,
                                const calib::Calibration *imuCalibration);

} // namespace tervalo::calibration

#endif
