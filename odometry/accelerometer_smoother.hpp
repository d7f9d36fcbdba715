#ifndef TERVALO_ODOMETRY_ACCELEROMETER_SMOOTHER_HPP
#define TERVALO_ODOMETRY_ACCELEROMETER_SMOOTHER_HPP

// odometry::AccelerometerSmoother: the gravity estimate of the VIO
// initialiser, the sum of the accelerometer samples of a recent window (only
// its direction is used), or a configured fixed acceleration. Owned by the
// VIO initialiser; odometry thread only.

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct Parameters;
struct SyncedSample;

class AccelerometerSmoother {
public:
    static std::unique_ptr<AccelerometerSmoother> create(const Parameters &parameters);

    virtual ~AccelerometerSmoother() = default;
    // Empties the buffer and releases its storage.
    virtual void clear() = 0;
    // The samples span at least the minimum duration up to `time`.
    virtual bool isReady(double time) const = 0;
    virtual void add(const SyncedSample &sample) = 0;
    // The sum over the window before `time`; with `announceFixed` and a fixed
    // acceleration configured, warns and returns that instead.
    virtual Eigen::Vector3d sum(double time, bool announceFixed) const = 0;
};

} // namespace odometry

#endif
