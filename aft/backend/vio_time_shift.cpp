#include "aft/backend/vio_time_shift.hpp"

#include <algorithm>
#include <cmath>

#include "config/parameters.hpp"

namespace aft {
namespace {

// The shift's random walk between adjustments (seconds per root second):
// about 1 ms between frames at 30 Hz, so that the window's evidence moves it
// within a few frames while one frame's cannot throw it.
constexpr double TIME_SHIFT_WALK = 0.005;
// A stereo pair tells the shift about one view's worth, not two (its second
// view is weighed given the first): with the single camera's walk a 12 ms
// shift was learnt seconds later. Twice the walk learns it as fast as before.
constexpr double STEREO_TIME_SHIFT_WALK = 0.01;
// Steps between adjustments count as at least this long (seconds).
constexpr double MIN_WALK_INTERVAL = 1e-3;
// A shift beyond this is an adjustment gone wrong, not a camera.
constexpr double MAX_TIME_SHIFT = 0.05;

} // namespace

VioTimeShift::VioTimeShift(const odometry::Parameters &parameters)
    : enabled_(parameters.odometry.estimateTimeShift && !parameters.slam.slamVisualOnly),
      initialStd_(std::max(0.0, parameters.odometry.initialTimeShiftStd)) {}

void VioTimeShift::recordKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame,
                                  const Eigen::Vector3d &angularVelocity) {
    if (!enabled_ || !map.hasCamera(0)) return;
    slam::KeyFrameMotion &motion = map.createKeyFrameMotion(keyFrame.id);
    motion = slam::KeyFrameMotion();
    motion.angularVelocity = map.camera(0).pose.rotation() * angularVelocity;
    motion.timeShift = shift_.value;
}

void VioTimeShift::refresh(slam::Map &map, double frameTime, bool stereoPair) {
    if (!enabled_ || !map.hasCamera(0)) return;
    const util::SE3 &camera = map.camera(0).pose;
    for (auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
        if (!map.hasKeyFrameMotion(id) || !map.hasKeyFrameImuState(id)) continue;
        slam::KeyFrameMotion &motion = map.keyFrameMotion(id);
        // v_c = R_cb R_wb^T v_w - w_c x t_cb.
        const Eigen::Vector3d world = map.keyFrameImuState(id).velocityAndBiases.head<3>();
        motion.linearVelocity = camera.rotation() * (keyFrame.pose.rotation().conjugate() * world) -
                                motion.angularVelocity.cross(camera.translation());
        motion.timeShift = shift_.value;
    }
    const double interval = started_ ? std::max(frameTime - lastTime_, MIN_WALK_INTERVAL) : MIN_WALK_INTERVAL;
    const double rate = stereoPair ? STEREO_TIME_SHIFT_WALK : TIME_SHIFT_WALK;
    const double walk = rate * rate * interval;
    shift_.priorMean = shift_.value;
    shift_.priorSigma = std::sqrt(walk + (started_ ? 0.0 : initialStd_ * initialStd_));
    started_ = true;
    lastTime_ = frameTime;
}

void VioTimeShift::adjusted(bool failed) {
    if (!enabled_) return;
    if (failed || !std::isfinite(shift_.value)) shift_.value = shift_.priorMean;
    shift_.value = std::clamp(shift_.value, -MAX_TIME_SHIFT, MAX_TIME_SHIFT);
}

} // namespace aft
