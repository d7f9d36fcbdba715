#ifndef TERVALO_ODOMETRY_INITIAL_ORIENTATION_HPP
#define TERVALO_ODOMETRY_INITIAL_ORIENTATION_HPP

// The initial orientation of the odometry's initialisers, in two stages: a
// tilt-only orientation from the direction of gravity (an accelerometer
// vector), then a rotation about the vertical from the first heading source
// available (magnetometer, compass heading input, configured heading
// offset). Quaternions are (w, x, y, z); R(q) maps world (ENU) vectors into
// the IMU frame. Pure functions, callable from any thread.

#include <Eigen/Core>

namespace odometry {

struct HeadingSample;
struct Parameters;

struct MagnetometerReading {
    // IMU frame.
    Eigen::Vector3d field = Eigen::Vector3d::Zero();
    double declinationDegrees = 0.0;
};

struct ForwardProjection {
    // The IMU forward direction in the world frame of the gravity orientation.
    Eigen::Vector3d direction = Eigen::Vector3d::Zero();
    // Its horizontal part is long enough (>= 0.1) to carry a heading.
    bool valid = false;
};

struct InitialOrientation {
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    bool headingKnown = false;
};

// The minimal rotation turning the world vertical onto the direction of the
// acceleration (no rotation about the vertical).
Eigen::Vector4d gravityOrientation(const Eigen::Vector3d &acceleration);

// R(q_g)^T imuForward.
ForwardProjection forwardProjection(const Eigen::Vector4d &gravityOrientation,
                                    const Parameters &parameters);

// q_g turned about the vertical by the first usable source: the magnetometer
// reading, else the heading input (with a usable forward direction), else a
// non-zero configured heading offset; without any, q_g with the heading unknown.
// Null inputs are absent.
InitialOrientation headingFromSources(const Eigen::Vector4d &gravityOrientation,
                                      const MagnetometerReading *magnetometer,
                                      const HeadingSample *heading, const Parameters &parameters);

} // namespace odometry

#endif
