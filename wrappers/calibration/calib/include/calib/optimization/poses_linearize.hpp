#ifndef TERVALO_CALIB_OPTIMIZATION_POSES_LINEARIZE_HPP
#define TERVALO_CALIB_OPTIMIZATION_POSES_LINEARIZE_HPP

// The camera phase's two contexts over one state of calib::PosesOptimization:
// calib::LinearizePosesOpt builds the sparse normal equations over all frame
// poses, camera extrinsics and intrinsics (with the three cost sums), and
// calib::ComputeErrorPosesOpt only the cost sums, to price a damping try.
// Both read the frame poses through a pointer and copy the optimiser's
// CalibCommonData; they are built on the optimiser's stack for one iteration,
// on its thread.
//
// Parameter layout (see PosesOptimization): poses (6 each), then one 6-entry
// extrinsic block per camera, then every camera's intrinsics. A pose
// increment d is applied as T_w_i * U(d), an extrinsic one as T_i_c * U(d);
// camera 0's extrinsic block never receives a term, so it stays fixed.

#include <cstddef>
#include <vector>

#include "calib/optimization/linearize.hpp"
#include "calib/optimization/sparse_hash_accumulator.hpp"

namespace calib {

class LinearizePosesOpt : public LinearizeBase {
public:
    LinearizePosesOpt(std::size_t opt_size, const FramePoseMap *frame_poses,
                      const CalibCommonData &common_data);

    // Every record through the model of its camera. A frame time without a
    // pose, or a camera index without a block, throws std::out_of_range.
    void accumulate_frames(const std::vector<FrameCorners> &frame_corners);

    SparseHashAccumulator accum;
    double error = 0.0;
    double reprojection_error = 0.0;
    int num_points = 0;
    std::size_t opt_size = 0;
    const FramePoseMap *frame_poses = nullptr;
};

class ComputeErrorPosesOpt : public LinearizeBase {
public:
    ComputeErrorPosesOpt(std::size_t opt_size, const FramePoseMap *frame_poses,
                         const CalibCommonData &common_data);

    double error = 0.0;
    double reprojection_error = 0.0;
    int num_points = 0;
    std::size_t opt_size = 0;
    const FramePoseMap *frame_poses = nullptr;
};

// Adds one record's cost sums to the context, through the camera's model.
void computeFrameError(ComputeErrorPosesOpt &context, const FrameCorners &frame,
                       const CameraVariant &camera);

} // namespace calib

#endif
