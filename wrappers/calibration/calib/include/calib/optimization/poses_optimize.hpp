#ifndef TERVALO_CALIB_OPTIMIZATION_POSES_OPTIMIZE_HPP
#define TERVALO_CALIB_OPTIMIZATION_POSES_OPTIMIZE_HPP

// calib::PosesOptimization, the camera phase's Levenberg-Marquardt optimiser:
// the rig pose T_w_i (target frame) of every frame, every camera's T_i_c
// (camera 0's stays fixed) and intrinsics, from the detected corners. Owned
// by the calibration state through std::shared_ptr; the calibration it
// estimates is shared with the state, so an accepted step shows there at once.
// One thread; not safe for concurrent use.
//
// Parameter layout (computeOffsets): frame poses in ascending frame time, 6
// entries each (translation, rotation); then 6 per camera for the
// extrinsics; then every camera's intrinsics in its model's order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "calib/optimization/linearize.hpp"

namespace calib {

class PosesOptimization {
public:
    // Drops the calibration and starts a new one: one camera per name (see
    // parseCameraType), identity T_i_c, no image sizes.
    void resetCalib(std::size_t num_cams, const std::vector<std::string> &cam_types);

    // Rebuilds the layout from frame_poses and the calibration.
    void computeOffsets();
    // Points common_data at the calibration, the target corners and the layout.
    void linkCommonData();

    // One iteration: one linearisation, then up to 10 damping tries until one
    // lowers the robust error. A try whose solve fails or whose increment or
    // error is not finite is rejected. The outputs get the error sums of the
    // accepted state (the linearisation's when none is accepted). Returns
    // true when converged: the mean reprojection error changed by less than
    // `stop_thresh`, or 10 tries in a row were rejected.
    bool optimizeStep(bool opt_intrinsics, bool opt_extrinsic_translation, double huber_thresh,
                      double stop_thresh, double &error, int &num_points,
                      double &reprojection_error, bool print);

    std::shared_ptr<Calibration> calib = std::make_shared<Calibration>();
    LinearizeBase::CalibCommonData common_data;
    double lambda = 1e-6;
    double min_lambda = 1e-12;
    double max_lambda = 100.0;
    double lambda_vee = 2.0;
    double prev_mean_reprojection_error = 0.0;
    std::uint64_t rejected_steps = 0;
    std::size_t opt_size = 0;
    FrameOffsetMap offset_poses;
    std::vector<std::size_t> offset_cam_intrinsics;
    std::vector<std::size_t> offset_T_i_c;
    FramePoseMap frame_poses;
    std::vector<FrameCorners> frame_corners;
    std::vector<Eigen::Vector4d> calib_corner_pos_3d;
};

} // namespace calib

#endif
