#ifndef TERVALO_API_GNSS_VIO_OUTPUT_IMPL_HPP
#define TERVALO_API_GNSS_VIO_OUTPUT_IMPL_HPP

// Making and filling the session's tervalo::GnssVioOutput objects. The
// session's pool "GNSS VIO output store" owns them; the output conversion
// fills one while nobody else holds it, after that it is read-only.

#include <memory>

#include <Eigen/Core>

#include "api/output.hpp"
#include "tervalo/gnss_vio_output.hpp"
#include "util/gnss_converter.hpp"

namespace api {

// A zero-filled object that has not been filled from an output yet.
std::unique_ptr<tervalo::GnssVioOutput> createGnssVioOutput();

// Fills `output` (made by createGnssVioOutput) from the finished public fields
// of `vioOutput`, whose position is in the converter's ENU frame. The cameras
// and camera-to-output matrices are copied, so the object stays valid when the
// VIO output's pool reuses that object. `coreOrientation` is the odometry's
// world-to-IMU quaternion (w, x, y, z); `forward` the device's forward axis in
// IMU coordinates (all zero: none configured).
void fillGnssVioOutput(tervalo::GnssVioOutput &output, const InternalAPI::Output &vioOutput,
                       const util::GnssConverter &converter, int status,
                       const Eigen::Vector4d &coreOrientation, const Eigen::Vector3d &forward);

// "VIO", "GNSS", "VPS"; "invalid GnssVioOutputStatus status" error otherwise.
const char *gnssVioOutputStatusName(tervalo::GnssVioOutputStatus status);

} // namespace api

#endif
