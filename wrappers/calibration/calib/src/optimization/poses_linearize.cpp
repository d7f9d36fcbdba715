/*
 * Builds the normal equations for poses, extrinsics and intrinsics from detected corners, or sums
 * only the errors. Each record belongs to one timestamp and one camera: its world-to-camera
 * transform is formed once, its corners add to small dense blocks, and those are then mapped to
 * the global variables and added to the sparse accumulator. std::visit picks the camera type, so
 * block sizes are fixed at compile time. Both contexts add to running totals that are not cleared
 * here between calls.
 */
#include "calib/optimization/poses_linearize.hpp"

#include <variant>

namespace calib {
namespace {

// T_c_w of a record: inverse(T_w_i * T_i_c).
Eigen::Matrix4d cameraFromWorld(const FramePoseMap &poses, const Calibration &calibration,
                                const FrameCorners &frame) {
    const lie::SE3 &T_w_i = poses.at(frame.timestamp_ns);
    return (T_w_i * calibration.T_i_c.at(std::size_t(frame.cam_id))).inverse().matrix();
}

template <typename Cam>
void accumulateReprojection(LinearizePosesOpt &context, const FrameCorners &frame,
                            const Cam &cam) {
    constexpr int N = Cam::PARAMETER_COUNT;
    const LinearizeBase::CalibCommonData &common = context.common_data;
    const Calibration &calibration = *common.calibration;
    LinearizeBase::PoseCalibH<N> cph;
    const Eigen::Matrix4d T_c_w = cameraFromWorld(*context.frame_poses, calibration, frame);

    double e = 0.0, r = 0.0;
    int n = 0;
    for (std::size_t j = 0; j < frame.corners.size(); ++j) {
        context.linearize_point(frame.corners[j], frame.corner_ids[j], T_c_w, cam, &cph, e, n, r);
    }
    context.error += e;
    context.reprojection_error += r;
    context.num_points += n;

    const std::size_t c = std::size_t(frame.cam_id);
    // The per-point blocks describe a change in the camera frame. A, the adjoint of the inverse
    // T_i_c, carries a change of the body pose over to that frame, so each body-pose row or column
    // gets a factor A.
    const Eigen::Matrix<double, 6, 6> A = calibration.T_i_c.at(c).inverse().adjoint();
    const int p = int(common.offset_poses->at(frame.timestamp_ns));
    const int e0 = int(common.offset_T_i_c->at(c));
    const int i0 = int(common.offset_cam_intrinsics->at(c));

    SparseHashAccumulator &accum = context.accum;
    accum.addHessianBlock<6, 6>(p, p, A.transpose() * cph.pose_hessian * A);
    // The variables move T_w_i and T_i_c, while the points go through the inverse of their
    // product, so these Jacobians carry a minus sign. It cancels between pose and extrinsic blocks
    // but stays in their gradients and in the couplings with the intrinsics.
    accum.addGradientSegment<6>(p, -A.transpose() * cph.pose_gradient);
    // Camera 0 gets no extrinsic blocks of its own and serves as the reference: shifting all
    // extrinsics and all poses together would leave the errors unchanged.
    if (c > 0) {
        if (common.opt_extrinsic_translation) {
            accum.addHessianBlock<6, 6>(e0, p, cph.pose_hessian * A);
            accum.addHessianBlock<6, 6>(e0, e0, cph.pose_hessian);
            accum.addGradientSegment<6>(e0, -cph.pose_gradient);
        } else {
            const Eigen::Matrix<double, 6, 6> coupling = cph.pose_hessian * A;
            // With translation held, just the last three of the six entries are filled, hence the
            // offset 3 in rows and columns.
            accum.addHessianBlock<3, 3>(e0 + 3, p + 3, coupling.bottomRightCorner<3, 3>());
            accum.addHessianBlock<3, 3>(e0 + 3, e0 + 3, cph.pose_hessian.template bottomRightCorner<3, 3>());
            accum.addGradientSegment<3>(e0 + 3, -cph.pose_gradient.template tail<3>());
        }
    }

    if (common.opt_intrinsics) {
        Eigen::Matrix<double, N, N> Hi = cph.intrinsics_hessian;
        Eigen::Matrix<double, N, 6> Hip = cph.intrinsics_pose_hessian;
        Eigen::Matrix<double, N, 1> bi = cph.intrinsics_gradient;
        // Only the leading k intrinsics are optimised: the others get no
        // gradient and no coupling, so their increment is 0.
        const int k = calibration.intrinsics.at(c).optimized_param_count;
        // With N = 8 and k = 4 the last four rows and columns are zeroed; a k outside 1..N - 1
        // leaves all of them free. Zeroed rows have a zero diagonal, so the damping has to supply
        // their pivot in solveDamped.
        if (k >= 1 && k <= N - 1) {
            const int fixed = N - k;
            Hi.rightCols(fixed).setZero();
            Hi.bottomRows(fixed).setZero();
            Hip.bottomRows(fixed).setZero();
            bi.tail(fixed).setZero();
        }
        accum.addHessianBlock<N, 6>(i0, p, -Hip * A);
        if (c > 0) accum.addHessianBlock<N, 6>(i0, e0, -Hip);
        accum.addHessianBlock<N, N>(i0, i0, Hi);
        accum.addGradientSegment<N>(i0, bi);
    }
}

} // namespace

// Keeps the frame_poses pointer, not a copy, so the map must outlive this object.
LinearizePosesOpt::LinearizePosesOpt(std::size_t opt_size, const FramePoseMap *frame_poses,
                                     const CalibCommonData &common_data)
    : opt_size(opt_size), frame_poses(frame_poses) {
    this->common_data = common_data;
    accum.reset(int(opt_size));
}

void LinearizePosesOpt::accumulate_frames(const std::vector<FrameCorners> &frame_corners) {
    for (const FrameCorners &frame : frame_corners) {
        const CameraVariant &camera = common_data.calibration->intrinsics[std::size_t(frame.cam_id)];
        std::visit([&](const auto &cam) { accumulateReprojection(*this, frame, cam); },
                   camera.model);
    }
}

ComputeErrorPosesOpt::ComputeErrorPosesOpt(std::size_t opt_size, const FramePoseMap *frame_poses,
                                           const CalibCommonData &common_data)
    : opt_size(opt_size), frame_poses(frame_poses) {
    this->common_data = common_data;
}

// Repeats the corner loop of accumulateReprojection with nullptr in place of the Hessian blocks,
// and adds just the error sums and the point count to the context.
void computeFrameError(ComputeErrorPosesOpt &context, const FrameCorners &frame,
                       const CameraVariant &camera) {
    const Eigen::Matrix4d T_c_w =
        cameraFromWorld(*context.frame_poses, *context.common_data.calibration, frame);
    std::visit(
        [&](const auto &cam) {
            using Cam = std::decay_t<decltype(cam)>;
            double e = 0.0, r = 0.0;
            int n = 0;
            for (std::size_t j = 0; j < frame.corners.size(); ++j) {
                context.linearize_point<Cam>(frame.corners[j], frame.corner_ids[j], T_c_w, cam,
                                             nullptr, e, n, r);
            }
            context.error += e;
            context.reprojection_error += r;
            context.num_points += n;
        },
        camera.model);
}

} // namespace calib
