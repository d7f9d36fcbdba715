#ifndef TERVALO_AFT_BACKEND_VIO_TIME_SHIFT_HPP
#define TERVALO_AFT_BACKEND_VIO_TIME_SHIFT_HPP

// aft::VioTimeShift: the camera time shift that the AFT VIO learns inside its
// bundle adjustment (on top of `timeShiftSeconds`, which the sample sync
// applies). It keeps a motion record per VIO key frame (camera 0's angular
// and linear velocity, the shift known so far) and the shift's parameter
// block with a random-walk prior at the running estimate: the window's
// observations enter every adjustment again, so only the walk since the last
// one is new uncertainty. The first prior's deviation is
// `initialTimeShiftStd`; with `estimateTimeShift` off or without an IMU it
// does nothing. Owned by the VIO side and used on its thread.

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {

class VioTimeShift {
public:
    explicit VioTimeShift(const odometry::Parameters &parameters);

    bool enabled() const { return enabled_; }
    // The newest key frame's motion record: its body angular velocity
    // (bias-corrected gyroscope), rad/s.
    void recordKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, const Eigen::Vector3d &angularVelocity);
    // Before culling and adjusting at frameTime: every record's linear
    // velocity from its key frame's current velocity, and the shift so far;
    // the prior of the next adjustment. stereoPair: camera 1's views are
    // matched from camera 0's (weighed given them), which tells the shift
    // less than two independent views.
    void refresh(slam::Map &map, double frameTime, bool stereoPair = false);
    // After an adjustment: a failed one leaves the shift as it was.
    void adjusted(bool failed);
    // The block the VIO's optimiser estimates.
    slam::MapOptimizer::TimeShift *block() { return enabled_ ? &shift_ : nullptr; }
    // Seconds; the images show the scene this long before their times.
    double estimate() const { return shift_.value; }

private:
    bool enabled_ = false;
    double initialStd_ = 0.0;
    double lastTime_ = 0.0;
    bool started_ = false;
    slam::MapOptimizer::TimeShift shift_;
};

} // namespace aft

#endif
