#ifndef TERVALO_EXAMPLES_SYNTHETIC_SYNTHETIC_TRAJECTORY_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_SYNTHETIC_TRAJECTORY_HPP

// Ground truth for synthetic sequences: motions with analytic velocity,
// acceleration and body rate (SyntheticTrajectory; here the smooth 3-D path
// through the textured room of render.hpp, z up, gravity along -z), and the
// inertial, barometric and compass readings a device on them would give
// (white noise and bias random walks from raw mt19937 draws, so a seed gives
// the same sequence with every standard library). On the room path the IMU
// frame is camera 0's: x right, y down, z forward. Pure functions and
// immutable objects; any thread.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "examples/synthetic/trajectory_curves.hpp"

namespace test {

struct TrajectoryState {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    // IMU-to-world rotation.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // IMU frame, rad/s.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
};

// Camera axes (x right, y down, z forward) into a vehicle frame (x forward,
// y left, z up).
Eigen::Matrix3d cameraToVehicle();

// The camera-to-world rotation of a camera that looks along world +x, level,
// at zero angles, turned by yaw (about world z), then pitch (about the
// turned y axis), then roll (about the turned x axis); and its angular
// velocity in world coordinates.
void cameraAttitude(const Curve &yaw, const Curve &pitch, const Curve &roll,
                    Eigen::Matrix3d &cameraToWorld, Eigen::Vector3d &worldRate);

// The IMU's motion as a function of time (seconds from the start of the motion).
class SyntheticTrajectory {
public:
    virtual ~SyntheticTrajectory() = default;
    virtual TrajectoryState at(double t) const = 0;
};

// At rest until `start`, then the motion fades in over `rampDuration`
// seconds: a Lissajous loop of about 2.8 x 2.2 x 0.5 m around (0, 0, 1.4)
// at up to about 1.2 m/s, turning up to 60 degrees in yaw and a few degrees
// in pitch and roll. `scale` multiplies the translation amplitudes.
class RoomTrajectory : public SyntheticTrajectory {
public:
    explicit RoomTrajectory(double start = 0.3, double rampDuration = 2.0, double scale = 1.0);
    TrajectoryState at(double t) const override;

private:
    double start;
    double rampDuration;
    double scale;
};

// The same start, then one closed loop of about 2.4 x 1.0 x 0.4 m around
// (0, 0, 1.4) every `period` seconds, turning up to 45 degrees in yaw: once
// the start has faded in, the pose at t + period is the pose at t, so a
// second lap sees exactly what the first one saw.
class RoomLoopTrajectory : public SyntheticTrajectory {
public:
    explicit RoomLoopTrajectory(double period, double start = 0.3, double rampDuration = 2.0);
    TrajectoryState at(double t) const override;

private:
    double period;
    double start;
    double rampDuration;
};

// Per-sample noise of the IMU readings and the walk of their biases.
struct ImuErrors {
    // Standard deviations of each reading, rad/s and m/s^2.
    double gyroNoise = 0.0;
    double accNoise = 0.0;
    // Bias random walks, per square root of a second.
    double gyroBiasWalk = 0.0;
    double accBiasWalk = 0.0;
    // Biases at time 0.
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    // Sudden bias changes (a knock, a temperature jump): from `time` on the
    // biases are offset by these.
    struct BiasStep {
        double time = 0.0;
        Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
        Eigen::Vector3d acc = Eigen::Vector3d::Zero();
    };
    std::vector<BiasStep> biasSteps;
};

// Noise of a consumer MEMS IMU at 200 Hz (noise densities of about 2e-4
// rad/s/sqrt(Hz) and 2e-3 m/s^2/sqrt(Hz)), with small initial biases.
ImuErrors realisticImuErrors();

struct ImuReading {
    double time = 0.0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

// The mean of f over [start, end] (f(start) when they coincide), accurate
// far beyond the motion of an IMU interval.
Eigen::VectorXd intervalMean(const std::function<Eigen::VectorXd(double)> &f, double start,
                             double end);

// Readings at n / rate for n = 0, 1, ... while n / rate <= end: body rate
// and specific force R^T (a + g e_z) of the path, each the mean over the
// interval (n - 1) / rate .. n / rate as a real IMU reports it (reading 0
// the instant 0), plus biases and noise.
std::vector<ImuReading> synthesizeImu(const SyntheticTrajectory &trajectory, double rate, double end,
                                      double gravity, const ImuErrors &errors,
                                      std::uint32_t seed);

// Length of the path between two times, summed over steps of `step` seconds.
double pathLength(const SyntheticTrajectory &trajectory, double start, double end, double step = 0.01);

// Pressure (hPa) of the standard atmosphere at an altitude (m).
double standardAtmospherePressure(double altitude);

// Compass heading (degrees clockwise from +y, "north") of an IMU-frame direction.
double compassHeading(const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &imuDirection);

} // namespace test

#endif
