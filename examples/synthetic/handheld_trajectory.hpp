#ifndef TERVALO_EXAMPLES_SYNTHETIC_HANDHELD_TRAJECTORY_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_HANDHELD_TRAJECTORY_HPP

// The motions of the realistic synthetic recordings, in the hall of
// makeHallScene (z up, gravity along -z): a person walking with a phone or a
// head-mounted camera (a loop at about 1 m/s with vertical bobbing and roll
// and pitch sway at the step frequency, head turns while walking), or a fast
// flight over the same loop. The camera looks along the walking direction;
// the IMU is mounted rotated against it (imuMount), so the trajectory's
// rotation and body rate are the IMU's. Starts at rest. Pure functions and
// immutable objects; any thread.

#include <Eigen/Core>

#include "examples/synthetic/synthetic_trajectory.hpp"

namespace test {

// A motion along an elliptic loop around the hall's centre. Lengths in
// metres, angles in radians, frequencies in Hz.
struct MotionProfile {
    // At rest until `start`, then the motion fades in over `rampDuration` seconds.
    double start = 1.0;
    double rampDuration = 2.0;
    // Mean speed along the loop.
    double speed = 1.0;
    // Semi-axes of the loop along x and y, and the IMU's height above the floor.
    double loopX = 7.0;
    double loopY = 4.0;
    double height = 1.5;
    // Vertical bobbing at the step frequency, lateral sway at half of it.
    double stepFrequency = 1.9;
    double bob = 0.02;
    double sway = 0.03;
    // Roll and pitch sway at the step frequency.
    double rollSway = 0.03;
    double pitchSway = 0.02;
    // Looking around: yaw away from the walking direction (two sines) and a
    // slow pitch up and down.
    double headTurn = 0.5;
    double headTurnFrequency = 0.13;
    double secondHeadTurn = 0.2;
    double secondHeadTurnFrequency = 0.31;
    double lookPitch = 0.15;
    double lookPitchFrequency = 0.07;
    // A slow change of height (flights).
    double climb = 0.0;
    double climbFrequency = 0.0;
    // Constant yaw away from the walking direction: -pi / 2 looks out of
    // the loop, at the walls.
    double lookAside = 0.0;
};

// A person walking at about 1 m/s.
MotionProfile walkingProfile();
// A fast flight: about 3.4 m/s and up to about 2.3 rad/s.
MotionProfile fastProfile();
// Walking the loop while looking at the walls beside it.
MotionProfile wallWatchingProfile();

// Rotated (about 90 degrees), slightly misaligned (about 1 degree) and
// offset (a few cm) IMU-to-camera transforms of camera 0; index 0, 1 or 2
// (std::out_of_range otherwise).
Eigen::Matrix4d imuMount(int index);

class HandheldTrajectory : public SyntheticTrajectory {
public:
    // `imuToCameraRotation`: the rotation of the IMU-to-camera transform of
    // the camera that looks along the walking direction.
    HandheldTrajectory(const MotionProfile &profile, const Eigen::Matrix3d &imuToCameraRotation);
    TrajectoryState at(double t) const override;

private:
    MotionProfile profile;
    Eigen::Matrix3d imuToCameraRotation;
};

} // namespace test

#endif
