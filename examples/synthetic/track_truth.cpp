/*
 * Casts pixels into a scene and projects scene points back into pixels, using the true poses of a
 * sequence. The constructor fills two pairs of parallel lists, one indexed by camera and one by
 * frame, and cameraToWorld joins them for the three geometric queries. Indices are not checked, so
 * callers stay within the sequence. PixelErrorStats separately gathers running sums from which its
 * statistics are computed on demand.
 */
#include "examples/synthetic/track_truth.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

namespace test {
namespace {

Eigen::Matrix4d truthPose(const tervalo::Pose &pose) {
    const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                               pose.orientation.z);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Normalizing keeps a rounded quaternion from adding scale to the rotation.
    m.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return m;
}

} // namespace

TrackTruth::TrackTruth(const SyntheticSequence &sequence, TexturedScene scene)
    : scene(std::move(scene)) {
    for (const SequenceCamera &c : sequence.cameras) {
        cameras.push_back(tracker::Camera::create(c.parameters, c.width, c.height));
        imuToCamera.push_back(c.imuToCamera);
    }
    for (const tervalo::Pose &pose : sequence.groundTruth) {
        imuToWorld.push_back(truthPose(pose));
        times.push_back(pose.time);
    }
}

Eigen::Matrix4d TrackTruth::cameraToWorld(int frame, int camera) const {
    // Read from right to left: camera to IMU, then IMU to world.
    return imuToWorld[static_cast<std::size_t>(frame)] *
           rigidInverse(imuToCamera[static_cast<std::size_t>(camera)]);
}

bool TrackTruth::pointAt(int frame, int camera, const Eigen::Vector2d &pixel,
                         Eigen::Vector3d &point) const {
    Eigen::Vector3d ray;
    if (!cameras[static_cast<std::size_t>(camera)]->pixelToRay(pixel, ray) || ray.norm() <= 0.0) {
        return false;
    }
    const Eigen::Matrix4d pose = cameraToWorld(frame, camera);
    const Eigen::Vector3d centre = pose.topRightCorner<3, 1>();
    const Eigen::Vector3d direction = (pose.topLeftCorner<3, 3>() * ray).normalized();
    double t = 0.0;
    // A negative result means no surface was hit, and point keeps its old value.
    if (scene.intersect(centre, direction, t) < 0) return false;
    point = centre + t * direction;
    return true;
}

bool TrackTruth::projection(int frame, int camera, const Eigen::Vector3d &point,
                            Eigen::Vector2d &pixel) const {
    const Eigen::Vector3d local =
        (rigidInverse(cameraToWorld(frame, camera)) * point.homogeneous()).head<3>();
    // Checked first, since a point behind the camera must not get a pixel. The scene is not
    // consulted, so a point hidden by another surface still projects.
    if (local.z() <= 0.0) return false;
    return cameras[static_cast<std::size_t>(camera)]->rayToPixel(local, pixel);
}

double TrackTruth::depth(int frame, int camera, const Eigen::Vector3d &point) const {
    return (rigidInverse(cameraToWorld(frame, camera)) * point.homogeneous()).z();
}

double TrackTruth::rotationRate(int frame) const {
    if (frame <= 0) return 0.0;
    const auto k = static_cast<std::size_t>(frame);
    const Eigen::Matrix3d turn =
        imuToWorld[k - 1].topLeftCorner<3, 3>().transpose() * imuToWorld[k].topLeftCorner<3, 3>();
    // The angle lies between 0 and pi, so the rate has no sign: 0.035 rad within 0.05 s gives 0.7
    // rad/s.
    return Eigen::AngleAxisd(turn).angle() / (times[k] - times[k - 1]);
}

void PixelErrorStats::add(const Eigen::Vector2d &error) {
    ++count;
    sum += error;
    squares += error.cwiseProduct(error);
}

Eigen::Vector2d PixelErrorStats::mean() const {
    return count > 0 ? Eigen::Vector2d(sum / static_cast<double>(count)) : Eigen::Vector2d::Zero();
}

Eigen::Vector2d PixelErrorStats::spread() const {
    if (count < 2) return Eigen::Vector2d::Zero();
    const Eigen::Vector2d m = mean();
    // Mean of squares minus square of the mean: errors 1 and 3 give 10 / 2 - 2 * 2 = 1. Rounding
    // can push a tiny variance below zero, hence the clamp before the root.
    return (squares / static_cast<double>(count) - m.cwiseProduct(m)).cwiseMax(0.0).cwiseSqrt();
}

double PixelErrorStats::rms() const {
    return count > 0 ? std::sqrt((squares.x() + squares.y()) / static_cast<double>(count)) : 0.0;
}

} // namespace test
