#ifndef TERVALO_ODOMETRY_BAROMETER_KF_HPP
#define TERVALO_ODOMETRY_BAROMETER_KF_HPP

// odometry::BarometerKf, a two-state Kalman filter of the altitude in the
// reference datum and the offset of barometric altitudes from it. Only the
// attitude (AHRS) mode asks for it. Owned by the barometer; used only on the
// thread that processes synchronised samples.

#include <memory>

#include "odometry/sensors/barometer.hpp"

namespace odometry {

class BarometerKf {
public:
    static std::unique_ptr<BarometerKf> create(const Parameters &parameters);

    virtual ~BarometerKf() = default;
    // The first call starts the filter; both states are random walks.
    virtual void predict(double time) = 0;
    // Measures the altitude; only with `baroBiasEstimation` and once started.
    virtual void addReferenceAltitude(const AltitudeSample &reference) = 0;
    // Measures altitude plus offset; only once started.
    virtual void addBarometerAltitude(const AltitudeSample &altitude) = 0;
    virtual bool altitudeEstimate(double &altitude) const = 0;
    virtual bool removeOffset(double &altitude) const = 0;
    // In the filter's scaled units.
    virtual double altitudeVariance() const = 0;
    virtual void setAltitude(double altitude) = 0;
    virtual bool isStarted() const = 0;
    virtual BarometerDebugRecord debugRecord() const = 0;
};

} // namespace odometry

#endif
