/*
 * Turns camera, accelerometer, gyroscope, pose and motion-capture samples into squared errors
 * against a spline trajectory and, when a sink is present, into Hessian blocks and gradient
 * segments. The accumulate methods of SplineResiduals hold the arithmetic once; LinearizeSplineOpt
 * supplies an accumulator as sink, while ComputeErrorSplineOpt passes null and gets just the sums.
 * Both therefore score a state by the same formulas, which lets a caller compare the error before
 * and after a step. Knots take 6 entries each from index 0, position first and rotation after, and
 * the other parameters sit at the offsets in common_data.
 */
#include "calib/optimization/spline_linearize.hpp"

#include <iostream>
#include <variant>

#include "calib/calibration.hpp"
#include "calib/lie/so3_jacobians.hpp"
#include "calib/utils/assertion.hpp"

namespace calib {

namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// A macro, so that the reported function, file and line are those of the check that failed.
#define CALIB_FAIL(text) ::calib::abortOnFailedAssertion(text, __PRETTY_FUNCTION__, __FILE__, __LINE__)

// Rows and columns of the knot blocks must lie inside the increment vector.
void checkRowIndex(std::size_t start_i, std::size_t opt_size) {
    if (!(start_i < opt_size)) {
        CALIB_FAIL("start_i < opt_size");
    }
}

void checkColumnIndex(std::size_t start_j, std::size_t opt_size) {
    if (!(start_j < opt_size)) {
        CALIB_FAIL("start_j < opt_size");
    }
}

// T_c_i's adjoint, negated: maps a right increment of T_w_i to the left
// increment of T_c_w = (T_w_i T_i_c)^-1.
Matrix6d leftFromRight(const lie::SE3 &T_i_c) { return -T_i_c.inverse().adjoint(); }

} // namespace

// A null accum selects error-only evaluation; each accumulate method tests sink_ before it writes
// blocks.
SplineResiduals::SplineResiduals(std::size_t opt_size, const Se3Spline *spline,
                                 const CalibCommonData &common_data, SparseHashAccumulator *accum)
    : opt_size(opt_size), spline(spline), sink_(accum) {
    CALIB_ASSERT(spline);
    this->common_data = common_data;
}

// The base is constructed before the member accum, so it may only store the address here. The
// accumulator is first used in the body, once it exists.
LinearizeSplineOpt::LinearizeSplineOpt(std::size_t opt_size, const Se3Spline *spline,
                                       const CalibCommonData &common_data)
    : SplineResiduals(opt_size, spline, common_data, &accum) {
    accum.reset(int(opt_size));
}

ComputeErrorSplineOpt::ComputeErrorSplineOpt(std::size_t opt_size, const Se3Spline *spline,
                                             const CalibCommonData &common_data)
    : SplineResiduals(opt_size, spline, common_data, nullptr) {}

// The visit resolves the camera model once per frame, which makes the parameter count a
// compile-time size for the matrices in reprojection.
void SplineResiduals::accumulate_reprojection(const FrameCorners &frame,
                                              const CameraVariant &camera) {
    std::visit([&](const auto &model) { reprojection(frame, model); }, camera.model);
}

