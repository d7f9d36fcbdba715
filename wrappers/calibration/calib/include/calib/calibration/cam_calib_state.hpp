#ifndef TERVALO_CALIB_CALIBRATION_CAM_CALIB_STATE_HPP
#define TERVALO_CALIB_CALIBRATION_CAM_CALIB_STATE_HPP

// calib::CamCalibState, the camera phase of a calibration run: detects (or
// loads) the target corners, guesses every camera's intrinsics, computes the
// initial target pose of every image, chains the cameras by their shared
// views, then drives calib::PosesOptimization one iteration per optimize()
// call, refreshing `pattern_projections` (every target corner reprojected
// with the current estimate) after each. The run creates one state and calls,
// in order: setDataset, detectCorners, initCamIntrinsics, initCamPoses,
// initCamExtrinsics, initOptimization, then optimize until it returns true.
// The camera-IMU phase extends it. Everything runs on the run's thread (only
// the corner detection it starts is parallel, and it ends before
// detectCorners returns). Failures throw std::runtime_error "Tervalo ..."
// (printed as "Tervalo ERROR: ..."); progress goes to standard output.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration/corner_detection.hpp"
#include "calib/calibration/initial_poses.hpp"
#include "calib/optimization/poses_optimize.hpp"
#include "tervalo/calibration/args.hpp"

namespace calib {

// Every target corner projected into one image; both lists are empty when
// the frame has no pose. Pixels with a false flag are not meaningful.
struct ProjectedPoints {
    std::vector<Eigen::Vector2d> points;
    std::vector<bool> valid;
};
using ProjectionMap = std::map<FrameCameraKey, ProjectedPoints>;

struct CameraOptimizeOptions {
    bool opt_intrinsics = true;
    bool opt_extrinsic_translation = true;
    double huber_thresh = 4.0;
    double stop_thresh = 1e-8;
};

class CamCalibState {
public:
    // Reads verbose, min_pose_inliers, cache_folder (the result folder, made
    // to end with "/"), pattern_definition and cam_model.
    explicit CamCalibState(const tervalo::calibration::Args &args);

    void setDataset(std::shared_ptr<VioDataset> dataset);
    // The number of detected corners; 0 makes the run abort.
    std::size_t detectCorners();
    void initCamIntrinsics();
    void initCamPoses(const std::shared_ptr<Calibration> &calib);
    void initCamExtrinsics();
    void initOptimization();
    // One optimiser iteration with its progress line or block; true when converged.
    bool optimize(const CameraOptimizeOptions &options, bool verbose, const char *prefix);
    // Refills pattern_projections from the camera-phase estimate.
    void computeProjections();

    bool verbose = false;
    int min_pose_inliers = 5;
    std::size_t min_pose_corners = 9;
    std::shared_ptr<VioDataset> dataset;
    std::string result_folder;
    std::shared_ptr<CalibrationPattern> pattern;
    std::string cam_model;
    CornerMap detected_corners;
    CornerMap rejected_corners;
    ProjectionMap pattern_projections;
    InitialPoseMap initial_poses;
    std::shared_ptr<PosesOptimization> poses_opt;

protected:
    // Drops the initial poses whose translation is 0.001 or shorter (no estimate).
    void removeInvalidPoses();
};

} // namespace calib

#endif
