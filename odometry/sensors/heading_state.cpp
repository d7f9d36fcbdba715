/*
 * Gates heading inputs against the filter's orientation before they become updates. A heading too
 * far from the horizontal forward direction is rejected, but after a run of rejections the input
 * is believed over the filter, and the output also carries a reset orientation. An accepted
 * heading leaves with a variance from the uncertainty estimator and ends the run.
 */
#include "odometry/sensors/heading_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_update_uncertainty.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "util/inertial_math.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

// Below this horizontal length the forward direction is too close to
// vertical to define a heading.
constexpr double MIN_HORIZONTAL_FORWARD = 0.01;
// 75 degrees.
constexpr double MAX_HEADING_DIFFERENCE = 1.3089969389957472;
// The rejection that forces a reset instead.
constexpr std::uint64_t FORCED_RESET_REJECTIONS = 10;
constexpr double HEADING_UPDATE_INTERVAL = 1.0;

class HeadingStateImpl final : public HeadingState {
public:
    explicit HeadingStateImpl(const Parameters &parameters)
        : parameters(&parameters),
          uncertainty(EkfUpdateUncertainty::create(HEADING_UPDATE_INTERVAL,
                                                   parameters.odometry.headingUpdateVariance)) {}

    Output process(const HeadingSample &sample, const Eigen::Vector4d &orientation) override {
        // The orientation maps world to IMU, so its transpose brings the IMU forward axis into the
        // world.
        const Eigen::Vector3d forward =
            util::quaternionRotationMatrix(orientation).transpose() * parameters->imuForward;
        const Eigen::Vector2d horizontal = forward.head<2>();
        if (horizontal.norm() < MIN_HORIZONTAL_FORWARD) return Output();

        const double yaw = util::headingToEnuYaw(sample.heading);
        const Eigen::Vector2d direction(std::cos(yaw), std::sin(yaw));
        // Rounding can push the quotient just past 1, where acos returns NaN and the comparison
        // below would be false whatever the angle.
        const double cosine = std::clamp(
            direction.dot(horizontal) / (direction.norm() * horizontal.norm()), -1.0, 1.0);

        Output output;
        if (std::acos(cosine) > MAX_HEADING_DIFFERENCE) {
            ++rejectCount;
            // Nine rejections in a row return an empty output; the tenth falls through and gives a
            // reset and a valid heading together. Samples skipped for a near-vertical forward
            // direction leave the count as it is.
            if (rejectCount < FORCED_RESET_REJECTIONS) return Output();
            output.reset = true;
            output.resetOrientation = headingResetOrientation(orientation, forward, yaw);
        }
        rejectCount = 0;
        output.valid = true;
        output.time = sample.time;
        output.heading = sample.heading;
        output.variance = uncertainty->computeVariance(sample.time);
        return output;
    }

private:
    // Held by pointer, so the parameters must outlive this object.
    const Parameters *parameters;
    std::unique_ptr<EkfUpdateUncertainty> uncertainty;
    std::uint64_t rejectCount = 0;
};

} // namespace

std::unique_ptr<HeadingState> HeadingState::create(const Parameters &parameters) {
    return std::make_unique<HeadingStateImpl>(parameters);
}

Eigen::Vector4d headingResetOrientation(const Eigen::Vector4d &orientation,
                                        const Eigen::Vector3d &forwardInWorld, double yaw) {
    // Multiplying by rz on the right turns world vectors before the old rotation, which lowers the
    // forward yaw by theta and leaves the tilt alone. Forward at 90 degrees with a wanted yaw of 0
    // gives theta = 90 degrees and a new forward yaw of 0.
    const double theta = std::atan2(forwardInWorld.y(), forwardInWorld.x()) - yaw;
    Eigen::Matrix3d rz;
    rz << std::cos(theta), -std::sin(theta), 0.0,
          std::sin(theta), std::cos(theta), 0.0,
          0.0, 0.0, 1.0;
    const Eigen::Matrix3d rotation = util::quaternionRotationMatrix(orientation) * rz;
    return util::quaternionToWxyz(Eigen::Quaterniond(rotation));
}

} // namespace odometry
