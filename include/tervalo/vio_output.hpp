#ifndef TERVALO_API_VIO_OUTPUT_HPP
#define TERVALO_API_VIO_OUTPUT_HPP

// The main output of a live session: one pose estimate of the device with its
// motion, uncertainty, tracking status, pose trail, sparse point cloud,
// optional global pose and the per-camera poses. The session fills a pooled
// object and hands it out as std::shared_ptr<const VioOutput>; from then on it
// is read-only and may be read from any thread. Holding many outputs keeps
// them out of the session's pool.

#include <memory>
#include <string>
#include <vector>

#include "tervalo/camera_pose.hpp"
#include "tervalo/gnss_vio_output.hpp"
#include "tervalo/types.hpp"

namespace tervalo {

enum class TrackingStatus : int { INIT = 0, TRACKING = 1, LOST_TRACKING = 2 };

class VioOutput {
public:
    TrackingStatus status = TrackingStatus::INIT;
    Pose pose;  // of the output frame in the world frame
    Vector3d velocity;  // m/s, world frame
    Vector3d angularVelocity;  // rad/s
    Vector3d acceleration;  // m/s^2
    Matrix3d positionCovariance{};
    Matrix3d velocityCovariance{};
    std::vector<Pose> poseTrail;  // smoothed recent poses
    std::vector<FeaturePoint> pointCloud;
    // The trigger's tag, or the number of the frame set this output was made
    // from; -1 for an output without a frame set.
    int tag = 0;
    // Empty when the session has no global reference for this output.
    std::shared_ptr<const GnssVioOutput> globalPose;

    // Pose of a camera (0 primary, 1 secondary) at the output's time.
    virtual CameraPose getCameraPose(int cameraIndex) const = 0;
    // One compact line of JSON with sorted keys; empty here.
    virtual std::string asJson() const;
    virtual ~VioOutput();
};

} // namespace tervalo

#endif
