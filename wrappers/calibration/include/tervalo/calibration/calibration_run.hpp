#ifndef TERVALO_CALIBRATION_CALIBRATION_RUN_HPP
#define TERVALO_CALIBRATION_CALIBRATION_RUN_HPP

// The calibration run behind tervalo.calibration.run: checks the arguments,
// loads the dataset, calibrates the cameras, then (unless visual-only) the
// camera-IMU rig, writes calibration.json and the report, and returns
// {"calibration": ..., "report": ...} as compact JSON text. Runs on the
// caller's thread (corner detection uses its own workers internally).

#include <string>

#include "tervalo/calibration/args.hpp"

namespace tervalo::calibration {

// printf-style formatting into a string.
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The result text, or "" after an orderly stop (a dataset path that does not
// exist, no corners detected). Other failures throw. `args` is completed in
// place (visual_only, tag_size, cache_folder, pattern_definition, ...).
std::string runCalibration(Args &args);

} // namespace tervalo::calibration

#endif
