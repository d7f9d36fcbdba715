/*
 * Refines camera poses, extrinsics and intrinsics together by damped least squares on detected
 * corners. All parameters share one flat increment vector: computeOffsets lays it out,
 * linkCommonData hands the linearizer raw pointers to that layout and to the calibration, and
 * optimizeStep builds the normal equations once, then tries increments until one is accepted or
 * the tries run out. The poses and cameras must therefore be in place before computeOffsets, and
 * linkCommonData has to follow any replacement of calib.
 */
#include "calib/optimization/poses_optimize.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "calib/camera/camera_names.hpp"
#include "calib/optimization/normal_equation_solve.hpp"
#include "calib/optimization/poses_linearize.hpp"

namespace calib {
namespace {

// T * U(d): rotation Exp(d.tail<3>()), translation d.head<3>() as it comes.
lie::SE3 incremented(const lie::SE3 &T, const Eigen::Matrix<double, 6, 1> &d) {
    return T * lie::SE3(lie::SO3::exp(d.tail<3>()), d.head<3>());
}

} // namespace

// Allocates a new Calibration, so the raw pointer stored by linkCommonData has to be refreshed
// afterwards. The order of cam_types fixes the cam_id of each camera.
void PosesOptimization::resetCalib(std::size_t num_cams, const std::vector<std::string> &cam_types) {
    CALIB_ASSERT(cam_types.size() == num_cams);
    calib = std::make_shared<Calibration>();
    for (const std::string &type : cam_types) calib->intrinsics.push_back(parseCameraType(type));
    calib->T_i_c.assign(num_cams, lie::SE3());
}

// Poses take 6 entries each in ascending time, then extrinsics 6 each, then each camera's own
// parameter count. Two poses and two cameras of 4 parameters give poses at 0 and 6, extrinsics at
// 12 and 18, intrinsics at 24 and 28, and opt_size 32. Both camera vectors end with one extra
// entry marking the end of their section.
void PosesOptimization::computeOffsets() {
    offset_poses.clear();
    offset_T_i_c.clear();
    offset_cam_intrinsics.clear();
    std::vector<std::int64_t> times;
    times.reserve(frame_poses.size());
    for (const auto &entry : frame_poses) times.push_back(entry.first);
    std::sort(times.begin(), times.end());
    std::size_t a = 0;
    for (const std::int64_t t : times) {
        offset_poses[t] = a;
        a += 6;
    }
    offset_T_i_c.push_back(a);
    for (std::size_t i = 0; i < calib->T_i_c.size(); ++i) offset_T_i_c.push_back(offset_T_i_c.back() + 6);
    offset_cam_intrinsics.push_back(offset_T_i_c.back());
    for (const CameraVariant &camera : calib->intrinsics) {
        offset_cam_intrinsics.push_back(offset_cam_intrinsics.back() +
                                        std::size_t(camera.parameterCount()));
    }
    opt_size = offset_cam_intrinsics.back();
}

void PosesOptimization::linkCommonData() {
    common_data.calibration = calib.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.offset_T_i_c = &offset_T_i_c;
    common_data.offset_cam_intrinsics = &offset_cam_intrinsics;
    common_data.offset_poses = &offset_poses;
}

bool PosesOptimization::optimizeStep(bool opt_intrinsics, bool opt_extrinsic_translation,
                                     double huber_thresh, double stop_thresh, double &error,
                                     int &num_points, double &reprojection_error, bool print) {
    error = 0.0;
    num_points = 0;
    common_data.opt_intrinsics = opt_intrinsics;
    common_data.opt_extrinsic_translation = opt_extrinsic_translation;
    common_data.huber_thresh = huber_thresh;

    LinearizePosesOpt lopt(opt_size, &frame_poses, common_data);
    lopt.accumulate_frames(frame_corners);
    // Kept apart from error, which an accepted step overwrites; every try is measured against this
    // value.
    const double error_lin = lopt.error;
    error = lopt.error;
    num_points = lopt.num_points;
    reprojection_error = lopt.reprojection_error;
    if (print) {
        std::cout << "[LINEARIZE] Error: " << error_lin << " num points " << lopt.num_points
                  << std::endl;
    }

    // The diagonal is read from the assembled matrix, so the matrix has to be built first. A
    // rejected try changes only the damping, which is why this system serves all tries.
    lopt.accum.buildSparseMatrix();
    const Eigen::VectorXd Hdiag = lopt.accum.hessianDiagonal();
    const Eigen::VectorXd &b = lopt.accum.getB();

    bool converged = false;
    bool step = false;
    for (int tries = 0; tries < 10 && !step && !converged; ++tries) {
        const FramePoseMap poses_backup = frame_poses;
        const Calibration calib_backup = *calib;

        const Eigen::VectorXd D = (lambda * Hdiag).cwiseMax(min_lambda);
        Eigen::VectorXd x;
        const bool solved = solveDamped(lopt.accum, x, D);
        const Eigen::VectorXd inc = -x;
        const double max_inc = inc.size() > 0 ? inc.cwiseAbs().maxCoeff() : 0.0;

        // A pose added after computeOffsets has no entry in offset_poses, so the layout must be
        // recomputed whenever the set of poses changes.
        for (auto &[t, T] : frame_poses) {
            T = incremented(T, inc.segment<6>(Eigen::Index(offset_poses.at(t))));
        }
        for (std::size_t i = 0; i < calib->T_i_c.size(); ++i) {
            calib->T_i_c[i] =
                incremented(calib->T_i_c[i], inc.segment<6>(Eigen::Index(offset_T_i_c.at(i))));
        }
        for (std::size_t i = 0; i < calib->intrinsics.size(); ++i) {
            CameraVariant &camera = calib->intrinsics[i];
            camera.addIncrement(inc.segment(Eigen::Index(offset_cam_intrinsics.at(i)),
                                            camera.parameterCount()));
        }

        // common_data points at the live calibration and frame_poses has already been moved, so
        // this measures the error of the trial state.
        ComputeErrorPosesOpt eopt(opt_size, &frame_poses, common_data);
        for (const FrameCorners &frame : frame_corners) {
            computeFrameError(eopt, frame, calib->intrinsics.at(std::size_t(frame.cam_id)));
        }

        const double predicted =
            opt_size == 0 ? 0.0 : 0.5 * inc.dot(lambda * inc - b);
        const double step_quality = (error_lin - eopt.error) / predicted;
        // A failed solve or a non-finite step or error is never accepted.
        const bool finite = solved && std::isfinite(max_inc) && std::isfinite(eopt.error);
        const bool rejected = !finite || step_quality < 0.0;
        if (print) {
            std::cout << (rejected ? "\t[REJECTED] lambda:" : "\t[ACCEPTED] lambda:") << lambda
                      << " step_quality: " << step_quality << " max_inc: " << max_inc
                      << " Error: " << eopt.error << " num points " << eopt.num_points
                      << std::endl;
        }
        // From lambda_vee = 2, three rejections in a row multiply lambda by 2, 4 and 8, 64 in all,
        // unless max_lambda caps it.
        if (rejected) {
            lambda = std::min(lambda * lambda_vee, max_lambda);
            lambda_vee *= 2.0;
            // The calibration is restored by assigning into the existing object, which keeps
            // common_data.calibration valid.
            frame_poses = poses_backup;
            *calib = calib_backup;
            rejected_steps += 1;
            if (rejected_steps >= 10) converged = true;
        } else {
            // The better the prediction held, the more the damping drops: quality 1 gives a factor
            // of 1/3, 0.5 gives 1 and 0 gives 2. A zero step has quality 0/0, and the resulting
            // NaN is treated like a good step.
            const double cube = std::pow(2.0 * step_quality - 1.0, 3.0);
            const double factor = std::isnan(cube) ? 1.0 / 3.0 : std::max(1.0 - cube, 1.0 / 3.0);
            lambda = std::max(lambda * factor, min_lambda);
            lambda_vee = 2.0;
            error = eopt.error;
            num_points = eopt.num_points;
            reprojection_error = eopt.reprojection_error;
            const double mean = reprojection_error / double(num_points);
            converged = stop_thresh > std::abs(mean - prev_mean_reprojection_error);
            prev_mean_reprojection_error = mean;
            rejected_steps = 0;
            step = true;
        }
    }
    if (print && converged) std::cout << "[CONVERGED]" << std::endl;
    return converged;
}

} // namespace calib
