#include "examples/synthetic/vibrating_rest.hpp"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

#include "examples/synthetic/handheld_trajectory.hpp"

namespace test {
namespace {

Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
    Eigen::Matrix3d m;
    m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return m;
}

// The right Jacobian of SO(3): the body rate of R0 Exp(theta(t)) is
// J_r(theta) theta'.
Eigen::Matrix3d rightJacobian(const Eigen::Vector3d &theta) {
    const double angle = theta.norm();
    const Eigen::Matrix3d k = skew(theta);
    if (angle < 1e-8) return Eigen::Matrix3d::Identity() - 0.5 * k;
    const double a2 = angle * angle;
    return Eigen::Matrix3d::Identity() - (1.0 - std::cos(angle)) / a2 * k +
           (angle - std::sin(angle)) / (a2 * angle) * k * k;
}

} // namespace

std::vector<VibrationTone> rotorVibration(double scale) {
    std::vector<VibrationTone> tones = {
        // Rotor imbalance, once per turn: four rotors at slightly different speeds.
        {48.6, 0.3, {0.35, 0.25, 0.6}, {0.020, 0.025, 0.015}},
        {49.7, 1.9, {-0.3, 0.35, 0.5}, {-0.025, 0.015, 0.02}},
        {50.8, 4.1, {0.25, -0.3, 0.65}, {0.015, -0.02, 0.015}},
        {51.9, 5.6, {-0.35, -0.25, 0.55}, {-0.02, -0.02, 0.01}},
        // Blade passing, twice per turn.
        {97.3, 2.7, {0.3, 0.2, 0.7}, {0.01, 0.015, 0.03}},
        {99.4, 0.8, {-0.2, 0.3, 0.6}, {0.015, -0.01, 0.025}},
        // A resonance of the frame.
        {23.3, 3.3, {0.4, 0.5, 0.3}, {0.03, 0.02, 0.04}},
    };
    for (VibrationTone &tone : tones) {
        tone.acceleration *= scale;
        tone.rate *= scale;
    }
    return tones;
}

VibratingRestTrajectory::VibratingRestTrajectory(const TrajectoryState &rest,
                                                 std::vector<VibrationTone> tones)
    : rest(rest), tones(std::move(tones)) {
    this->rest.velocity.setZero();
    this->rest.acceleration.setZero();
    this->rest.angularVelocity.setZero();
}

TrajectoryState VibratingRestTrajectory::at(double t) const {
    // Acceleration a sin(w t + p) and body-frame rotation vector
    // -(r / w) cos(w t + p) per tone: zero-mean displacements and angles.
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d theta = Eigen::Vector3d::Zero();
    Eigen::Vector3d thetaRate = Eigen::Vector3d::Zero();
    for (const VibrationTone &tone : tones) {
        const double w = 2.0 * M_PI * tone.frequency;
        const double s = std::sin(w * t + tone.phase);
        const double c = std::cos(w * t + tone.phase);
        offset -= tone.acceleration * (s / (w * w));
        velocity -= tone.acceleration * (c / w);
        acceleration += tone.acceleration * s;
        theta -= tone.rate * (c / w);
        thetaRate += tone.rate * s;
    }
    TrajectoryState state;
    // The shaking is along the IMU's axes at rest.
    state.position = rest.position + rest.rotation * offset;
    state.velocity = rest.rotation * velocity;
    state.acceleration = rest.rotation * acceleration;
    state.rotation = rest.rotation * Eigen::AngleAxisd(theta.norm(), theta.norm() > 0.0
                                                                          ? theta.normalized()
                                                                          : Eigen::Vector3d::UnitX())
                                         .toRotationMatrix();
    state.angularVelocity = rightJacobian(theta) * thetaRate;
    return state;
}

TrajectoryState vibratingRestPose(int mount) {
    const HandheldTrajectory walk(walkingProfile(), imuMount(mount).topLeftCorner<3, 3>());
    return walk.at(0.0);
}

RecordingSpec vibratingRestSpec(double seconds, double vibrationScale) {
    RecordingSpec setup = handheldSpec(Handheld::STEREO, seconds);
    setup.motion = RecordingSpec::Motion::VIBRATING_REST;
    setup.vibrationScale = vibrationScale;
    setup.frameRate = 20.0;
    setup.frameCount = static_cast<int>(std::lround(seconds * setup.frameRate));
    // Nothing moves enough to blur, and the exposure holds at rest.
    setup.exposureSteps.clear();
    setup.blurSamples = 1;
    setup.exposureTime = 0.0;
    setup.timeOrigin = 1403.715;
    setup.seed = 7;
    return setup;
}

} // namespace test
