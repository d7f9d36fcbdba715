#ifndef TERVALO_ODOMETRY_IMU_SAMPLE_SYNC_HPP
#define TERVALO_ODOMETRY_IMU_SAMPLE_SYNC_HPP

// odometry::ImuSampleSync pairs the gyroscope and accelerometer streams into
// one stream of IMU samples: one per gyroscope reading, each with the
// accelerometer reading nearest in time (no interpolation). The gyroscope
// stream leads; accelerometer readings are reused or skipped as needed.
// Owned by the control object. Every operation takes the object's mutex, so
// the two streams may be fed from different threads.

#include <memory>

#include <Eigen/Core>

#include "odometry/sensors/synced_sample.hpp"

namespace odometry {

struct Parameters;

class ImuSampleSync {
public:
    // Reads `imuSyncLeaderSamples`, the number of gyroscope readings buffered
    // before one is paired; 0 throws std::invalid_argument.
    static std::unique_ptr<ImuSampleSync> create(const Parameters &parameters);

    virtual ~ImuSampleSync() = default;
    virtual void addAccelerometer(double time, const Eigen::Vector3d &value) = 0;
    virtual void addGyroscope(double time, const Eigen::Vector3d &value) = 0;
    // Writes the next paired sample; false (nothing removed) when none is ready.
    virtual bool nextImuSample(ImuSample &out) = 0;
};

} // namespace odometry

#endif
