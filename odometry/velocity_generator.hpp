#ifndef TERVALO_ODOMETRY_VELOCITY_GENERATOR_HPP
#define TERVALO_ODOMETRY_VELOCITY_GENERATOR_HPP

// odometry::VelocityGenerator derives a velocity measurement from global
// position inputs when the caller gives positions but no velocity: the
// difference of the newest position and one at least the configured interval
// older. It switches itself off for good when a real velocity input is seen.
// Owned by the EKF session; odometry thread only.

#include <memory>

#include <Eigen/Core>

#include "util/optional.hpp"

namespace odometry {

struct Parameters;
struct VelocitySample;

class VelocityGenerator {
public:
    struct Position {
        double time = 0.0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
    };

    static std::unique_ptr<VelocityGenerator> create(const Parameters &parameters);

    virtual ~VelocityGenerator() = default;
    // Positions not after the newest one are ignored.
    virtual void addPosition(const Position &position) = 0;
    // A present `velocity` (a velocity input) disables the generator and is
    // left unchanged; otherwise, when possible, it becomes the generated
    // velocity (with the newest position's time and unit covariance).
    virtual void generate(double time, Optional<VelocitySample> &velocity) = 0;
    virtual void setEnabled(int enabled) = 0;
};

} // namespace odometry

#endif
