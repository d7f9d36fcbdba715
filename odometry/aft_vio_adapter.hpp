#ifndef TERVALO_ODOMETRY_AFT_VIO_ADAPTER_HPP
#define TERVALO_ODOMETRY_AFT_VIO_ADAPTER_HPP

// odometry::AftVioAdapter: the VIO adapter over the last output of the AFT
// VIO, fed by the AFT session (which owns it); odometry thread only. Pose -1
// is the output's current pose (or a prediction), the trail the output's
// pose trail; only tracking outputs make it ready.

#include <memory>

#include "odometry/sensors/vio_adapter.hpp"

namespace odometry {

struct Output;

class AftVioAdapter : public VioAdapter {
public:
    static std::unique_ptr<AftVioAdapter> create();

    // Pose 0 becomes the last optimised pose and pose -1 the prediction
    // (time, position, (w, x, y, z) orientation).
    virtual void predictPose(double time, const Eigen::Vector3d &position,
                             const Eigen::Vector4d &orientation) = 0;
    // Takes a copy of the output and indexes its points by id.
    virtual void setOutput(const Output &output) = 0;
};

} // namespace odometry

#endif
