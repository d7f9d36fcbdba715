/*
 * Estimates where the camera stood relative to the target, from corners with known ids. Corners
 * are turned into unit viewing rays, a RANSAC search finds a pose from them, and that pose is
 * refined over its inliers and checked for a proper rotation. A whole map of detections can be
 * processed this way, with the target's corners projected back through each accepted pose. A
 * separate scoring function measures the pixel error of a given pose under trial unified-camera
 * intrinsics, which the search for initial intrinsics uses to rank its candidates.
 */
#include "calib/calibration/initial_poses.hpp"

#include <cmath>

#include <Eigen/SVD>
#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

#include "calib/calibration.hpp"

namespace calib {
namespace {

constexpr int RANSAC_ITERATIONS = 50;
// P3P draws three observations.
constexpr std::size_t MINIMAL_SAMPLE = 3;
// A model rotation within this of orthonormal is used as it is, one within
// the looser bound is projected onto the nearest rotation, a worse one is
// no estimate.
constexpr double ORTHONORMAL_TOLERANCE = 1e-10;
constexpr double REPAIRABLE_TOLERANCE = 1e-3;

bool toRotation(const Eigen::Matrix3d &matrix, Eigen::Matrix3d &rotation) {
    if (!matrix.allFinite()) return false;
    // This is the Frobenius norm of the difference, zero for an exact rotation. A rotation scaled
    // by 1.001 already deviates by about 0.0035 and is refused.
    const double deviation = (matrix.transpose() * matrix - Eigen::Matrix3d::Identity()).norm();
    // The comparisons are negated so that a NaN fails them as well. The determinant test rules out
    // reflections, which are orthonormal too.
    if (!(deviation <= REPAIRABLE_TOLERANCE) || !(matrix.determinant() > 0)) return false;
    if (deviation <= ORTHONORMAL_TOLERANCE) {
        rotation = matrix;
        return true;
    }
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(matrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
    rotation = svd.matrixU() * svd.matrixV().transpose();
    return rotation.determinant() > 0;
}

} // namespace

// Returns the number of inliers, with 0 meaning no pose; cameraToTarget is written only when a
// pose is found. The detection must hold an id for each corner.
std::size_t estimateTargetPose(const CameraVariant &camera, const CornerDetection &detection,
                               const std::vector<Eigen::Vector4d> &cornerPoints,
                               lie::SE3 &cameraToTarget) {
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    for (std::size_t i = 0; i < detection.corners.size(); ++i) {
        const int id = detection.corner_ids[i];
        // Corners with an unknown id or without a usable ray are skipped. Bearings and points are
        // pushed together only after all checks, so equal positions in the two lists always belong
        // to the same corner.
        if (id < 0 || static_cast<std::size_t>(id) >= cornerPoints.size()) continue;
        Eigen::Vector4d ray;
        if (!camera.unproject(detection.corners[i], ray)) continue;
        Eigen::Vector3d bearing = ray.head<3>();
        const double length = bearing.norm();
        if (!(length > 0) || !std::isfinite(length)) continue;
        // The inlier error is 1 minus the cosine between two rays, which is meaningful only for
        // unit vectors.
        bearings.push_back(bearing / length);
        points.push_back(cornerPoints[id].head<3>());
    }
    if (bearings.size() < MINIMAL_SAMPLE) return 0;

    using Problem = opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem;
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    opengv::sac::Ransac<Problem> ransac;
    ransac.sac_model_ = std::make_shared<Problem>(adapter, Problem::KNEIP);
    // The angle that sqrt(2) pixels subtend at the focal length.
    const double fx = camera.getParam()(0);
    // Expressed in the same 1 - cos measure as the error: fx = 500 gives about 4e-6.
    ransac.threshold_ = 1.0 - std::cos(std::atan(std::sqrt(2.0) / fx));
    ransac.max_iterations_ = RANSAC_ITERATIONS;
    if (!ransac.computeModel()) return 0;

    // The winning model comes from three points only, and three nearly
    // collinear corners give a poor pose that still keeps every inlier:
    // refine it over all the inliers.
    opengv::transformation_t model = ransac.model_coefficients_;
    opengv::transformation_t refined;
    ransac.sac_model_->optimizeModelCoefficients(ransac.inliers_, model, refined);
    // If the refinement yields non-finite values, the RANSAC model is kept.
    if (refined.allFinite()) model = refined;

    Eigen::Matrix3d rotation;
    if (!toRotation(model.leftCols<3>(), rotation)) return 0;
    // The last column is the camera's position in target coordinates, so the model goes into
    // cameraToTarget without inversion.
    const Eigen::Vector3d translation = model.col(3);
    if (!translation.allFinite()) return 0;
    cameraToTarget = lie::SE3(Eigen::Quaterniond(rotation), translation);
    // Counts the inliers of the RANSAC model; they are not counted again after refinement.
    return ransac.inliers_.size();
}

// Every detection gets an entry, also one without an accepted pose. Reprojections and inlier_count
// are filled only from minCount inliers on, whereas camera_to_target may already hold a pose with
// fewer, so the pose alone does not show success.
void computeInitialPoses(const Calibration &calibration, const CalibrationPattern &pattern,
                         const CornerMap &detections, InitialPoseMap &poses, std::size_t minCount) {
    poses.clear();
    for (const auto &[key, detection] : detections) {
        InitialTargetPose pose;
        if (detection.corners.size() >= minCount && key.camera_index < calibration.intrinsics.size()) {
            const CameraVariant &camera = calibration.intrinsics[key.camera_index];
            const std::size_t inliers =
                estimateTargetPose(camera, detection, pattern.corner_points, pose.camera_to_target);
            if (inliers >= minCount) {
                std::vector<bool> valid;
                // Projection needs target points in camera coordinates, hence the inverse. All
                // pattern corners are projected, not just the detected ones, so reprojections is
                // indexed by corner id; the validity flags are discarded.
                camera.projectPoints(pose.camera_to_target.inverse().matrix(), pattern.corner_points,
                                     pose.reprojections, valid);
                pose.inlier_count = inliers;
            }
        }
        poses.emplace(key, std::move(pose));
    }
}

// Sums pixel distances, not their squares, and returns the number of corners so that the caller
// can form the mean. Unlike estimateTargetPose it does not skip unknown ids: at throws for them.
std::size_t ucmPoseReprojectionError(const Eigen::Matrix<double, 5, 1> &intrinsics,
                                     const CornerDetection &detection,
                                     const std::vector<Eigen::Vector4d> &cornerPoints,
                                     const lie::SE3 &cameraToTarget, double &errorSum) {
    errorSum = 0.0;
    if (detection.corners.empty()) return 0;
    const double fx = intrinsics(0), fy = intrinsics(1), cx = intrinsics(2), cy = intrinsics(3);
    const double alpha = intrinsics(4);
    const Eigen::Matrix4d targetToCamera = cameraToTarget.inverse().matrix();
    for (std::size_t i = 0; i < detection.corners.size(); ++i) {
        const Eigen::Vector3d p =
            (targetToCamera * cornerPoints.at(detection.corner_ids[i])).head<3>();
        const double d = p.norm();
        // For p = (3, 0, 4) and alpha 0.5, d is 5 and den is 4.5, so x lands at fx * 3 / 4.5 + cx.
        const double den = alpha * d + (1.0 - alpha) * p.z();
        const Eigen::Vector2d pixel(fx * p.x() / den + cx, fy * p.y() / den + cy);
        errorSum += (pixel - detection.corners[i]).norm();
    }
    return detection.corners.size();
}

} // namespace calib
