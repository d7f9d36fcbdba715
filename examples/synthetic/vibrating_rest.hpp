#ifndef TERVALO_EXAMPLES_SYNTHETIC_VIBRATING_REST_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_VIBRATING_REST_HPP

// A vehicle standing on the ground with its rotors running: the rig is at
// rest in the hall of makeHallScene, at the start pose of the hand-held walk,
// while the rotors shake the IMU with tones of 20 to 100 Hz (rotor imbalance
// near 50 Hz, blade passing near 100 Hz, a frame resonance). The shaking is a
// real, tiny motion (micrometres, fractions of a milliradian), so the
// readings synthesizeImu makes of it integrate back to the truth; the
// readings themselves swing by metres per second squared and tenths of a
// radian per second. Pure functions and immutable objects; any thread.

#include <vector>

#include <Eigen/Core>

#include "examples/synthetic/recording_generator.hpp"
#include "examples/synthetic/synthetic_trajectory.hpp"

namespace test {

// One sinusoidal component of the vibration, in IMU coordinates.
struct VibrationTone {
    double frequency = 0.0; // Hz
    double phase = 0.0;     // radians
    // Amplitudes of the linear acceleration (m/s^2) and of the body rate (rad/s).
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d rate = Eigen::Vector3d::Zero();
};

// Four rotors a little apart in speed around 50 Hz, their blade passing near
// 100 Hz and a frame resonance near 23 Hz; `scale` multiplies every
// amplitude. At scale 1 the accelerometer swings by about 1 to 3 m/s^2 and
// the gyroscope by about 0.05 to 0.2 rad/s on each axis.
std::vector<VibrationTone> rotorVibration(double scale = 1.0);

// At rest at `rest` (the position and rotation are used), shaken by `tones`.
class VibratingRestTrajectory : public SyntheticTrajectory {
public:
    VibratingRestTrajectory(const TrajectoryState &rest, std::vector<VibrationTone> tones);
    TrajectoryState at(double t) const override;

private:
    TrajectoryState rest;
    std::vector<VibrationTone> tones;
};

// The rest pose: where the hand-held walk of the IMU mount starts.
TrajectoryState vibratingRestPose(int imuMount);

// `seconds` of 640 x 480 stereo frames at 20 Hz of the vibrating vehicle at
// rest with a 200 Hz consumer-MEMS IMU (the noise and biases of the hand-held
// recordings) on a rotated, misaligned and offset mount, image noise, its
// own time origin. `vibrationScale` multiplies the rotor vibration (0: none).
RecordingSpec vibratingRestSpec(double seconds, double vibrationScale = 1.0);

} // namespace test

#endif
