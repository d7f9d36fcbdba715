#ifndef TERVALO_ODOMETRY_EKF_UPDATE_UNCERTAINTY_HPP
#define TERVALO_ODOMETRY_EKF_UPDATE_UNCERTAINTY_HPP

// odometry::EkfUpdateUncertainty: the measurement variance of one recurring
// kind of filter update. Updates at least `interval` apart get the base
// variance; closer ones get it inflated in proportion, so that a burst of
// measurements weighs no more than one per interval. Each owner (the EKF
// session, the odometry control, the sensor states) keeps one instance per
// kind of update; used only on the thread that runs the filter.

#include <memory>

namespace odometry {

class EkfUpdateUncertainty {
public:
    // An instance that has seen no update yet.
    static std::unique_ptr<EkfUpdateUncertainty> create(double interval, double base);

    virtual ~EkfUpdateUncertainty() = default;

    // The variance for an update at time t (seconds, the samples' clock);
    // records t as the time of the last update, so call it exactly once per
    // update. base * interval / max(1e-5, t - last) below the interval.
    virtual double computeVariance(double t) = 0;
};

} // namespace odometry

#endif
