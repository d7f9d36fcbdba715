#ifndef TERVALO_CALIB_OPTIMIZATION_SPLINE_LINEARIZE_HPP
#define TERVALO_CALIB_OPTIMIZATION_SPLINE_LINEARIZE_HPP

// The residuals of the camera-IMU calibration over its trajectory spline, in
// two twins built on the stack of one Levenberg-Marquardt iteration:
// - calib::LinearizeSplineOpt adds weighted residuals, Gauss-Newton blocks
//   and gradients to its accumulator (`accum`) and sums the errors;
// - calib::ComputeErrorSplineOpt only sums the errors, to price a step.
// Both compute the same residual values from the same samples (they share
// this code). Residuals: target-corner reprojections of one camera frame,
// accelerometer and gyroscope samples, IMU poses and motion-capture poses.
// They read, and never change, the calibration, spline and data that
// `common_data` and `spline` point to. One thread.

#include <cstddef>

#include "calib/optimization/linearize.hpp"
#include "calib/optimization/sparse_hash_accumulator.hpp"
#include "calib/optimization/spline_records.hpp"
#include "calib/spline/se3_spline.hpp"

namespace calib {

class CameraVariant;

class SplineResiduals : public LinearizeBase {
public:
    // Reprojections of one frame's corners at its time plus the camera time
    // offset; a frame outside [minTimeNs, maxTimeNs) adds nothing. The camera
    // is camera `frame.cam_id` of the calibration.
    void accumulate_reprojection(const FrameCorners &frame, const CameraVariant &camera);
    void accumulate_accel(const AccelDeque &measurements);
    void accumulate_gyro(const GyroDeque &measurements);
    void accumulate_poses(const PoseDeque &measurements);
    void accumulate_mocap(const MocapDeque &measurements);

    // Weighted squared residuals (robust for corners).
    double error = 0.0;
    // Sum of the plain reprojection error norms.
    double reprojection_error = 0.0;
    // Corner observations counted.
    int num_points = 0;
    std::size_t opt_size;
    const Se3Spline *spline;

protected:
    // A null spline fails the consistency check. `accum` null: errors only.
    SplineResiduals(std::size_t opt_size, const Se3Spline *spline,
                    const CalibCommonData &common_data, SparseHashAccumulator *accum);
    SplineResiduals(const SplineResiduals &) = delete;
    SplineResiduals &operator=(const SplineResiduals &) = delete;

private:
    template <typename Camera>
    void reprojection(const FrameCorners &frame, const Camera &camera);

    SparseHashAccumulator *sink_;
};

class LinearizeSplineOpt : public SplineResiduals {
public:
    LinearizeSplineOpt(std::size_t opt_size, const Se3Spline *spline,
                       const CalibCommonData &common_data);

    SparseHashAccumulator accum;
};

class ComputeErrorSplineOpt : public SplineResiduals {
public:
    ComputeErrorSplineOpt(std::size_t opt_size, const Se3Spline *spline,
                          const CalibCommonData &common_data);
};

} // namespace calib

#endif
