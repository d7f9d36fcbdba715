#ifndef TERVALO_TRACKER_DYNAMIC_THRESHOLD_HPP
#define TERVALO_TRACKER_DYNAMIC_THRESHOLD_HPP

// tracker::DynamicThreshold: a value scale * base^exponent whose exponent steps
// down while a measured quantity is below its target and up otherwise, within
// a fixed exponent range. Steers the tracker's feature distance, the FAST
// threshold, the flow's eigenvalue threshold and the visual update's noise.
// Owned by its user and used by one thread at a time.

#include <memory>

namespace odometry {
struct ParametersOdometry;
struct ParametersTracker;
}

namespace tracker {

class DynamicThreshold {
public:
    virtual ~DynamicThreshold() = default;
    // Steps the exponent by the measurement and returns the new value.
    virtual float update(float measurement) = 0;
    // The current value, without a step.
    virtual float value() const = 0;

    // Minimum feature distance: min(width, height) * minFeatureDistanceFraction,
    // target maxTrackedFeatures.
    static std::unique_ptr<DynamicThreshold> createForTracker(
        int width, int height, const odometry::ParametersTracker &settings);
    // FAST threshold: fastThreshold, target maxTrackedFeatures * adaptiveFastTargetFactor.
    static std::unique_ptr<DynamicThreshold> createForFast(
        const odometry::ParametersTracker &settings);
    // Flow eigenvalue threshold: opticalFlowMinEigenvalue, target adaptiveMinEigenvalueTarget.
    static std::unique_ptr<DynamicThreshold> createForFlow(
        const odometry::ParametersTracker &settings);
    // Visual update noise: visualNoisePixels, target 1.
    static std::unique_ptr<DynamicThreshold> createForOdometry(
        const odometry::ParametersOdometry &settings);
};

} // namespace tracker

#endif
