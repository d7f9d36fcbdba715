#ifndef TERVALO_ODOMETRY_DEBUG_PUBLISHER_HPP
#define TERVALO_ODOMETRY_DEBUG_PUBLISHER_HPP

// The optional debug sink of the odometry. A host that wants to visualise
// intermediate values connects an odometry::DebugAPI whose publisher
// implements the operations it cares about; every operation here does
// nothing by default, so a publisher that overrides nothing is the null
// publisher, and with no publisher connected every publication is skipped.
// The host owns both objects; they must outlive the control object. All
// publications come from the thread that processes synchronised samples.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/optional.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/visual_update/pose_set_publisher.hpp"
#include "slam/pose_sample_maybe_wgs.hpp"
#include "odometry/sensors/synced_sample.hpp"

namespace reconstruction {
class Mesh;
}

namespace slam {
class DebugPublisher;
}

namespace tervalo {
class VioOutput;
}

namespace util {
class ColorArray;
class GnssConverter;
struct PointCloud;
}

namespace tracker {
struct Feature;
}

namespace odometry {

class VioAdapter;

// One frame of the tracking-quality pose-trail comparison: the newest
// estimate of its pose and the one remembered from an earlier estimate.
// Quaternions (w, x, y, z).
struct PoseTrailMatch {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d previousPosition = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    Eigen::Vector4d previousOrientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    // Camera-to-world of the first camera; identity unless published.
    Eigen::Matrix4f cameraPose = Eigen::Matrix4f::Identity();
};

class DebugPublisher : public PoseSetPublisher {
public:
    // The one record that `publish` callbacks fill. Components add the fields
    // they publish.
    // When the EKF session last applied each kind of update (0: never).
    struct UpdateTimes {
        double sample = 0.0;
        double altitude = 0.0;
        double position = 0.0;
        double orientation = 0.0;
        double heading = 0.0;
        double magnetometer = 0.0;
        double velocity = 0.0;
        double speed = 0.0;
        double other = 0.0;
        double vps = 0.0;
    };

    struct Output {
        UpdateTimes updateTimes;
        Optional<AltitudeSample> altitude;
        Optional<AltitudeSample> barometerAltitude;
        Optional<BarometerDebugRecord> barometerBias;
        std::vector<float> trackingQualityComponents;
        float trackingQuality = 0.0f;
        double trackingQualityTime = 0.0;
        std::vector<PoseTrailMatch> poseTrailMatches;
        // The tracking status the control object keeps.
        Optional<int> trackingStatus;
        // Of an output predicted by the output front end.
        Optional<Eigen::Vector3f> outputAngularVelocity;
        Optional<Eigen::Vector3f> outputAcceleration;
    };


    // The callback refers to the caller's stack: run it before returning.
    virtual void publish(const std::function<void(Output &)> &fill) {}
    virtual void publishPointCloud(int frameIndex, const util::PointCloud &cloud,
                                   const util::ColorArray &colors, bool raw) {}
    virtual void publishMesh(const std::shared_ptr<reconstruction::Mesh> &mesh) {}
    // Measured and reference magnetometer directions in the world frame.
    virtual void publishMagnetometer(double time, const Eigen::Vector3f &measured,
                                     const Eigen::Vector3f &reference) {}
    // Position and (w, x, y, z) orientation at a time.
    virtual void publishPose(double time, const Eigen::Vector3d &position,
                             const Eigen::Vector4d &orientation) {}
    virtual void publishFrameSet(const tracker::FrameSet &frameSet, const VioAdapter &vio) {}
    // A velocity input with the filter position it applies at.
    virtual void publishVelocity(const VelocitySample &velocity, const Eigen::Vector3d &position) {}
    // A heading input with the calibration's IMU forward direction.
    virtual void publishHeading(const HeadingSample &heading, const Eigen::Vector3d &imuForward) {}
    // The inputs of one synchronised sample as the consumer receives them.
    virtual void publishSampleInputs(const SyncedSample &sample,
                                     const std::vector<slam::PoseSampleMaybeWgs> &poses,
                                     const std::vector<SampleSyncTrigger> &triggers) {}
    virtual void publishPoints(const std::vector<Eigen::Vector3f> &points) {}
    // Tracks as a tracker reports them.
    virtual void publishTracks(const std::vector<tracker::Feature> &tracks) {}
    virtual void publishGnssConverter(const util::GnssConverter &converter) {}
    // The publisher handed to SLAM; null when the host has none.
    virtual slam::DebugPublisher *createSlamDebugPublisher(int kind) { return nullptr; }
    // Each finished public output of the live session, on the thread that
    // converted it (the "vio" thread or an input thread).
    virtual void publishVioOutput(const std::shared_ptr<const tervalo::VioOutput> &output) {}
    // The opaque value the live session hands to its auto-exposure controller.
    virtual std::uint64_t autoExposureHandle(int kind) { return 0; }
};

// What a host connects: the publisher (may be null) comes first.
struct DebugAPI {
    DebugPublisher *publisher = nullptr;
};

// The connected publisher, or null when there is no debug interface or it
// holds no publisher.
inline DebugPublisher *connectedPublisher(const DebugAPI *api) {
    return api ? api->publisher : nullptr;
}

} // namespace odometry

#endif
