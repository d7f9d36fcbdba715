#ifndef TERVALO_ODOMETRY_VIO_ADAPTER_HPP
#define TERVALO_ODOMETRY_VIO_ADAPTER_HPP

// odometry::VioAdapter, a read-only view of the VIO state for components
// outside the estimator: the current pose and a short trail of past poses
// with their times. Owned by the back end that implements it; used only on
// the thread that processes synchronised samples.
//
// Pose indices: -1 is the current pose; 0 .. poseCount() - 1 are trail
// poses, 0 the pose of the previous frame set, larger indices older.
// Positions are world-frame metres, orientations (w, x, y, z) with R(q)
// mapping world vectors into the IMU frame.

#include <utility>

#include <Eigen/Core>

namespace odometry {

class VioAdapter {
public:
    virtual ~VioAdapter() = default;

    // (found, index) of the trail pose nearest in time to `time` (on equal
    // differences the newer pose wins). Not found when the time lies before
    // the oldest pose, or when `maxTimeDifference` > 0 and the nearest pose
    // is farther away than that.
    virtual std::pair<bool, int> findNearestPose(double time, double maxTimeDifference) const;
    virtual int poseCount() const = 0;
    virtual Eigen::Vector3d position(int index) const = 0;
    virtual Eigen::Vector4d orientation(int index) const = 0;
    virtual double poseTime(int index) const = 0;
};

} // namespace odometry

#endif
