/*
 * Rotates magnetometer readings into the IMU frame, settles which declination goes with them, and
 * prepares measured and reference directions for debugging. The output of process() still contains
 * the sensor bias; publishMagnetometerDebug takes the bias separately and subtracts it before
 * turning the field into the world frame. In both places a world field of all zeros means that
 * none was given.
 */
#include "odometry/sensors/magnetometer_state.hpp"

#include <cmath>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "util/error.hpp"
#include "util/inertial_math.hpp"

namespace odometry {
namespace {

bool isNonZero(const Eigen::Vector3d &v) { return (v.array() != 0.0).any(); }

class MagnetometerStateImplementation final : public MagnetometerState {
public:
    // The matrix is copied, but the declination is read through the pointer on each call, so only
    // a later change to the latter is seen.
    explicit MagnetometerStateImplementation(const Parameters &parameters)
        : parameters(&parameters), imuToMagnetometer(parameters.imuToMagnetometer) {}

    Output process(const MagnetometerSample &sample) override {
        double declination = parameters->odometry.magneticDeclinationDegrees;
        if (isNonZero(sample.worldField)) {
            // The world field is in ENU: its angle from north, clockwise.
            const Eigen::Vector3d &w = sample.worldField;
            // atan2 gives the angle from east, counter-clockwise. A field with equal east and
            // north parts is at 45 degrees, so the declination is 90 - 45 = 45; one pointing north
            // gives 0.
            declination = 90.0 - std::atan2(w.y(), w.x()) * 180.0 / M_PI;
        }
        if (declination == 0.0 && !warned) {
            util::warn("Assuming zero declination with magnetometer sample(s). For better "
                       "accuracy, use addWorldMagneticField() or set the parameter "
                       "`magneticDeclinationDegrees`.\n");
            warned = true;
        }
        Output output;
        output.time = sample.time;
        // The transpose inverts the matrix only because it is a rotation.
        output.field = imuToMagnetometer.transpose() * sample.field;
        output.declinationDegrees = declination;
        output.worldField = sample.worldField;
        return output;
    }

private:
    const Parameters *parameters;
    bool warned = false;
    Eigen::Matrix3d imuToMagnetometer;
};

} // namespace

std::unique_ptr<MagnetometerState> MagnetometerState::create(const Parameters &parameters) {
    return std::make_unique<MagnetometerStateImplementation>(parameters);
}

void publishMagnetometerDebug(const Parameters &parameters, const MagnetometerState::Output &output,
                              const Eigen::Vector3d &bias, const Eigen::Vector4d &orientation,
                              DebugPublisher *publisher) {
    if (!publisher) return;
    Eigen::Vector3d measured =
        util::quaternionRotationMatrix(orientation).transpose() * (output.field - bias);
    // A zero vector stays zero instead of becoming NaN.
    if (measured.norm() > 0.0) measured /= measured.norm();

    Eigen::Vector3d reference;
    if (isNonZero(output.worldField)) {
        reference = output.worldField;
        if (reference.norm() > 0.0) reference /= reference.norm();
    } else {
        const double yaw = util::headingToEnuYaw(parameters.odometry.magneticDeclinationDegrees);
        // Already of unit length, and horizontal, whereas the measured direction keeps its
        // vertical part.
        reference = Eigen::Vector3d(std::cos(yaw), std::sin(yaw), 0.0);
    }
    publisher->publishMagnetometer(output.time, measured.cast<float>(), reference.cast<float>());
}

} // namespace odometry
