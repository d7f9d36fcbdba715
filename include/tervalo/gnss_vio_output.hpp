#ifndef TERVALO_API_GNSS_VIO_OUTPUT_HPP
#define TERVALO_API_GNSS_VIO_OUTPUT_HPP

// The global (WGS84) form of one VIO output: coordinates, ENU orientation,
// velocity and uncertainty, the source of the global reference and derived
// angles. Made by the session from its pool and shared with the VioOutput
// that carries it; read-only once delivered, callable from any thread.

#include "tervalo/camera_pose.hpp"
#include "tervalo/types.hpp"

namespace tervalo {

enum class GnssVioOutputStatus : int { VIO = 0, GNSS = 1, VPS = 2 };

class GnssVioOutput {
public:
    WgsCoordinates coordinates;
    Quaternion orientation;  // local-to-world in the ENU frame of the global reference
    Vector3d velocity;  // ENU, m/s
    Vector3d angularVelocity;
    Matrix3d enuPositionCovariance{};
    Matrix3d velocityCovariance{};
    GnssVioOutputStatus status = GnssVioOutputStatus::VIO;

    // Direction of travel in degrees clockwise from north, [0, 360); 0 when not moving.
    virtual double getCourse() const = 0;
    // Direction of the device's forward axis in degrees clockwise from north;
    // -1 without a configured forward direction, 0 when it points straight up or down.
    virtual double getHeading() const = 0;
    // Elevation of the forward axis in degrees (positive up); -1 without a forward direction.
    virtual double getPitch() const = 0;
    // Rotation about the forward axis in degrees.
    virtual double getRoll() const = 0;
    // Pose of the camera in the ENU frame at `origin`. Throws std::out_of_range
    // for a camera the output has no camera for.
    virtual CameraPose getEnuCameraPose(int cameraIndex, const WgsCoordinates &origin) const = 0;
    virtual ~GnssVioOutput() = default;
};

} // namespace tervalo

#endif
