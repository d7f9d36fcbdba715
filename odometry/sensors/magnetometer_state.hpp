#ifndef TERVALO_ODOMETRY_MAGNETOMETER_STATE_HPP
#define TERVALO_ODOMETRY_MAGNETOMETER_STATE_HPP

// odometry::MagnetometerState turns raw magnetometer readings into the IMU
// frame and attaches the magnetic declination; publishMagnetometerDebug shows
// a processed reading to the debug publisher. The state is owned by the
// control object; both are used only on the thread that processes
// synchronised samples.

#include <memory>

#include <Eigen/Core>

namespace odometry {

class DebugPublisher;
struct MagnetometerSample;
struct Parameters;

class MagnetometerState {
public:
    struct Output {
        double time = 0.0;
        // The reading turned into the IMU frame.
        Eigen::Vector3d field = Eigen::Vector3d::Zero();
        // Degrees east of north.
        double declinationDegrees = 0.0;
        Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
    };

    // The parameters must outlive the state.
    static std::unique_ptr<MagnetometerState> create(const Parameters &parameters);

    virtual ~MagnetometerState() = default;
    // The declination comes from the sample's world field when it has one,
    // else from `magneticDeclinationDegrees`. A declination of exactly 0 warns
    // once per state.
    virtual Output process(const MagnetometerSample &sample) = 0;
};

// Hands the publisher (nothing when null) the measured field direction,
// (R(q)^T (field - bias)) normalised, and the reference direction: the
// normalised world field, or north turned by the configured declination when
// the output has no world field. `orientation` is (w, x, y, z).
void publishMagnetometerDebug(const Parameters &parameters, const MagnetometerState::Output &output,
                              const Eigen::Vector3d &bias, const Eigen::Vector4d &orientation,
                              DebugPublisher *publisher);

} // namespace odometry

#endif
