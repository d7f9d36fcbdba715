#ifndef TERVALO_ODOMETRY_HEADING_STATE_HPP
#define TERVALO_ODOMETRY_HEADING_STATE_HPP

// odometry::HeadingState checks compass heading inputs against the current
// orientation, rejects outliers, decides when the orientation must be reset
// to the heading and attaches a rate-aware variance. Owned by the control
// object (and by the EKF session); used only on the thread that processes
// synchronised samples.

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct HeadingSample;
struct Parameters;

class HeadingState {
public:
    struct Output {
        // False: no measurement (every other field zero).
        bool valid = false;
        double time = 0.0;
        // Compass degrees.
        float heading = 0.0f;
        double variance = 0.0;
        // The orientation must be reset to agree with the heading.
        bool reset = false;
        // (w, x, y, z); meaningful only with `reset`.
        Eigen::Vector4d resetOrientation = Eigen::Vector4d::Zero();
    };

    // The parameters must outlive the state.
    static std::unique_ptr<HeadingState> create(const Parameters &parameters);

    virtual ~HeadingState() = default;
    // `orientation` is the current (w, x, y, z) orientation. A heading more
    // than 75 degrees from the calibration's forward direction is dropped; the
    // 10th such heading in a row is accepted with a reset. Without a usable
    // horizontal forward direction every output is invalid.
    virtual Output process(const HeadingSample &sample, const Eigen::Vector4d &orientation) = 0;
};

// The orientation that keeps the tilt of `orientation` and turns it about the
// vertical so that the horizontal part of R(result)^T * forward points along
// the ENU yaw `yaw`. `forwardInWorld` is R(orientation)^T * forward.
Eigen::Vector4d headingResetOrientation(const Eigen::Vector4d &orientation,
                                        const Eigen::Vector3d &forwardInWorld, double yaw);

} // namespace odometry

#endif
