#ifndef TERVALO_CALIBRATION_BASE_CALIBRATION_HPP
#define TERVALO_CALIBRATION_BASE_CALIBRATION_HPP

// The reader of a base calibration: an existing calibration.json that a
// calibration run starts from. Fills a calib::Calibration with each camera's
// IMU extrinsics, model and vignetting, the output frame and the IMU
// settings. Stateless; any thread. The tool's own errors are printed
// ("Tervalo ERROR: ...") and thrown as std::runtime_error "Tervalo ...";
// errors of the JSON library pass through.

#include <string>

#include <Eigen/Core>

namespace calib {
struct Calibration;
}

namespace tervalo::calibration {

// Appends to and overwrites a freshly constructed record. Accepted models:
// "doublesphere", "kannala-brandt4", "kannala-brandt18", "pinhole-radtan8"
// (or "brown-conrady") and "pinhole". A failure leaves the record partly filled.
void loadBaseCalibration(const std::string &path, calib::Calibration &calibration);

// [R^T, -R^T t; 0 0 0 1] of the upper 3x4 block [R, t].
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &transform);

} // namespace tervalo::calibration

#endif