// Works in two stages: the corners of a frame are first summed into one small system over the
// camera pose and intrinsics, and that system is then carried to the knots, extrinsic and time
// offset by the chain rule. The costly products with the knot Jacobians are thus done once per
// frame and not once per corner.
template <typename Camera>
void SplineResiduals::reprojection(const FrameCorners &frame, const Camera &camera) {
    constexpr int N = Camera::PARAMETER_COUNT;
    const Calibration &calibration = *common_data.calibration;
    const std::int64_t t = frame.timestamp_ns + calibration.camera_time_offset_ns;
    // The camera time offset is itself optimized, so a frame near either end can move off the
    // spline between steps. Such a frame is skipped, not treated as an error; the end time itself
    // counts as outside.
    if (t < spline->minTimeNs() || t >= spline->maxTimeNs()) {
        return;
    }
    const lie::SE3 &T_i_c = calibration.T_i_c.at(std::size_t(frame.cam_id));
    Se3Spline::PoseJacobianStruct J;
    const lie::SE3 T_w_i = spline->poseAt(t, sink_ ? &J : nullptr);
    const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();

    double e = 0.0, r = 0.0;
    int n = 0;
    if (!sink_) {
        // corners and corner_ids run in parallel, so corner_ids needs at least as many entries as
        // corners.
        for (std::size_t i = 0; i < frame.corners.size(); ++i) {
            linearize_point(frame.corners[i], frame.corner_ids[i], T_c_w, camera,
                            static_cast<PoseCalibH<N> *>(nullptr), e, n, r);
        }
        error += e;
        reprojection_error += r;
        num_points += n;
        return;
    }

    PoseCalibH<N> cph;
    for (std::size_t i = 0; i < frame.corners.size(); ++i) {
        linearize_point(frame.corners[i], frame.corner_ids[i], T_c_w, camera, &cph, e, n, r);
    }
    error += e;
    reprojection_error += r;
    num_points += n;

    // Change of the body pose with time; it serves as the Jacobian column of the camera time
    // offset.
    const Vector6d J_t = spline->poseTimeDerivative(t);
    const Matrix6d &P = cph.pose_hessian;
    const Vector6d &g = cph.pose_gradient;
    const Eigen::Matrix<double, N, 6> &Q = cph.intrinsics_pose_hessian;
    const Matrix6d A = leftFromRight(T_i_c);
    // The pose Hessian re-expressed for a right increment of the body pose; the knot and
    // time-offset blocks below build on it.
    const Matrix6d H_w = A.transpose() * P * A;
    const int x = int(common_data.offset_T_i_c->at(std::size_t(frame.cam_id)));
    const int c = int(common_data.offset_cam_intrinsics->at(std::size_t(frame.cam_id)));
    const int tau = int(common_data.mocap_block_offset + CAM_TIME_OFFSET_INDEX);
    const bool intrinsics = common_data.opt_intrinsics;
    const bool timeOffset = common_data.opt_cam_time_offset;

    // Each pose depends on SPLINE_ORDER consecutive knots from start_idx on. With start_idx 7 and
    // j = 2 the block begins at 6 * 9 = 54. Running l only up to j writes each pair of knots once,
    // as the lower half of the symmetric matrix.
    for (int j = 0; j < SPLINE_ORDER; ++j) {
        const int kj = int(6 * (J.start_idx + j));
        const Matrix6d &Jj = J.knot_blocks[j];
        for (int l = 0; l <= j; ++l) {
            const int kl = int(6 * (J.start_idx + l));
            sink_->addHessianBlock(kj, kl, (Jj.transpose() * H_w * J.knot_blocks[l]).eval());
        }
        // A right increment of T_i_c changes T_c_w by the same increment on the left with its sign
        // flipped, so the Jacobian of the extrinsic is minus identity. That is the source of the
        // minus signs in the blocks and the gradient for x.
        sink_->addHessianBlock(x, kj, (-P * A * Jj).eval());
        if (intrinsics) {
            sink_->addHessianBlock(c, kj, (Q * A * Jj).eval());
        }
        if (timeOffset) {
            sink_->addHessianBlock(tau, kj, (J_t.transpose() * H_w * Jj).eval());
        }
        sink_->addGradientSegment(kj, (Jj.transpose() * A.transpose() * g).eval());
    }
    sink_->addHessianBlock(x, x, P);
    sink_->addGradientSegment(x, (-g).eval());
    // With intrinsics held fixed their blocks are left out entirely, but their entries in the
    // increment vector remain, so the offsets do not depend on the flag.
    if (intrinsics) {
        sink_->addHessianBlock(c, x, (-Q).eval());
        sink_->addHessianBlock(c, c, cph.intrinsics_hessian);
        sink_->addGradientSegment(c, cph.intrinsics_gradient);
    }
    // The time offset reaches the pixels through the body pose: its Jacobian is A * J_t, which is
    // combined here with the extrinsic, the intrinsics and itself.
    if (timeOffset) {
        sink_->addHessianBlock(tau, x, (-J_t.transpose() * A.transpose() * P).eval());
        if (intrinsics) {
            sink_->addHessianBlock(tau, c, (J_t.transpose() * A.transpose() * Q.transpose()).eval());
        }
        sink_->addHessianBlock(tau, tau, (J_t.transpose() * H_w * J_t).eval());
        sink_->addGradientSegment(tau, (J_t.transpose() * A.transpose() * g).eval());
    }
}

