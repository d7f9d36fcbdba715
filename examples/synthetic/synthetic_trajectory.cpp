/*
 * Describes camera motions in closed form and turns them into simulated sensor readings. The at()
 * of each trajectory hands six sine waves to roomPath, which fades them in and gets the rotation
 * and its rate from cameraAttitude. synthesizeImu samples such a path through intervalMean and
 * adds biases and noise. Velocity and acceleration are the derivatives of the same curves as the
 * position, so changing a wave keeps the three consistent.
 */
#include "examples/synthetic/synthetic_trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "examples/synthetic/random_draws.hpp"
#include "examples/synthetic/trajectory_curves.hpp"

namespace test {
namespace {

constexpr double CENTRE_HEIGHT = 1.4;
constexpr double INITIAL_YAW = 0.3;

} // namespace

Eigen::Matrix3d cameraToVehicle() {
    Eigen::Matrix3d m;
    // The columns are the images of the camera axes: x (right) becomes (0, -1, 0), y (down) (0, 0,
    // -1) and z (forward) (1, 0, 0).
    m << 0.0, 0.0, 1.0, -1.0, 0.0, 0.0, 0.0, -1.0, 0.0;
    return m;
}

void cameraAttitude(const Curve &yaw, const Curve &pitch, const Curve &roll,
                    Eigen::Matrix3d &cameraToWorld, Eigen::Vector3d &worldRate) {
    const Eigen::Matrix3d rz = Eigen::AngleAxisd(yaw.value, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d ry =
        Eigen::AngleAxisd(pitch.value, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d rx =
        Eigen::AngleAxisd(roll.value, Eigen::Vector3d::UnitX()).toRotationMatrix();
    cameraToWorld = rz * ry * rx * cameraToVehicle();
    // Each rate acts about its axis as turned by the rotations to its left: yaw about the fixed z,
    // pitch about rz * y, roll about rz * ry * x. Reordering the product above means changing this
    // sum too.
    worldRate = yaw.first * Eigen::Vector3d::UnitZ() + pitch.first * (rz * Eigen::Vector3d::UnitY()) +
                roll.first * (rz * ry * Eigen::Vector3d::UnitX());
}

namespace {

// One sine of a room path: amplitude, angular frequency (rad/s), phase.
struct Wave {
    double amplitude;
    double frequency;
    double phase;
};

// A room path: x, y, z around (0, 0, CENTRE_HEIGHT) and yaw (around
// INITIAL_YAW), pitch, roll, each one sine faded in from `start` over
// `rampDuration`.
TrajectoryState roomPath(double t, double start, double rampDuration, const Wave (&waves)[6]) {
    const Curve e = envelope(t, start, rampDuration);
    // The product rule carries the fade's own slope into velocity and acceleration; before start
    // the fade is zero, and so is every wave.
    const auto wave = [&](int k) { return product(e, sine(t, waves[k].amplitude, waves[k].frequency, waves[k].phase)); };
    const Curve x = wave(0);
    const Curve y = wave(1);
    const Curve z = wave(2);
    Curve yaw = wave(3);
    yaw.value += INITIAL_YAW;
    const Curve pitch = wave(4);
    const Curve roll = wave(5);

    TrajectoryState s;
    s.position = Eigen::Vector3d(x.value, y.value, CENTRE_HEIGHT + z.value);
    s.velocity = Eigen::Vector3d(x.first, y.first, z.first);
    s.acceleration = Eigen::Vector3d(x.second, y.second, z.second);
    Eigen::Vector3d worldRate;
    cameraAttitude(yaw, pitch, roll, s.rotation, worldRate);
    s.angularVelocity = s.rotation.transpose() * worldRate;
    return s;
}

} // namespace

RoomTrajectory::RoomTrajectory(double start, double rampDuration, double scale)
    : start(start), rampDuration(rampDuration), scale(scale) {}

TrajectoryState RoomTrajectory::at(double t) const {
    const Wave waves[6] = {{1.4 * scale, 2.0 * M_PI / 9.0, 0.0}, {1.1 * scale, 2.0 * M_PI / 6.5, 0.7},
                           {0.25 * scale, 2.0 * M_PI / 4.0, 1.1}, {1.0, 0.45, 0.0},
                           {0.15, 0.8, 0.3},                      {0.12, 1.1, 0.9}};
    return roomPath(t, start, rampDuration, waves);
}

RoomLoopTrajectory::RoomLoopTrajectory(double period, double start, double rampDuration)
    : period(period), start(start), rampDuration(rampDuration) {}

TrajectoryState RoomLoopTrajectory::at(double t) const {
    // Harmonics of one lap only, so that every lap is the same.
    const double w = 2.0 * M_PI / period;
    // With a period of 10 s, w is about 0.628 rad/s and the 3 * w waves repeat every 3.33 s. A
    // frequency that is no whole multiple of w would keep the loop from closing.
    const Wave waves[6] = {{1.2, w, 0.0}, {0.5, 2.0 * w, 0.7}, {0.2, 3.0 * w, 1.1},
                           {0.8, w, 0.0}, {0.1, 2.0 * w, 0.3}, {0.08, 3.0 * w, 0.9}};
    return roomPath(t, start, rampDuration, waves);
}

ImuErrors realisticImuErrors() {
    ImuErrors errors;
    // Per reading: 2e-4 * sqrt(200) is about 0.0028. synthesizeImu does not rescale it, so another
    // rate means another noise density.
    errors.gyroNoise = 0.003;
    errors.accNoise = 0.03;
    errors.gyroBiasWalk = 2e-5;
    errors.accBiasWalk = 3e-4;
    errors.gyroBias = Eigen::Vector3d(0.002, -0.003, 0.001);
    errors.accBias = Eigen::Vector3d(0.02, -0.015, 0.01);
    return errors;
}

Eigen::VectorXd intervalMean(const std::function<Eigen::VectorXd(double)> &f, double start,
                             double end) {
    // Three-node Gauss-Legendre on [-1, 1]: exact for polynomials up to degree five.
    constexpr double NODE = 0.7745966692414834;
    constexpr double OUTER_WEIGHT = 5.0 / 18.0;
    constexpr double CENTRE_WEIGHT = 8.0 / 18.0;
    const double centre = 0.5 * (start + end);
    const double half = 0.5 * (end - start);
    // The weights add up to 18/18, which makes this a mean and not an integral. From 0 to 0.005 s
    // the nodes lie near 0.00056, 0.0025 and 0.00444 s.
    return OUTER_WEIGHT * (f(centre - NODE * half) + f(centre + NODE * half)) +
           CENTRE_WEIGHT * f(centre);
}

std::vector<ImuReading> synthesizeImu(const SyntheticTrajectory &trajectory, double rate, double end,
                                      double gravity, const ImuErrors &errors,
                                      std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto noise = [&rng](double sigma) {
        return Eigen::Vector3d(gaussian(rng, sigma), gaussian(rng, sigma), gaussian(rng, sigma));
    };
    std::vector<ImuReading> readings;
    Eigen::Vector3d gyroBias = errors.gyroBias;
    Eigen::Vector3d accBias = errors.accBias;
    const double dt = 1.0 / rate;
    for (int n = 0; n / rate <= end; ++n) {
        ImuReading r;
        r.time = n / rate;
        // A MEMS IMU reports the mean over the interval that ends at the
        // stamp (the first reading has no interval before it).
        const Eigen::VectorXd motion = intervalMean(
            [&trajectory, gravity](double t) {
                const TrajectoryState s = trajectory.at(t);
                Eigen::VectorXd rateAndForce(6);
                // At rest only the reaction to gravity is left, pointing up: a level room camera,
                // whose y axis points down, reads (0, -gravity, 0).
                rateAndForce << s.angularVelocity,
                    s.rotation.transpose() * (s.acceleration + Eigen::Vector3d(0.0, 0.0, gravity));
                return rateAndForce;
            },
            std::max(0.0, r.time - dt), r.time);
        Eigen::Vector3d gyroStep = Eigen::Vector3d::Zero();
        Eigen::Vector3d accStep = Eigen::Vector3d::Zero();
        // Summed afresh for each reading and kept out of the walking biases, so a step is not
        // added twice; the steps may be listed in any order.
        for (const ImuErrors::BiasStep &step : errors.biasSteps) {
            if (r.time < step.time) continue;
            gyroStep += step.gyro;
            accStep += step.acc;
        }
        r.gyroscope = motion.head<3>() + gyroBias + gyroStep + noise(errors.gyroNoise);
        r.accelerometer = motion.tail<3>() + accBias + accStep + noise(errors.accNoise);
        readings.push_back(r);
        // Walked after the reading is stored, so reading 0 has the initial biases. Variances add:
        // 200 steps scaled by sqrt(0.005) spread by gyroBiasWalk after one second.
        gyroBias += noise(errors.gyroBiasWalk * std::sqrt(dt));
        accBias += noise(errors.accBiasWalk * std::sqrt(dt));
    }
    return readings;
}

double pathLength(const SyntheticTrajectory &trajectory, double start, double end, double step) {
    double length = 0.0;
    Eigen::Vector3d previous = trajectory.at(start).position;
    // The 1e-12 lets the last step reach end despite rounding in t. A remainder shorter than step
    // is left out: 0 to 1 by 0.3 stops at 0.9. step must be positive.
    for (double t = start + step; t <= end + 1e-12; t += step) {
        const Eigen::Vector3d p = trajectory.at(t).position;
        length += (p - previous).norm();
        previous = p;
    }
    return length;
}

double standardAtmospherePressure(double altitude) {
    // The inverse of the barometric formula of the standard atmosphere.
    constexpr double SEA_LEVEL_PASCALS = 101325.0;
    constexpr double SCALE_HEIGHT = 44330.76923076923;
    constexpr double EXPONENT = 5.255781292873008;
    // Dividing by 100 gives hectopascals: 1013.25 at altitude 0, about 898.7 at 1000 m. Above
    // SCALE_HEIGHT the base is negative and the result NaN.
    return SEA_LEVEL_PASCALS * std::pow(1.0 - altitude / SCALE_HEIGHT, EXPONENT) / 100.0;
}

double compassHeading(const Eigen::Matrix3d &imuToWorld, const Eigen::Vector3d &imuDirection) {
    const Eigen::Vector3d d = imuToWorld * imuDirection;
    // With x as the first argument, +y gives 0, +x 90 and -x -90; the vertical part is ignored.
    return std::atan2(d.x(), d.y()) * 180.0 / M_PI;
}

} // namespace test
