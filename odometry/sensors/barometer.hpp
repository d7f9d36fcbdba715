#ifndef TERVALO_ODOMETRY_BAROMETER_HPP
#define TERVALO_ODOMETRY_BAROMETER_HPP

// odometry::Barometer, the barometer fusion: turns air pressure into altitude
// calibrated against reference altitudes (global pose inputs and the
// odometry's own altitude) and writes the results into the synchronised
// sample. Owned by the control object, which lends it to the EKF session;
// used only on the thread that processes synchronised samples.

#include <memory>

#include "odometry/sensors/synced_sample.hpp"
#include "util/optional.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

// What the barometer filters show the debug publisher.
struct BarometerDebugRecord {
    // The filter's last prediction time.
    double time = 0.0;
    // 0 when there is none.
    float referenceAltitude = 0.0f;
    // The newest barometric altitude; 0 when there is none.
    float barometerAltitude = 0.0f;
    // The barometric altitude minus the estimated bias.
    float correctedAltitude = 0.0f;
};

// The part of the barometer that reference sources talk to.
class BarometerCalibration {
public:
    // Forgets the bias estimate and the pressure calibration, so that the
    // next reference fixes both anew.
    virtual void reset() = 0;
    // kind 0: a global pose input's altitude or the odometry's own altitude;
    // 1: a secondary source. A positive variance scale multiplies the
    // reference variance.
    virtual void addAltitudeReference(double altitude, double time, double varianceScale,
                                      int kind) = 0;
    // True once any reference was offered; never cleared.
    virtual bool hasAltitudeReference() const = 0;
    virtual ~BarometerCalibration() = default;
};

class Barometer : public BarometerCalibration {
public:
    // With `useAhrs` it also keeps the two-state altitude filter. The
    // parameters must outlive the object.
    static std::unique_ptr<Barometer> create(const Parameters &parameters, bool useAhrs);

    // Fills the sample's `calibratedAltitude` and `filteredAltitude`. Call
    // once per synchronised sample, after offering that sample's references.
    virtual void process(SyncedSample &sample) = 0;
    virtual Optional<AltitudeSample> latestCalibratedAltitude() const = 0;
    // May be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
