#ifndef TERVALO_ODOMETRY_HEADING_STATE_HPP
#define TERVALO_ODOMETRY_HEADING_STATE_HPP

// odometry::HeadingState checks compass heading inputs against the current
// orientation, rejects outliers and attaches a rate-aware variance. Owned by
// the control object (and by the EKF session); used only on the thread that
// processes synchronised samples.

#include <Eigen/Core>

namespace odometry {

struct HeadingSample;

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

    virtual ~HeadingState() = default;
    // `orientation` is the current (w, x, y, z) orientation.
    virtual Output process(const HeadingSample &sample, const Eigen::Vector4d &orientation) = 0;
};

} // namespace odometry

#endif
