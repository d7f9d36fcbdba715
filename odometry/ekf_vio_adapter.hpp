#ifndef TERVALO_ODOMETRY_EKF_VIO_ADAPTER_HPP
#define TERVALO_ODOMETRY_EKF_VIO_ADAPTER_HPP

// odometry::EKFVioAdapter: the VIO adapter over the EKF session's filter and
// track store (entry 0 of the store is the current pose, entry i + 1 trail
// pose i). Created and owned by the EKF session, which must keep the filter
// and the store alive; odometry thread only.

#include <memory>
#include <vector>

#include "odometry/sensors/vio_adapter.hpp"

namespace tracker {
class Frame;
}

namespace odometry {

class EKF;
class EKFStateIndex;

class EKFVioAdapter : public VioAdapter {
public:
    static std::unique_ptr<EKFVioAdapter> create(const EKF &ekf, const EKFStateIndex &trackStore);

    // Recomputes every store entry's camera pose for each present frame (one
    // list per camera index), so that trackPoint sees the current trail.
    // Returns the number of frames.
    virtual std::size_t updateCameraPoses(const std::vector<const tracker::Frame *> &frames) = 0;
};

} // namespace odometry

#endif
