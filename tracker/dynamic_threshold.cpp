/*
 * Feedback control of a positive scale factor: update moves an exponent by a fixed step depending
 * on which side of the target the measurement lies, and value turns it into scale * base^exponent.
 * The factories differ just in their constants, passed as scale, target, step below, step above,
 * lowest and highest exponent, and base.
 */
#include "tracker/dynamic_threshold.hpp"

#include <algorithm>
#include <cmath>

#include "config/parameters.hpp"

namespace tracker {
namespace {

class DynamicThresholdImpl : public DynamicThreshold {
public:
    DynamicThresholdImpl(float scale, float target, float stepBelow, float stepAbove,
                         float minExponent, float maxExponent, float base)
        : scale(scale), target(target), stepBelow(stepBelow), stepAbove(stepAbove),
          minExponent(minExponent), maxExponent(maxExponent), base(base) {}

    float update(float measurement) override {
        // A measurement equal to the target counts as above it.
        const float step = measurement < target ? stepBelow : stepAbove;
        exponent = static_cast<float>(static_cast<double>(step) + static_cast<double>(exponent));
        // Clamping the stored exponent, not just the result, lets the value react at the first
        // step back from a limit.
        exponent = std::max(exponent, minExponent);
        exponent = std::min(exponent, maxExponent);
        return value();
    }

    float value() const override { return std::pow(base, exponent) * scale; }

private:
    // Starts at zero, so the value is `scale` until the first update.
    float exponent = 0.0f;
    float scale;
    float target;
    float stepBelow;
    float stepAbove;
    float minExponent;
    float maxExponent;
    float base;
};

} // namespace

std::unique_ptr<DynamicThreshold>
DynamicThreshold::createForTracker(int width, int height,
                                   const odometry::ParametersTracker &settings) {
    const float scale = static_cast<float>(std::min(width, height) *
                                           settings.minFeatureDistanceFraction);
    // One step down takes two steps up to undo. The factor stays between 1.3^-5 = 0.27 and 1.3^5 =
    // 3.71.
    return std::make_unique<DynamicThresholdImpl>(
        scale, static_cast<float>(settings.maxTrackedFeatures), -1.0f, 0.5f, -5.0f, 5.0f, 1.3f);
}

std::unique_ptr<DynamicThreshold>
DynamicThreshold::createForFast(const odometry::ParametersTracker &settings) {
    const float target =
        static_cast<float>(settings.maxTrackedFeatures) * settings.adaptiveFastTargetFactor;
    // Steps of 2 percent, within factors of about 0.55 to 1.81.
    return std::make_unique<DynamicThresholdImpl>(static_cast<float>(settings.fastThreshold),
                                                  target, -1.0f, 1.0f, -30.0f, 30.0f, 1.02f);
}

std::unique_ptr<DynamicThreshold>
DynamicThreshold::createForFlow(const odometry::ParametersTracker &settings) {
    // The range is lopsided: down to a factor of about 0.15, but up to about 13800.
    return std::make_unique<DynamicThresholdImpl>(
        static_cast<float>(settings.opticalFlowMinEigenvalue),
        settings.adaptiveMinEigenvalueTarget, -1.0f, 1.0f, -20.0f, 100.0f, 1.1f);
}

std::unique_ptr<DynamicThreshold>
DynamicThreshold::createForOdometry(const odometry::ParametersOdometry &settings) {
    // Factors from about 0.37 to 1.49.
    return std::make_unique<DynamicThresholdImpl>(
        static_cast<float>(settings.visualNoisePixels), 1.0f, -1.0f, 1.0f, -50.0f, 20.0f, 1.02f);
}

} // namespace tracker
