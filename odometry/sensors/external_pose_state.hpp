#ifndef TERVALO_ODOMETRY_EXTERNAL_POSE_STATE_HPP
#define TERVALO_ODOMETRY_EXTERNAL_POSE_STATE_HPP

// odometry::ExternalPoseState turns global pose inputs (GNSS positions and
// external poses, in local coordinates) into instructions for the back end:
// initialise the position, align the heading with the global frame, or apply
// a position, altitude or orientation update. It keeps the newest inputs for
// the SLAM hand-off, which takes them out frame by frame. The same file gives
// the global pose of a SLAM input (computeSlamGlobalPose) and the pose-trail
// interpolation it uses. Owned by a back end (kept in the EKF session's
// context); odometry thread only. The parameters must outlive it.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/optional.hpp"
#include "util/se3.hpp"

namespace slam {
struct PoseSample;
}

namespace tracker {
class Frame;
}

namespace odometry {

class VioAdapter;
struct Parameters;

// The input carries no orientation: all four components exactly zero.
bool lacksOrientation(const slam::PoseSample &pose);

// The global pose of a SLAM input: the first camera at the current time.
struct SlamGlobalPose {
    bool present = false;
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

class ExternalPoseState {
public:
    struct PositionUpdate {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        // The input had no orientation.
        bool positionOnly = false;
    };
    struct AltitudeUpdate {
        double altitude = 0.0;
        double standardDeviation = 0.0;
    };
    struct OrientationUpdate {
        // (w, x, y, z), mapping world vectors into the IMU frame.
        Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
        double variance = 0.0;
    };

    // Instructions, applied in field order after `time`.
    struct Result {
        double time = -1.0;
        Optional<Eigen::Vector3d> initialPosition;
        Optional<Eigen::Vector2d> initialHorizontalPosition;
        // Rotate the filter's pose about the vertical by this angle (radians).
        Optional<double> headingCorrection;
        Optional<Eigen::Vector4d> initialOrientation;
        Optional<PositionUpdate> positionUpdate;
        Optional<AltitudeUpdate> altitudeUpdate;
        Optional<OrientationUpdate> orientationUpdate;
    };

    static std::unique_ptr<ExternalPoseState> create(const Parameters &parameters, bool aligned);

    virtual ~ExternalPoseState() = default;
    // An input with orientation; `trail` is the back end's VIO adapter.
    // A kind other than 0 or 1 throws std::out_of_range once updates start.
    virtual Result addPose(const slam::PoseSample &pose, const VioAdapter &trail) = 0;
    // An input without orientation.
    virtual Result addPosition(const slam::PoseSample &pose, const VioAdapter &trail) = 0;
    virtual bool isAligned() const = 0;
    virtual void setAligned() = 0;
    // Unaligned, forgetting the kept inputs.
    virtual void reset() = 0;
    // Removes the kept inputs not later than t and returns the newest of them.
    virtual Optional<slam::PoseSample> takeSamplesUntil(double t) = 0;
    // A position update less than 5 s before t.
    virtual bool hasRecentUpdate(double t) const = 0;
};

struct InterpolatedTrailPose {
    // The time of the current pose.
    double time = 0.0;
    // The interpolated pose (IMU-to-world) relative to the current pose:
    // T_current^-1 T_t.
    util::SE3 relative;
};

// The trail pose at time t, interpolated between the two trail poses around
// t by their own times. Fails (absent) without trail poses, for a t later
// than the current pose or earlier than every trail pose. The relative
// transform is computed only when asked for.
Optional<InterpolatedTrailPose> interpolateTrailPose(const VioAdapter &trail, double t,
                                                     bool withTransform);

// The global pose of the first of `frames` at the current time from the
// input `pose`: the input carried along the trail to the current pose when
// its orientation is used, else its position with an infinite orientation
// covariance. Absent when the trail cannot be interpolated at the input's
// time; std::out_of_range for an empty frame list.
SlamGlobalPose computeSlamGlobalPose(const slam::PoseSample &pose, const VioAdapter &trail,
                                     const std::vector<const tracker::Frame *> &frames,
                                     const Parameters &parameters);

} // namespace odometry

#endif
