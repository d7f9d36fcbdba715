#ifndef TERVALO_SLAM_OPTIMIZATION_OPTIMIZED_CALIBRATION_VALIDATOR_HPP
#define TERVALO_SLAM_OPTIMIZATION_OPTIMIZED_CALIBRATION_VALIDATOR_HPP

// slam::OptimizedCalibrationValidator: turns the camera extrinsics that SLAM
// optimises online into a calibration file. During the session `collect`
// keeps snapshots of the map (after successful bundle adjustments, spaced in
// time, with enough motion and stereo observations) in a ring; at the end
// `validate` scores them by how well their camera rotations agree, combines
// the best ones (best snapshot, weighted average, or a joint bundle
// adjustment) and writes the calibration-result JSON: the session's
// calibration with new "imuToCamera" transforms and a "calibrationResult"
// summary, or a failure document.
//
// Owned by the SLAM base, which creates it only when calibrationOutputPath
// is set; `collect` runs on the SLAM thread, `validate` on the thread that
// destroys the owner. No locks. The parameters must outlive the validator.

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;

class OptimizedCalibrationValidator {
public:
    // A snapshot capacity (calibrationMaxSamples) of 0 throws std::invalid_argument.
    static std::unique_ptr<OptimizedCalibrationValidator> create(const odometry::Parameters &parameters);

    virtual ~OptimizedCalibrationValidator() = default;
    // Takes a snapshot of the map when every test passes.
    virtual void collect(Map &map) = 0;
    // Writes the result file; true only when a success document was written.
    virtual bool validate() = 0;
};

} // namespace slam

#endif
