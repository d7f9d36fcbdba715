#ifndef TERVALO_CALIB_CALIBRATION_INITIAL_INTRINSICS_HPP
#define TERVALO_CALIB_CALIBRATION_INITIAL_INTRINSICS_HPP

// First guesses of a camera's pinhole intrinsics (fx, fy, cx, cy) from
// detected target corners, with the principal point at the image centre
// (width / 2 - 0.5, height / 2 - 0.5):
// - initIntrinsicsForCamera fits, on one detection, the image curve of each
//   straight target line under a unified camera and keeps the focal length
//   whose camera reprojects the whole detection best (needs a lens whose
//   lines bend);
// - solveInitialIntrinsics estimates fx and fy in closed form from the
//   target-to-image homographies of many detections.
// Stateless functions on the calibration run's thread; failure is a false
// result, except that a custom target (which has no lines) throws.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration/calibration_pattern.hpp"

namespace calib {

// Writes the output only on success.
bool initIntrinsicsForCamera(const std::vector<Eigen::Vector2d> &corners,
                             const std::vector<int> &cornerIds, const CalibrationPattern &pattern,
                             int width, int height, Eigen::Vector4d &intrinsics,
                             std::size_t minCount);

// True when all four values are finite (the output is written whenever the
// homographies could be computed).
bool solveInitialIntrinsics(const std::vector<const CornerDetection *> &detections,
                            const CalibrationPattern &pattern, int width, int height,
                            Eigen::Vector4d &intrinsics);

} // namespace calib

#endif
