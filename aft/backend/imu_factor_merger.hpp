#ifndef TERVALO_AFT_BACKEND_IMU_FACTOR_MERGER_HPP
#define TERVALO_AFT_BACKEND_IMU_FACTOR_MERGER_HPP

// aft::ImuFactorMerger: replaces the two IMU factors first -> middle and
// middle -> last by one factor first -> last. Both factors are linearised at
// the given states, stacked into a QR system, the middle state is eliminated
// with Householder reflections (a marginalisation in square-root form) and
// the remaining rows are read back as a factor of the same form as the
// inputs. Each factor merger of map culling owns one (std::unique_ptr); it
// keeps its QR system's storage between merges and is used on its owner's
// thread only.

#include <memory>

#include "aft/backend/imu_factor_records.hpp"
#include "least_squares/factors/recovered_imu_factor.hpp"
#include "util/se3.hpp"

namespace aft {

class ImuFactorMerger {
public:
    template <class Factor>
    struct Input {
        const Factor *first = nullptr;  // first state -> middle state
        const Factor *second = nullptr; // middle state -> last state
        const util::SE3 *firstPose = nullptr;
        const util::SE3 *middlePose = nullptr;
        const util::SE3 *lastPose = nullptr;
        // Velocity, gyroscope bias, accelerometer bias (9 values each).
        const double *firstVelocityBias = nullptr;
        const double *middleVelocityBias = nullptr;
        const double *lastVelocityBias = nullptr;
        // Seconds from the first to the last state.
        float timeSpan = 0.0f;
    };

    virtual ~ImuFactorMerger() = default;
    // Each returns false, leaving `out` untouched, when the middle state
    // cannot be eliminated (some of its coordinates are unconstrained).
    // mergeRecovered linearises at the given orientations; the other two at
    // the factors' own q0 and q1 (the given orientations are not read).
    virtual bool mergeRecovered(const Input<NonLinearRecoveredImuFactor> &input, NonLinearRecoveredImuFactor &out) = 0;
    virtual bool mergeRelative(const Input<RelativeImuFactor> &input, RelativeImuFactor &out) = 0;
    virtual bool mergeLinear(const Input<LinearImuFactor> &input, LinearImuFactor &out) = 0;
};

std::unique_ptr<ImuFactorMerger> createImuFactorMerger();

} // namespace aft

#endif
