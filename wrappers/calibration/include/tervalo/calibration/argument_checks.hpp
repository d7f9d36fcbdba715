#ifndef TERVALO_CALIBRATION_ARGUMENT_CHECKS_HPP
#define TERVALO_CALIBRATION_ARGUMENT_CHECKS_HPP

// The checks that complete a calibration run's arguments before any data is
// touched (validateArgs) and, once the dataset is loaded, choose its target
// (resolvePattern). Both change the caller's Args in place; an error leaves
// the changes made before it. Errors follow the tool's convention (printed
// "Tervalo ERROR: ...", thrown as std::runtime_error "Tervalo ...");
// file-system errors pass through. Run on the calibration run's thread.

#include <string>

#include "tervalo/calibration/args.hpp"

namespace tervalo::calibration {

// False (after "No such folder: <path>" on standard error) when the dataset
// path does not exist. Otherwise fills in the default base calibration when
// one is asked for, turns on visual_only for a video file, and makes the cache
// folder end with "/" and exist.
bool validateArgs(Args &args);

// Decides the target and its size from tag_size, calib_pattern_path and
// pattern_type and leaves its definition JSON in pattern_definition. A
// single camera without IMU data (or already visual-only) may go without a
// tag size: it is calibrated camera-only with 0.05 m.
void resolvePattern(Args &args, bool singleCamera, bool hasImu);

// The definition JSON of "<kind>-<columns>x<rows>" (kind aprilgrid,
// circlegrid or checkerboard; columns and rows positive integers) with the
// given tag size; empty when the pattern type is not recognised.
std::string patternDefinitionJson(const std::string &patternType, float tagSize);

} // namespace tervalo::calibration

#endif
