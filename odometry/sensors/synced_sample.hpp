#ifndef TERVALO_ODOMETRY_SYNCED_SAMPLE_HPP
#define TERVALO_ODOMETRY_SYNCED_SAMPLE_HPP

// odometry::SyncedSample, the odometry's unit of work: one paired IMU sample
// with the frame set and auxiliary samples that the input synchroniser
// attached to its instant; and the input records the synchroniser queues.
// Plain values. The synchroniser fills a sample on the processing thread and
// hands it to its consumer, which may add derived values before the back end
// reads it; a sample shares its frame set and lidar samples.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/sensors/magnetometer_state.hpp"
#include "util/optional.hpp"
#include "odometry/visual_update/vps_sample.hpp"

namespace tracker {
class FrameSet;
}

namespace util {
struct LidarSample;
}

namespace odometry {

// A gyroscope reading paired with the accelerometer reading nearest in time.
// An output trigger queued by the input synchroniser.
struct SampleSyncTrigger {
    double time = 0.0;
    // Starts equal to time.
    double outputTime = 0.0;
    std::int32_t tag = 0;
};

struct ImuSample {
    // The gyroscope reading's time, seconds; also the synchronised sample's time.
    double time = 0.0;
    double accelerometerTime = 0.0;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
};

struct BarometerSample {
    double time = 0.0;
    // Hectopascals.
    double pressure = 0.0;
    // Kelvins.
    Optional<double> temperature;
};

struct MagnetometerSample {
    double time = 0.0;
    // Sensor frame, as given to the input.
    Eigen::Vector3d field = Eigen::Vector3d::Zero();
    // The world magnetic field last given to the synchroniser when the reading
    // was queued; zero when none was given.
    Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
};

struct AltitudeSample {
    double time = 0.0;
    // Metres.
    float altitude = 0.0f;
    double variance = 0.0;
};

struct HeadingSample {
    double time = 0.0;
    // Compass degrees: 0 north, 90 east.
    float heading = 0.0f;
};

struct VelocitySample {
    double time = 0.0;
    // World frame.
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    // False for a velocity input; true when derived from pose inputs.
    bool generated = false;
};

struct SpeedSample {
    double time = 0.0;
    double speed = 0.0;
    double variance = 0.0;
};

struct SyncedSample {
    ImuSample imu;
    // Its `time` holds the processing time (input time minus the time shift),
    // its `inputTime` the input time and its `sequenceNumber` the number of
    // frame sets the synchroniser accepted before it.
    std::shared_ptr<tracker::FrameSet> frameSet;
    Optional<BarometerSample> barometer;
    Optional<MagnetometerSample> magnetometer;
    Optional<AltitudeSample> altitude;
    Optional<HeadingSample> heading;
    Optional<VpsSample> vps;
    Optional<VelocitySample> velocity;
    Optional<SpeedSample> speed;
    // Only filled together with a frame set.
    std::vector<std::shared_ptr<util::LidarSample>> lidar;
    // Written by the barometer fusion.
    Optional<AltitudeSample> calibratedAltitude;
    Optional<AltitudeSample> filteredAltitude;
    // Written by the control object through the magnetometer state.
    Optional<MagnetometerState::Output> magnetometerOutput;

    // Empty again: no frame set, no lidar samples, every optional absent,
    // every number 0. Releases the shared frame set and lidar samples.
    void reset();
};

} // namespace odometry

#endif
