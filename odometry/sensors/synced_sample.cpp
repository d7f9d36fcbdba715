#include "odometry/sensors/synced_sample.hpp"

namespace odometry {

void SyncedSample::reset() {
    imu = ImuSample();
    frameSet.reset();
    barometer.reset();
    magnetometer.reset();
    altitude.reset();
    heading.reset();
    vps.reset();
    velocity.reset();
    speed.reset();
    // Keeps the capacity: the synchroniser reuses one sample per step.
    lidar.clear();
    calibratedAltitude.reset();
    filteredAltitude.reset();
    magnetometerOutput.reset();
}

} // namespace odometry