// Adds residual^T * W * residual for each sample and couples the knots with the accelerometer bias
// block and gravity. Samples must lie within the spline's time span, both ends included; one
// outside it aborts, unlike a camera frame, since these timestamps get no estimated offset.
void SplineResiduals::accumulate_accel(const AccelDeque &measurements) {
    const Calibration &calibration = *common_data.calibration;
    const Eigen::Vector3d &gravity = *common_data.gravity;
    const Eigen::DiagonalMatrix<double, 3> W(common_data.accel_weight);
    const int a = int(common_data.bias_block_offset);
    const int gravityIndex = a + int(ACCEL_BIAS_SIZE + GYRO_BIAS_SIZE);
    for (const AccelData &sample : measurements) {
        const std::int64_t t = sample.timestamp_ns;
        if (t < spline->minTimeNs()) {
            std::cerr << "t " << t << " spline.minTime() " << spline->minTimeNs() << std::endl;
            CALIB_FAIL("t >= spline->minTimeNs()");
        }
        if (t > spline->maxTimeNs()) {
            std::cerr << "t " << t << " spline.maxTime() " << spline->maxTimeNs() << std::endl;
            CALIB_FAIL("t <= spline->maxTimeNs()");
        }
        Se3Spline::AccelPosSO3JacobianStruct J;
        Eigen::Matrix<double, 3, 9> B;
        Eigen::Matrix3d G;
        const Eigen::Vector3d residual =
            spline->accelResidual(t, sample.data, calibration.accel_bias_block, gravity, &J,
                                  sink_ ? &B : nullptr, sink_ ? &G : nullptr);
        error += residual.dot(W * residual);
        // B and G are filled only when there is a sink, so error-only evaluation has to leave
        // before they are read.
        if (!sink_) {
            continue;
        }
        // Clearing the last six columns leaves the first three, the additive bias, free. The fixed
        // columns then receive zero gradient and no coupling, and the block keeps its size and
        // place.
        if (!common_data.opt_imu_scale) {
            B.rightCols<6>().setZero();
        }
        for (int j = 0; j < SPLINE_ORDER; ++j) {
            const std::size_t kj = 6 * (J.start_idx + j);
            checkRowIndex(kj, opt_size);
            // Row weighting is folded in once and reused for the bias, gravity and gradient
            // products of this knot.
            const Eigen::Matrix<double, 3, 6> WD = W * J.knot_blocks[j];
            for (int l = 0; l <= j; ++l) {
                const std::size_t kl = 6 * (J.start_idx + l);
                checkColumnIndex(kl, opt_size);
                sink_->addHessianBlock(int(kj), int(kl),
                                       (J.knot_blocks[j].transpose() * W * J.knot_blocks[l]).eval());
            }
            sink_->addHessianBlock(a, int(kj), (B.transpose() * WD).eval());
            if (common_data.opt_gravity) {
                sink_->addHessianBlock(gravityIndex, int(kj), (G.transpose() * WD).eval());
            }
            sink_->addGradientSegment(int(kj), (WD.transpose() * residual).eval());
        }
        sink_->addHessianBlock(a, a, (B.transpose() * W * B).eval());
        if (common_data.opt_gravity) {
            sink_->addHessianBlock(gravityIndex, a, (G.transpose() * W * B).eval());
            sink_->addHessianBlock(gravityIndex, gravityIndex, (G.transpose() * W * G).eval());
        }
        sink_->addGradientSegment(a, (B.transpose() * (W * residual)).eval());
        if (common_data.opt_gravity) {
            sink_->addGradientSegment(gravityIndex, (G.transpose() * (W * residual)).eval());
        }
    }
}

