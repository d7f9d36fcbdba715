#ifndef TERVALO_CALIB_CAMERA_CAMERA_NAMES_HPP
#define TERVALO_CALIB_CAMERA_CAMERA_NAMES_HPP

// The camera model names a calibration run accepts (exact, case-sensitive):
// the short names "eucm", "ds", "kb4", "kb18", "ucm", "pinhole",
// "pinhole-radtan8" and their aliases. Aliases that name fewer distortion
// values ("kb2", "kb3", "pinhole-radtan4", "pinhole-radtan6", ...) select the
// full model and optimise only its first 4 + d parameters. Stateless; any
// thread. Failures throw std::runtime_error "Tervalo ..." (also printed as
// "Tervalo ERROR: ...").

#include <cstddef>
#include <string>
#include <vector>

#include "calib/camera/camera_variant.hpp"

namespace calib {

// The named model with all parameters 0; fails with "invalid camera type %s".
CameraVariant parseCameraType(std::string name);

// One name per camera from the comma-separated `cam_model`, as written. One
// name serves all cameras; otherwise the count must match ("Number of cameras
// %zu does not match number of camera types %zu."). With num_cams 0 the list
// is returned as read.
std::vector<std::string> parseCameraTypes(const std::string &cam_model, std::size_t num_cams);

} // namespace calib

#endif
