#ifndef TERVALO_ODOMETRY_BAROMETER_HPP
#define TERVALO_ODOMETRY_BAROMETER_HPP

// odometry::Barometer, the barometer fusion: turns air pressure into altitude
// calibrated against reference altitudes (global pose inputs and the
// odometry's own altitude) and writes the results into the synchronised
// sample. Owned by the control object, which lends it to the EKF session;
// used only on the thread that processes synchronised samples.

#include "odometry/synced_sample.hpp"
#include "util/optional.hpp"

namespace odometry {

class DebugPublisher;

// The part of the barometer that reference sources talk to.
class BarometerCalibration {
public:
    virtual void reset() = 0;
    // kind 0: a global pose input's altitude; 1: the odometry's own altitude.
    virtual void addAltitudeReference(double altitude, double time, double varianceScale,
                                      int kind) = 0;
    virtual bool hasAltitudeReference() const = 0;
    virtual ~BarometerCalibration() = default;
};

class Barometer : public BarometerCalibration {
public:
    // Fills the sample's `calibratedAltitude` and `filteredAltitude`.
    virtual void process(SyncedSample &sample) = 0;
    virtual Optional<AltitudeSample> latestCalibratedAltitude() const = 0;
    // May be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