// Follows the pattern of accumulate_accel, but angular velocity depends on the rotation knots
// alone, so the knot blocks are 3 wide and gravity plays no part.
void SplineResiduals::accumulate_gyro(const GyroDeque &measurements) {
    const Calibration &calibration = *common_data.calibration;
    const Eigen::DiagonalMatrix<double, 3> W(common_data.gyro_weight);
    // The gyroscope parameters follow directly after those of the accelerometer.
    const int gyroIndex = int(common_data.bias_block_offset + ACCEL_BIAS_SIZE);
    for (const GyroData &sample : measurements) {
        const std::int64_t t_ns = sample.timestamp_ns;
        if (t_ns < spline->minTimeNs()) {
            CALIB_FAIL("t_ns >= spline->minTimeNs()");
        }
        if (t_ns > spline->maxTimeNs()) {
            CALIB_FAIL("t_ns <= spline->maxTimeNs()");
        }
        So3Spline::JacobianStruct J;
        Eigen::Matrix<double, 3, 12> B;
        const Eigen::Vector3d residual =
            spline->gyroResidual(t_ns, sample.data, calibration.gyro_bias_block,
                                 sink_ ? &J : nullptr, sink_ ? &B : nullptr);
        error += residual.dot(W * residual);
        if (!sink_) {
            continue;
        }
        // As for the accelerometer, the first three columns stay free and the other nine are held.
        if (!common_data.opt_imu_scale) {
            B.rightCols<9>().setZero();
        }
        for (int j = 0; j < SPLINE_ORDER; ++j) {
            // The + 3 skips the position half of the knot: knot 4 has its rotation at 27, not 24.
            const std::size_t kj = 6 * (J.start_idx + j) + 3;
            checkRowIndex(kj, opt_size);
            const Eigen::Matrix3d WJ = W * J.knot_blocks[j];
            for (int l = 0; l <= j; ++l) {
                const int kl = int(6 * (J.start_idx + l) + 3);
                sink_->addHessianBlock(int(kj), kl, (J.knot_blocks[j].transpose() * W * J.knot_blocks[l]).eval());
            }
            sink_->addHessianBlock(gyroIndex, int(kj), (B.transpose() * WJ).eval());
            sink_->addGradientSegment(int(kj), (WJ.transpose() * residual).eval());
        }
        sink_->addHessianBlock(gyroIndex, gyroIndex, (B.transpose() * W * B).eval());
        sink_->addGradientSegment(gyroIndex, (B.transpose() * (W * residual)).eval());
    }
}

// Compares the spline with measured poses, position and rotation separately. Position depends only
// on position knots and rotation only on rotation knots, so no block links the two halves. One
// weight serves both, which puts metres and radians on the same scale if positions are in metres.
void SplineResiduals::accumulate_poses(const PoseDeque &measurements) {
    const double w = common_data.pose_weight;
    for (const PoseData &sample : measurements) {
        const std::int64_t time_ns = sample.timestamp_ns;
        if (time_ns < spline->minTimeNs()) {
            std::cerr << "time " << time_ns << " spline.minTimeNs() " << spline->minTimeNs()
                      << std::endl;
            CALIB_FAIL("time_ns >= spline->minTimeNs()");
        }
        RdSpline::JacobianStruct J_pos;
        So3Spline::JacobianStruct J_rot;
        const Eigen::Vector3d positionResidual =
            spline->pos_spline_.evaluate<0>(time_ns, sink_ ? &J_pos : nullptr) -
            sample.data.translation();
        const Eigen::Vector3d rotationResidual =
            spline->rotationResidual(time_ns, sample.data.so3(), sink_ ? &J_rot : nullptr);
        error += w * (positionResidual.squaredNorm() + rotationResidual.squaredNorm());
        if (!sink_) {
            continue;
        }
        // One index kj addresses both halves of a knot below, which is valid only while the two
        // splines start at the same knot.
        if (J_pos.start_idx != J_rot.start_idx) {
            CALIB_FAIL("J_pos.start_idx == J_rot.start_idx");
        }
        for (int j = 0; j < SPLINE_ORDER; ++j) {
            const std::size_t kj = 6 * (J_pos.start_idx + j);
            checkRowIndex(kj, opt_size);
            // Position is linear in its knots, so a single scalar weight is the whole Jacobian and
            // the block becomes a multiple of the identity.
            const double cj = J_pos.knot_weights(j);
            for (int l = 0; l <= j; ++l) {
                const std::size_t kl = 6 * (J_pos.start_idx + l);
                checkColumnIndex(kl, opt_size);
                sink_->addHessianBlock(int(kj), int(kl),
                                       (w * cj * J_pos.knot_weights(l) * Eigen::Matrix3d::Identity()).eval());
                sink_->addHessianBlock(int(kj + 3), int(kl + 3),
                                       (w * J_rot.knot_blocks[j].transpose() * J_rot.knot_blocks[l]).eval());
            }
            sink_->addGradientSegment(int(kj), (w * cj * positionResidual).eval());
            sink_->addGradientSegment(int(kj + 3),
                                      (w * J_rot.knot_blocks[j].transpose() * rotationResidual).eval());
        }
    }
}

