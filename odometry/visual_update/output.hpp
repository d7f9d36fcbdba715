#ifndef TERVALO_ODOMETRY_OUTPUT_HPP
#define TERVALO_ODOMETRY_OUTPUT_HPP

// odometry::Output: the odometry's estimate at one instant, as the back ends
// and the output front end fill it and the public interface converts it; and
// the small pose helpers and status maps that live beside it.
// The record is a plain value without a lock, written by one thread at a time
// and not changed after it has been handed on. Its point cloud, pose trail and
// mesh are shared (the vectors come from the producers' pools).
// Quaternions are (w, x, y, z); R(q) maps world vectors into the IMU frame.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "util/optional.hpp"
#include "util/gnss_converter.hpp"

namespace reconstruction {
class Mesh;
}

namespace tervalo {
enum class TrackingStatus : int;
enum class GnssVioOutputStatus : int;
}

namespace odometry {

class EKF;
class EKFStateIndex;

struct PointFeature {
    // Track or map-point id.
    std::int32_t id = 0;
    // A category set by the back end.
    std::int32_t status = 0;
    // (-1, -1) when the point carries no pixel.
    Eigen::Vector2f pixel = Eigen::Vector2f(-1.0f, -1.0f);
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct Output {
    struct PoseTrailPose {
        double time = 0.0;
        // -1 when the pose is not tied to a frame.
        std::int32_t frameNumber = 0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    };

    using PoseTrail = std::vector<PoseTrailPose>;

    // Internal tracking status values.
    static constexpr int STATUS_INITIALIZING = 0;
    static constexpr int STATUS_TRACKING_NOT_READY = 1;
    static constexpr int STATUS_TRACKING = 2;
    static constexpr int STATUS_LOST = 3;

    // Internal global status values.
    static constexpr int GLOBAL_STATUS_VIO = 0;
    static constexpr int GLOBAL_STATUS_GNSS = 1;
    static constexpr int GLOBAL_STATUS_VPS = 2;
    static constexpr int GLOBAL_STATUS_OTHER = 3;

    double time = 0.0;
    // Frame number of the frame set, or the trigger's tag; set by every producer.
    std::int32_t tag = 0;
    float focalLength = -1.0f;
    bool stationaryVisual = false;
    bool stationaryImu = false;
    int status = STATUS_INITIALIZING;
    int globalStatus = GLOBAL_STATUS_VIO;
    // In [0, 1].
    float trackingQuality = 0.0f;
    Optional<double> aboveGroundLevelMeters;
    Optional<util::GnssConverter> gnssConverter;
    // rad/s.
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    // World frame, m/s^2; filled on front-end outputs only.
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    // Set in the step in which the VIO initialiser succeeded.
    bool initializedNow = false;
    // Aligned to a global frame.
    bool globalPoseReady = false;
    std::shared_ptr<std::vector<PointFeature>> pointCloud;
    std::shared_ptr<reconstruction::Mesh> mesh;
    // Newest first.
    std::shared_ptr<PoseTrail> poseTrail;
    PoseTrailPose pose = initialPose();
    // World frame, m/s.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
    // Means and covariance diagonals of the EKF bias blocks BGA, BAA, BMA and BAT.
    Eigen::Vector3d biasMeanGyroscopeAdditive = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasMeanAccelerometerAdditive = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasMeanBma = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasMeanAccelerometerTransform = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasVarianceGyroscopeAdditive = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasVarianceAccelerometerAdditive = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasVarianceBma = Eigen::Vector3d::Zero();
    Eigen::Vector3d biasVarianceAccelerometerTransform = Eigen::Vector3d::Zero();
    // The filter's camera-IMU time shift in seconds (0 without its block).
    double timeShift = 0.0;
    // The visual update of the frame that made this output (all 0 on other
    // outputs): tracks that reached the residual stage, tracks applied to
    // the filter, and tracks the gate refused.
    int visualUpdateTried = 0;
    int visualUpdateUsed = 0;
    int visualUpdateGateRejected = 0;

    // Returns a used record to the construction values, except `tag`,
    // `gnssConverter`, `globalPoseReady` and the three shared objects.
    void reset();

    void setBiasGyroscopeAdditive(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance);
    void setBiasAccelerometerAdditive(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance);
    void setBiasBma(const Eigen::Vector3d &mean, const Eigen::Vector3d &variance);
    void setBiasAccelerometerTransform(const Eigen::Vector3d &mean,
                                       const Eigen::Vector3d &variance);

    const PoseTrailPose &getPose() const { return pose; }

    const std::shared_ptr<PoseTrail> &getPoseTrail() const { return poseTrail; }
    void setPoseTrail(std::shared_ptr<PoseTrail> trail) { poseTrail = std::move(trail); }
    // 0 without a vector.
    std::size_t poseTrailSize() const { return poseTrail ? poseTrail->size() : 0; }
    // Entry `index`; std::out_of_range at or beyond the size.
    double getPoseTrailTime(std::size_t index) const;
    std::int32_t getPoseTrailFrameNumber(std::size_t index) const;
    const Eigen::Vector3d &getPoseTrailPosition(std::size_t index) const;
    const Eigen::Vector4d &getPoseTrailOrientation(std::size_t index) const;
    // Without a vector nothing happens. Otherwise grows the vector to at least
    // index + 1 entries (new ones zero-filled) and overwrites its LAST entry:
    // producers call it with 0, 1, 2, ... on a cleared vector, appending.
    void setPoseTrailPose(std::size_t index, double time, std::int32_t frameNumber,
                          const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);
    // Overwrites entry `index` (frame number -1) when it exists; otherwise nothing.
    void replacePoseTrailPose(std::size_t index, double time, const Eigen::Vector3d &position,
                              const Eigen::Vector4d &orientation);

    // The common part of every output of the EKF: velocity, both
    // covariances, the bias blocks and the current pose from the filter; the
    // cleared `trail` becomes the pose trail; the angular velocity (world
    // frame) from trail pose 0 to the current pose over the time between the
    // track store's two newest frames, zero with fewer than two frames.
    void setFromEkf(const EKF &ekf, const EKFStateIndex &trackStore,
                    std::shared_ptr<PoseTrail> trail);

private:
    static PoseTrailPose initialPose() {
        PoseTrailPose p;
        p.time = -1.0;
        p.frameNumber = -1;
        return p;
    }
};

// Internal status to the public enumerations; values outside 0..3 throw
// std::runtime_error "Tervalo error: invalid label".
tervalo::TrackingStatus toPublicTrackingStatus(int status);
tervalo::GnssVioOutputStatus toPublicGlobalStatus(int globalStatus);

// [R(q)^T p; 0 0 0 1]: the IMU-to-world transform of a pose.
Eigen::Matrix4d poseToMatrix(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation);

// poseToMatrix(p, q) * A^-1 for a rigid A (inverted as [C^T, -C^T t]).
Eigen::Matrix4d composePoseMatrix(const Eigen::Vector3d &position,
                                  const Eigen::Vector4d &orientation,
                                  const Eigen::Matrix4d &rigid);

// B * [R(q), -R(q) p; 0 0 0 1]; the identity when all of q is exactly zero.
Eigen::Matrix4d toWorldToCameraMatrix(const Eigen::Vector3d &position,
                                      const Eigen::Vector4d &orientation,
                                      const Eigen::Matrix4d &b);

// Position and (w, x, y, z) orientation of A^-1 * B (A inverted as a general
// matrix).
std::pair<Eigen::Vector3d, Eigen::Vector4d> transformPoseByInverse(const Eigen::Matrix4d &a,
                                                                   const Eigen::Matrix4d &b);

// Square root of sum (x - mean)^2 / (n - 1); 0 for fewer than two values.
double sampleStandardDeviation(const std::vector<double> &values);

// Quaternion slerp as Eigen computes it, not normalised: weights (1 - t, t)
// when |q0 . q1| >= 1 - 2^-52, else the sine weights; the second weight is
// negated when q0 . q1 < 0.
Eigen::Vector4d slerpPose(const Eigen::Vector4d &q0, const Eigen::Vector4d &q1, double t);

} // namespace odometry

#endif
