#ifndef TERVALO_ODOMETRY_POSE_SET_PUBLISHER_HPP
#define TERVALO_ODOMETRY_POSE_SET_PUBLISHER_HPP

// The publications of pose sets, the part of the odometry's debug publisher
// that the visual update and the filter initialisation use. Every operation
// does nothing by default. The host owns the publisher; all publications come
// from the thread that processes synchronised samples.

#include <array>

namespace odometry {

class PoseSetPublisher {
public:
    virtual ~PoseSetPublisher() = default;

    // A set of poses, each a 4x4 matrix of floats in column order.
    virtual void beginPoseSet() {}
    virtual void publishPoseMatrix(const std::array<float, 16> &matrix) {}
};

} // namespace odometry

#endif
