#ifndef TERVALO_ODOMETRY_IMU_ANOMALY_FILTER_HPP
#define TERVALO_ODOMETRY_IMU_ANOMALY_FILTER_HPP

// odometry::ImuAnomalyFilter removes short spikes from one raw inertial
// stream. A reading further than the threshold from the last accepted one is
// held back; when the stream returns, the held readings are discarded; when
// the jump lasts beyond the maximum run, it is real and the held readings are
// released in order. Owned by the control object, one per stream; no lock:
// calls for one filter must not overlap.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

namespace odometry {

class ImuAnomalyFilter {
public:
    // A maximum run of 0 passes every reading.
    static std::unique_ptr<ImuAnomalyFilter> create(double threshold, std::uint64_t maxRun);

    virtual ~ImuAnomalyFilter() = default;
    virtual void add(double time, const Eigen::Vector3d &value) = 0;
    // Takes the oldest released reading out; false while any reading is held
    // or none is released.
    virtual bool next(double &time, Eigen::Vector3d &value) = 0;
};

} // namespace odometry

#endif
