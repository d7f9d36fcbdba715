#ifndef TERVALO_CALIB_OPTIMIZATION_LINEARIZE_HPP
#define TERVALO_CALIB_OPTIMIZATION_LINEARIZE_HPP

// The per-corner linearisation shared by both calibration phases.
// calib::LinearizeBase is the base of every linearisation and error context:
// it carries `common_data` (what the owning optimiser points it at) and
// linearize_point, which projects one target corner through one camera model,
// weights its pixel residual with a Huber weight, adds to the three cost sums
// and, when given a PoseCalibH record, adds the Gauss-Newton blocks of a left
// pose increment of the target-to-camera transform and of the intrinsics.
// FrameCorners is the corner record of one camera image of one frame.
// Contexts live for one iteration on the optimiser's thread; the pointers of
// CalibCommonData do not own what they point at.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "calib/calibration.hpp"
#include "calib/lie/se3.hpp"
#include "calib/utils/assertion.hpp"

namespace calib {

struct MocapCalibration;

// The detected corners of one camera image of one frame.
struct FrameCorners {
    // Camera phase: the frame time keying the frame pose. Camera-IMU phase:
    // the image time before the camera time offset is added.
    std::int64_t timestamp_ns = 0;
    int cam_id = 0;
    std::vector<Eigen::Vector2d> corners;
    // Index into the target's corner list of each corner.
    std::vector<int> corner_ids;
};

using FramePoseMap = std::unordered_map<std::int64_t, lie::SE3>;
using FrameOffsetMap = std::unordered_map<std::int64_t, std::size_t>;

class LinearizeBase {
public:
    // Filled by the owning optimiser and copied into every context. The
    // camera phase reads calibration, calib_corner_pos_3d, the three offset
    // tables, opt_intrinsics, opt_extrinsic_translation and huber_thresh.
    struct CalibCommonData {
        const Calibration *calibration = nullptr;
        const MocapCalibration *mocap_calibration = nullptr;
        const std::vector<Eigen::Vector4d> *calib_corner_pos_3d = nullptr;
        const std::vector<std::size_t> *offset_T_i_c = nullptr;
        const std::vector<std::size_t> *offset_cam_intrinsics = nullptr;
        std::size_t mocap_block_offset = 0;
        std::size_t bias_block_offset = 0;
        const FrameOffsetMap *offset_poses = nullptr;
        const Eigen::Vector3d *gravity = nullptr;
        bool opt_intrinsics = false;
        bool opt_extrinsic_translation = true;
        bool opt_cam_time_offset = false;
        bool opt_gravity = false;
        bool opt_imu_scale = false;
        double pose_weight = 0.0;
        Eigen::Vector3d gyro_weight = Eigen::Vector3d::Zero();
        Eigen::Vector3d accel_weight = Eigen::Vector3d::Zero();
        double mocap_weight = 0.0;
        // Robust threshold in pixels.
        double huber_thresh = 4.0;
    };

    // The Gauss-Newton blocks of one image: a 6-entry pose increment
    // (translation, rotation) and the camera's N intrinsics.
    template <int N>
    struct PoseCalibH {
        Eigen::Matrix<double, 6, 6> pose_hessian = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> pose_gradient = Eigen::Matrix<double, 6, 1>::Zero();
        // Rows intrinsics, columns pose; the pose-by-intrinsics block is its transpose.
        Eigen::Matrix<double, N, 6> intrinsics_pose_hessian = Eigen::Matrix<double, N, 6>::Zero();
        Eigen::Matrix<double, N, N> intrinsics_hessian = Eigen::Matrix<double, N, N>::Zero();
        Eigen::Matrix<double, N, 1> intrinsics_gradient = Eigen::Matrix<double, N, 1>::Zero();
    };

    // Adds one corner: `error` += w (2 - w) e^2 (twice its Huber cost),
    // `reprojection_error` += e, `num_points` += 1, where e is the pixel
    // residual norm and w = min(1, huber_thresh / e); with `blocks`, also the
    // weighted blocks. A corner the model cannot project, or whose pixel is
    // not finite, adds nothing. A corner id beyond the target fails the
    // consistency check; a negative one throws std::out_of_range.
    template <typename Cam>
    void linearize_point(const Eigen::Vector2d &corner, int corner_id,
                         const Eigen::Matrix4d &T_c_w, const Cam &cam,
                         PoseCalibH<Cam::PARAMETER_COUNT> *blocks, double &error, int &num_points,
                         double &reprojection_error) const;

    CalibCommonData common_data;
};

template <typename Cam>
void LinearizeBase::linearize_point(const Eigen::Vector2d &corner, int corner_id,
                                    const Eigen::Matrix4d &T_c_w, const Cam &cam,
                                    PoseCalibH<Cam::PARAMETER_COUNT> *blocks, double &error,
                                    int &num_points, double &reprojection_error) const {
    constexpr int N = Cam::PARAMETER_COUNT;
    const std::vector<Eigen::Vector4d> &points = *common_data.calib_corner_pos_3d;
    if (!(corner_id < int(points.size()))) {
        std::cerr << "corner_id " << corner_id << " / " << points.size() << std::endl;
        CALIB_ASSERT(corner_id < int(common_data.calib_corner_pos_3d->size()));
    }
    const Eigen::Vector4d p = T_c_w * points.at(std::size_t(corner_id));

    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 4> d_proj_d_p3d;
    Eigen::Matrix<double, 2, N> d_proj_d_param;
    const bool valid = blocks ? cam.project(p, pixel, &d_proj_d_p3d, &d_proj_d_param)
                              : cam.project(p, pixel);
    if (!valid || !pixel.allFinite()) return;

    const Eigen::Vector2d residual = pixel - corner;
    const double e = residual.norm();
    const double threshold = common_data.huber_thresh;
    const double w = threshold > e ? 1.0 : threshold / e;

    if (blocks) {
        // Motion of the point under a left increment (dt, dphi): dt + dphi x p.
        Eigen::Matrix<double, 4, 6> d_point_d_pose = Eigen::Matrix<double, 4, 6>::Zero();
        d_point_d_pose.template topLeftCorner<3, 3>().setIdentity();
        d_point_d_pose.template block<3, 3>(0, 3) = -lie::SO3::hat(p.head<3>());
        const Eigen::Matrix<double, 2, 6> Jp = d_proj_d_p3d * d_point_d_pose;
        const Eigen::Matrix<double, 2, N> &Ji = d_proj_d_param;
        const Eigen::Matrix<double, 6, 2> wJpT = w * Jp.transpose();
        const Eigen::Matrix<double, N, 2> wJiT = w * Ji.transpose();
        blocks->pose_hessian += wJpT * Jp;
        blocks->pose_gradient += wJpT * residual;
        blocks->intrinsics_pose_hessian += wJiT * Jp;
        blocks->intrinsics_hessian += wJiT * Ji;
        blocks->intrinsics_gradient += wJiT * residual;
    }

    error += ((e * w) * e) * (2.0 - w);
    reprojection_error += e;
    num_points += 1;
}

} // namespace calib

#endif
