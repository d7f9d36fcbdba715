#ifndef TERVALO_ODOMETRY_BAROMETER_STATE_HPP
#define TERVALO_ODOMETRY_BAROMETER_STATE_HPP

// odometry::BarometerState converts air pressure into altitude with the
// barometric formula, calibrated at the pressure measured when a reference
// altitude was known. Owned by the barometer; used only on the thread that
// processes synchronised samples.

#include <memory>

#include "odometry/sensors/synced_sample.hpp"
#include "util/optional.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

// Altitude (m) of a pressure (hPa) in the standard atmosphere: 0 at 1013.25.
double standardAtmosphereAltitude(double pressureHectopascals);

class BarometerState {
public:
    // Keeps a copy of the odometry settings.
    static std::unique_ptr<BarometerState> create(const Parameters &parameters);

    virtual ~BarometerState() = default;
    // The calibrated altitude of the sample (variance 0); nothing until a
    // reference was matched with a sample.
    virtual Optional<AltitudeSample> addSample(const BarometerSample &sample) = 0;
    // A reference altitude calibrates with the latest sample when the two lie
    // within `auxiliaryMaxTimeDifference`, else with the next such sample. A
    // calibration is renewed at most every 5 s.
    virtual void setReference(double altitude, double time) = 0;
    virtual bool isCalibrated() const = 0;
    // Forgets the calibration; a pending reference and the latest sample stay.
    virtual void reset() = 0;
    // May be null.
    virtual void setDebugPublisher(DebugPublisher *publisher) = 0;
};

} // namespace odometry

#endif
