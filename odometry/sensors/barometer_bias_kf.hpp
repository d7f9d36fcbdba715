#ifndef TERVALO_ODOMETRY_BAROMETER_BIAS_KF_HPP
#define TERVALO_ODOMETRY_BAROMETER_BIAS_KF_HPP

// odometry::BarometerBiasKf, a one-state Kalman filter of the offset between
// barometric altitude and reference altitude: references are matched with
// the nearest recent barometric altitude, and the estimated offset is
// removed from later barometric altitudes. Owned by the barometer; used only
// on the thread that processes synchronised samples.

#include <memory>

#include "odometry/sensors/barometer.hpp"

namespace odometry {

class BarometerBiasKf {
public:
    // Throws the internal check error when `auxiliaryMaxTimeDifference`
    // leaves no room for barometric altitudes.
    static std::unique_ptr<BarometerBiasKf> create(const Parameters &parameters);

    virtual ~BarometerBiasKf() = default;
    // The bias is a random walk: its variance grows with the squared step.
    virtual void predict(double time) = 0;
    virtual void addReferenceAltitude(const AltitudeSample &reference) = 0;
    // Altitudes closer than 0.05 s to the previous one are dropped.
    virtual void addBarometerAltitude(const AltitudeSample &altitude) = 0;
    // Subtracts the bias; false (and `altitude` unchanged) until a reference
    // was matched.
    virtual bool removeBias(double &altitude) const = 0;
    virtual bool isBiasInitialized() const = 0;
    virtual BarometerDebugRecord debugRecord() const = 0;
};

} // namespace odometry

#endif