// Compares the marker pose predicted through T_moc_w, the spline and T_i_mark with the measured
// one; E is the identity when they agree. Besides the knots it feeds three unknowns: both fixed
// transforms and the time offset. There are no flags for these here, so every sample used
// contributes to all of them.
void SplineResiduals::accumulate_mocap(const MocapDeque &measurements) {
    const MocapCalibration &mocap = *common_data.mocap_calibration;
    const double w = common_data.mocap_weight;
    const int m = int(common_data.mocap_block_offset);
    const int mark = m + int(MOCAP_T_I_MARK_OFFSET);
    const int offset = m + int(MOCAP_TIME_OFFSET_INDEX);
    for (const MocapPoseData &sample : measurements) {
        const std::int64_t t = sample.timestamp_ns + mocap.mocap_time_offset_ns;
        // The estimated offset can push a sample past either end, so such samples are dropped for
        // this evaluation and may return in a later one.
        if (t < spline->minTimeNs() || t >= spline->maxTimeNs()) {
            continue;
        }
        Se3Spline::PoseJacobianStruct J;
        const lie::SE3 T_w_i = spline->poseAt(t, sink_ ? &J : nullptr);
        const lie::SE3 E = sample.data.inverse() * mocap.T_moc_w * T_w_i * mocap.T_i_mark;
        Vector6d residual;
        residual << E.translation(), E.so3().log();
        error += w * residual.squaredNorm();
        if (!sink_) {
            continue;
        }
        Matrix6d G;
        // The residual's derivative for a right increment of E, which is also the Jacobian of
        // T_i_mark because that transform stands last in the product.
        lie::rightJacobianInvSE3Split(residual, G);
        // An increment made further left in the product is moved to the right end by the adjoint
        // of the inverse of whatever follows it. For the body pose that is T_i_mark; for T_moc_w
        // it is T_w_i * T_i_mark.
        const Matrix6d M = G * mocap.T_i_mark.inverse().adjoint();
        const Matrix6d U = G * (T_w_i * mocap.T_i_mark).inverse().adjoint();
        // Shifting the sample time moves the body pose along the trajectory, so the time column is
        // M applied to the pose's rate of change.
        const Vector6d v = M * spline->poseTimeDerivative(t);
        for (int j = 0; j < SPLINE_ORDER; ++j) {
            const std::size_t kj = 6 * (J.start_idx + j);
            checkRowIndex(kj, opt_size);
            const Matrix6d MJj = M * J.knot_blocks[j];
            for (int l = 0; l <= j; ++l) {
                const std::size_t kl = 6 * (J.start_idx + l);
                checkColumnIndex(kl, opt_size);
                sink_->addHessianBlock(int(kj), int(kl), (w * MJj.transpose() * M * J.knot_blocks[l]).eval());
            }
            sink_->addGradientSegment(int(kj), (w * MJj.transpose() * residual).eval());
            sink_->addHessianBlock(m, int(kj), (w * U.transpose() * MJj).eval());
            sink_->addHessianBlock(mark, int(kj), (w * G.transpose() * MJj).eval());
            sink_->addHessianBlock(offset, int(kj), (w * v.transpose() * MJj).eval());
        }
        // The blocks among the three calibration unknowns do not involve the knots, so they are
        // added once per sample, outside the knot loop.
        sink_->addHessianBlock(m, m, (w * U.transpose() * U).eval());
        sink_->addHessianBlock(mark, m, (w * G.transpose() * U).eval());
        sink_->addHessianBlock(mark, mark, (w * G.transpose() * G).eval());
        sink_->addHessianBlock(offset, m, (w * v.transpose() * U).eval());
        sink_->addHessianBlock(offset, mark, (w * v.transpose() * G).eval());
        sink_->addHessianBlock(offset, offset, (w * v.transpose() * v).eval());
        sink_->addGradientSegment(m, (w * U.transpose() * residual).eval());
        sink_->addGradientSegment(mark, (w * G.transpose() * residual).eval());
        sink_->addGradientSegment(offset, (w * v.transpose() * residual).eval());
    }
}

} // namespace calib
