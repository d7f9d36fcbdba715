/*
 * Fixes the tilt from gravity first, then turns that result about the world vertical, which leaves
 * the tilt as it was. The magnetometer and compass branches share one scheme: map a known
 * IMU-frame vector into the tilt-only world, measure its yaw there, and turn by the difference
 * from the yaw it should have. forwardProjection supplies that vector for the compass branch and
 * tells whether it is usable.
 */
#include "odometry/initial_orientation.hpp"

#include <cmath>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "util/inertial_math.hpp"
#include "util/rotation.hpp"

namespace odometry {

namespace {

// R(q_g) Rz(a).
Eigen::Vector4d turnedAboutVertical(const Eigen::Vector4d &gravityOrientation, double angle) {
    // The turn stands on the right, so it acts on world vectors before the tilt does; the vertical
    // is its axis and keeps its direction in the IMU frame.
    const Eigen::Quaterniond q =
        util::quaternionFromWxyz(gravityOrientation) *
        Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    return util::quaternionToWxyz(q);
}

Eigen::Matrix3d rotationOf(const Eigen::Vector4d &q) {
    return util::quaternionFromWxyz(q).toRotationMatrix();
}

} // namespace

Eigen::Vector4d gravityOrientation(const Eigen::Vector3d &acceleration) {
    return util::quaternionToWxyz(
        Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), acceleration));
}

ForwardProjection forwardProjection(const Eigen::Vector4d &gravityOrientation,
                                    const Parameters &parameters) {
    ForwardProjection result;
    result.direction = rotationOf(gravityOrientation).transpose() * parameters.imuForward;
    // For a unit forward vector, 0.1 is about 5.7 degrees off the vertical; closer than that,
    // small tilt errors would swing the yaw widely.
    result.valid = result.direction.head<2>().norm() >= 0.1;
    return result;
}

InitialOrientation headingFromSources(const Eigen::Vector4d &gravityOrientation,
                                      const MagnetometerReading *magnetometer,
                                      const HeadingSample *heading, const Parameters &parameters) {
    const double offset =
        static_cast<double>(parameters.odometry.initialHeadingDegrees) * M_PI / 180.0;
    InitialOrientation result;
    if (magnetometer) {
        Eigen::Vector3d field = magnetometer->field;
        const std::vector<double> &bias = parameters.odometry.initialBma;
        if (bias.size() == 3) field -= Eigen::Vector3d(bias[0], bias[1], bias[2]);
        const Eigen::Vector3d w = rotationOf(gravityOrientation).transpose() * field;
        // The inverse of R(q_g) Rz(a) lowers a yaw by a: a field measured at 100 degrees that
        // belongs at 90 needs a = 10 with a zero offset.
        const double angle = std::atan2(w.y(), w.x()) -
                             util::headingToEnuYaw(magnetometer->declinationDegrees) + offset;
        result.orientation = turnedAboutVertical(gravityOrientation, angle);
        result.headingKnown = true;
        return result;
    }
    if (heading) {
        // A heading without a usable forward direction falls through to the configured offset.
        const ForwardProjection forward = forwardProjection(gravityOrientation, parameters);
        if (forward.valid) {
            const double angle = std::atan2(forward.direction.y(), forward.direction.x()) -
                                 util::headingToEnuYaw(heading->heading) + offset;
            result.orientation = turnedAboutVertical(gravityOrientation, angle);
            result.headingKnown = true;
            return result;
        }
    }
    // A NaN offset counts as given.
    if (!(offset == 0.0)) {
        result.orientation = turnedAboutVertical(gravityOrientation, offset);
        result.headingKnown = true;
        return result;
    }
    result.orientation = gravityOrientation;
    return result;
}

} // namespace odometry
