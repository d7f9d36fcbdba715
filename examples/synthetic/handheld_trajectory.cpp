/*
 * Describes closed-form motions of a camera rig around an elliptic loop, from which images and IMU
 * data can be synthesised consistently. A profile function picks the numbers, the constructor
 * stores them, and at() turns a time into the IMU's position, velocity, acceleration, attitude and
 * body rate. The derivatives are written out by hand or carried in Curve objects (value, first and
 * second derivative) instead of being differenced, so a change to the position must be matched in
 * them. at() depends on t and the stored members alone, so times may be asked for in any order.
 */
#include "examples/synthetic/handheld_trajectory.hpp"

#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

namespace test {

MotionProfile walkingProfile() { return MotionProfile(); }

// Fields not set here keep the MotionProfile defaults, so the loop stays 7 by 4 m. Its mean radius
// is about 5.7 m, and 3.4 m/s gives about 0.6 rad/s around it.
MotionProfile fastProfile() {
    MotionProfile p;
    p.start = 1.0;
    p.rampDuration = 3.0;
    p.speed = 3.4;
    p.stepFrequency = 0.5;
    p.bob = 0.0;
    p.sway = 0.15;
    p.rollSway = 0.15;
    p.pitchSway = 0.1;
    p.headTurn = 0.4;
    p.headTurnFrequency = 0.55;
    p.secondHeadTurn = 0.1;
    p.secondHeadTurnFrequency = 0.9;
    p.lookPitch = 0.1;
    p.lookPitchFrequency = 0.2;
    p.climb = 0.35;
    p.climbFrequency = 0.15;
    return p;
}

MotionProfile wallWatchingProfile() {
    MotionProfile p;
    p.lookAside = -0.5 * M_PI;
    // About 2 m from the long walls; small head turns keep the view on them.
    p.loopX = 8.5;
    p.loopY = 5.0;
    p.headTurn = 0.15;
    p.secondHeadTurn = 0.05;
    return p;
}

Eigen::Matrix4d imuMount(int index) {
    // Camera axes against the IMU's: a quarter turn about x, about y, and
    // the vehicle-style IMU (x forward, y left, z up).
    Eigen::Matrix3d base;
    Eigen::Vector3d misalignmentAxis;
    Eigen::Vector3d offset;
    switch (index) {
    case 0:
        base = Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
        misalignmentAxis = Eigen::Vector3d(0.3, -0.5, 0.8);
        offset = Eigen::Vector3d(0.04, -0.015, -0.02);
        break;
    case 1:
        base = Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
        misalignmentAxis = Eigen::Vector3d(-0.7, 0.2, 0.4);
        offset = Eigen::Vector3d(-0.03, 0.02, 0.01);
        break;
    case 2:
        base = cameraToVehicle().transpose();
        misalignmentAxis = Eigen::Vector3d(0.5, 0.6, -0.3);
        offset = Eigen::Vector3d(0.02, 0.035, -0.01);
        break;
    default: throw std::out_of_range("no IMU mount " + std::to_string(index));
    }
    const double misalignment = 1.0 * M_PI / 180.0;
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The small turn multiplies from the left, so its axis is in camera coordinates and it acts
    // after the quarter turn.
    m.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(misalignment, misalignmentAxis.normalized()).toRotationMatrix() * base;
    m.topRightCorner<3, 1>() = offset;
    return m;
}

HandheldTrajectory::HandheldTrajectory(const MotionProfile &profile,
                                       const Eigen::Matrix3d &imuToCameraRotation)
    : profile(profile), imuToCameraRotation(imuToCameraRotation) {}

TrajectoryState HandheldTrajectory::at(double t) const {
    const MotionProfile &p = profile;
    const Curve e = envelope(t, p.start, p.rampDuration);
    // The loop angle: a mean speed over the loop's mean radius, faded in.
    const double meanRadius = std::sqrt(0.5 * (p.loopX * p.loopX + p.loopY * p.loopY));
    // With semi-axes of 7 and 4 m the radius is sqrt(32.5), about 5.7 m, so 1 m/s becomes 0.175
    // rad/s, or about 36 s per loop. The speed itself varies around the ellipse.
    const Curve theta = (p.speed / meanRadius) * envelopeIntegral(t, p.start, p.rampDuration);
    const double s = std::sin(theta.value), c = std::cos(theta.value);
    const double w = theta.first;
    // Point of the loop and its derivatives by time (chain rule through theta).
    const Eigen::Vector2d loop(p.loopX * c, p.loopY * s);
    const Eigen::Vector2d tangent(-p.loopX * s, p.loopY * c);
    const Eigen::Vector2d loopVelocity = tangent * w;
    // The loop's second derivative by theta is -loop, which gives the centripetal term; the
    // tangent term acts while the speed is fading in.
    const Eigen::Vector2d loopAcceleration = -loop * w * w + tangent * theta.second;

    const double step = 2.0 * M_PI * p.stepFrequency;
    const Curve bob = product(e, sine(t, p.bob, step, 0.0));
    const Curve swayX = product(e, sine(t, p.sway, 0.5 * step, 0.4));
    const Curve swayY = product(e, sine(t, p.sway, 0.5 * step, 1.9));
    const Curve climb = product(e, sine(t, p.climb, 2.0 * M_PI * p.climbFrequency, 0.0));
    const Curve z = bob + climb;

    TrajectoryState state;
    state.position = Eigen::Vector3d(loop.x() + swayX.value, loop.y() + swayY.value, p.height + z.value);
    state.velocity = Eigen::Vector3d(loopVelocity.x() + swayX.first, loopVelocity.y() + swayY.first, z.first);
    state.acceleration = Eigen::Vector3d(loopAcceleration.x() + swayX.second,
                                         loopAcceleration.y() + swayY.second, z.second);

    // Yaw: the walking direction (the loop's tangent) plus head turns.
    const double tangentSquared = tangent.squaredNorm();
    Curve yaw;
    yaw.value = std::atan2(tangent.y(), tangent.x()) + p.lookAside;
    // The derivative of atan2 reduces to loopX * loopY * w over the squared tangent, because the
    // sine and cosine squares add up to 1. Both semi-axes must be non-zero.
    yaw.first = p.loopX * p.loopY / tangentSquared * w;
    yaw = yaw + product(e, sine(t, p.headTurn, 2.0 * M_PI * p.headTurnFrequency, 0.0)) +
          product(e, sine(t, p.secondHeadTurn, 2.0 * M_PI * p.secondHeadTurnFrequency, 1.0));
    const Curve pitch = product(e, sine(t, p.pitchSway, step, 0.6)) +
                        product(e, sine(t, p.lookPitch, 2.0 * M_PI * p.lookPitchFrequency, 0.3));
    const Curve roll = product(e, sine(t, p.rollSway, 0.5 * step, 2.2));
    Eigen::Matrix3d cameraToWorld;
    Eigen::Vector3d worldRate;
    cameraAttitude(yaw, pitch, roll, cameraToWorld, worldRate);
    state.rotation = cameraToWorld * imuToCameraRotation;
    // The world rate is turned into the IMU's axes, where a gyroscope measures.
    state.angularVelocity = state.rotation.transpose() * worldRate;
    return state;
}

} // namespace test
