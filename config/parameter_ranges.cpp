// Range checks of the settings that are counts, sizes, levels or rates: a
// negative or absurd value would size an allocation or a loop (a 72 GB
// feature vector, a 40 GB pyramid, a negative index), so it is refused with
// the setting's name and range before any component is built.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "config/parameters.hpp"

namespace odometry {
namespace {

struct RangeCheck {
    const char *key;
    double min;
    double max;
    // Values of 0 or below mean "off" and are accepted as well.
    bool offBelowOne;
    double (*value)(const Parameters &);
};

#define TERVALO_RANGE(block, key, min, max) \
    RangeCheck { #key, min, max, false, [](const Parameters &p) { \
                     return static_cast<double>(p.block.key); } }
#define TERVALO_RANGE_OR_OFF(block, key, min, max) \
    RangeCheck { #key, min, max, true, [](const Parameters &p) { \
                     return static_cast<double>(p.block.key); } }

// Upper bounds are above any real use, and below what would exhaust memory or
// stall a run (a 1001-pixel flow window, a million RANSAC iterations).
const RangeCheck RANGE_CHECKS[] = {
    // Visual update and camera trail.
    TERVALO_RANGE(odometry, visualUpdateEveryNthFrame, 1, 1000),
    TERVALO_RANGE(odometry, maxVisualUpdateTracks, 0, 100000),
    TERVALO_RANGE(odometry, maxSuccessfulVisualUpdates, 0, 100000),
    TERVALO_RANGE(odometry, minTrackObservations, 0, 1000),
    TERVALO_RANGE(odometry, triangulationMaxIterations, 0, 1000),
    TERVALO_RANGE(odometry, cameraTrailLength, 1, 200),
    TERVALO_RANGE(odometry, trailSparseSlots, 0, 200),
    TERVALO_RANGE(odometry, trailDecimatedSlots, 0, 200),
    TERVALO_RANGE(odometry, trailDecimationFactor, 0, 1000),
    TERVALO_RANGE(odometry, ekfPointCount, 0, 200),
    // Queues and pools.
    TERVALO_RANGE(odometry, maxQueuedFrames, 0, 10000),
    TERVALO_RANGE(odometry, maxQueuedSensorSamples, 0, 10000000),
    TERVALO_RANGE(odometry, maxQueuedLidarSamples, 0, 100000),
    TERVALO_RANGE(odometry, maxQueuedTriggers, 0, 10000000),
    TERVALO_RANGE(odometry, maxQueuedPoses, 0, 1000000),
    TERVALO_RANGE(odometry, vioOutputQueueSize, 0, 100000),
    TERVALO_RANGE(odometry, mapperOutputQueueSize, 0, 10000),
    TERVALO_RANGE(odometry, replayQueueSize, 0, 10000),
    TERVALO_RANGE(odometry, replayRepeatCount, 0, 1000000),
    TERVALO_RANGE(odometry, ffmpegWriteBuffer, 0, 65536),
    TERVALO_RANGE(odometry, takeOffWindowFrames, 0, 100000),
    TERVALO_RANGE(odometry, takeOffHistoryLength, 0, 1000000),
    // Tracker: features, pyramids, windows, iterations, frame rates.
    TERVALO_RANGE(tracker, maxTrackedFeatures, 0, 20000),
    TERVALO_RANGE(tracker, opticalFlowLevels, 0, 16),
    TERVALO_RANGE(tracker, opticalFlowWindow, 3, 101),
    TERVALO_RANGE(tracker, opticalFlowIterations, 0, 1000),
    TERVALO_RANGE(tracker, subPixelWindow, 0, 101),
    TERVALO_RANGE(tracker, subPixelIterations, 0, 1000),
    TERVALO_RANGE(tracker, gfttBlockSize, 1, 101),
    TERVALO_RANGE(tracker, undistortWidth, 0, 65536),
    TERVALO_RANGE(tracker, normalRadiusPixels, 0, 10000),
    TERVALO_RANGE(tracker, pointCloudStride, 1, 65536),
    TERVALO_RANGE(tracker, maxDescriptorTracks, 0, 100000),
    TERVALO_RANGE(tracker, maxKeyFrameDescriptorTracks, 0, 100000),
    TERVALO_RANGE(tracker, descriptorCameraCount, 0, 16),
    TERVALO_RANGE(tracker, essentialMatrixMaxIterations, 0, 20000),
    TERVALO_RANGE(tracker, rotationRansacIterations, 0, 20000),
    TERVALO_RANGE(tracker, relativePoseRansacMaxIterations, 0, 20000),
    TERVALO_RANGE(tracker, stereoPoseRansacMaxIterations, 0, 20000),
    TERVALO_RANGE(tracker, uprightRansacMaxIterations, 0, 20000),
    TERVALO_RANGE_OR_OFF(tracker, replayFrameStep, 1, 1000),
    TERVALO_RANGE_OR_OFF(tracker, replayImuStep, 1, 1000),
    TERVALO_RANGE_OR_OFF(tracker, cameraFps, 0.5, 10000),
    // SLAM.
    TERVALO_RANGE(slam, orbPyramidLevels, 1, 32),
    TERVALO_RANGE(slam, slamMaxFeatures, 0, 100000),
    TERVALO_RANGE(slam, slamMaxKeyFrames, 0, 1000000),
    TERVALO_RANGE(slam, slamQueueSize, 0, 10000),
    TERVALO_RANGE(slam, delayFrames, 0, 10000),
    TERVALO_RANGE(slam, localBaWindow, 0, 10000),
    TERVALO_RANGE(slam, baMaxMapPoints, 0, 100000000),
    TERVALO_RANGE(slam, mapOptimizationIterations, 0, 100000),
    TERVALO_RANGE(slam, icpMaxIterations, 0, 100000),
    TERVALO_RANGE(slam, vioMapUpdateIterations, 1, 10000),
    TERVALO_RANGE(slam, reconstructionMaxTextureSize, 1, 65536),
    // Real-valued settings that become counts, sizes or shares of counts.
    TERVALO_RANGE(odometry, visualUpdateRowBudgetFactor, 0, 100),
    TERVALO_RANGE(odometry, trackObservationSubsetFraction, 0, 1),
    TERVALO_RANGE(odometry, auxiliaryMaxTimeDifference, 0, 1000),
    TERVALO_RANGE(odometry, videoPreviewScale, 0.01, 16),
    TERVALO_RANGE(tracker, maxMonoTrackShare, 0, 1),
    TERVALO_RANGE(tracker, minFeatureDistanceFraction, 0, 1),
    TERVALO_RANGE(tracker, gfttMinDistance, 0, 10000),
    TERVALO_RANGE(slam, orbScaleFactor, 1, 4),
    TERVALO_RANGE(slam, orbMinFeatureDistance, 0, 1),
    TERVALO_RANGE(slam, icpTrimRatio, 0, 1),
    TERVALO_RANGE(slam, calibrationSampleFraction, 0, 1),
    // Values no device or place on Earth has; outside them a run fails
    // without a word or on an internal check.
    TERVALO_RANGE(odometry, gravity, 9.0, 10.5),
    TERVALO_RANGE(odometry, timeShiftSeconds, -10, 10),
    TERVALO_RANGE(odometry, imuSyncLeaderSamples, 1, 1000),
    TERVALO_RANGE(tracker, fastThreshold, 0, 255),
};

#undef TERVALO_RANGE
#undef TERVALO_RANGE_OR_OFF

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.10g", value);
    return text;
}

// Settings each in range can still multiply into a run that stalls: the
// optical flow's work per frame grows with features x window area x
// iterations x levels, the filter's with the square of its state size.
constexpr double MAX_FLOW_PIXEL_STEPS = 2e9;
constexpr double MAX_FILTER_STATE_SIZE = 1500;
// The filter's own block (position, velocity, orientation, biases) and the
// values of one trail pose and of one point.
constexpr double FILTER_BASE_SIZE = 23;
constexpr double TRAIL_POSE_SIZE = 7;
constexpr double POINT_SIZE = 3;

void checkCombinedCosts(const Parameters &p) {
    const ParametersTracker &t = p.tracker;
    const double window = t.opticalFlowWindow;
    const double flowSteps = static_cast<double>(t.maxTrackedFeatures) * window * window *
                             std::max(1, t.opticalFlowIterations) * (t.opticalFlowLevels + 1.0);
    if (flowSteps > MAX_FLOW_PIXEL_STEPS) {
        throw std::invalid_argument(
            "Settings `maxTrackedFeatures` (" + number(t.maxTrackedFeatures) +
            "), `opticalFlowWindow` (" + number(t.opticalFlowWindow) +
            "), `opticalFlowIterations` (" + number(t.opticalFlowIterations) +
            ") and `opticalFlowLevels` (" + number(t.opticalFlowLevels) + ") together ask for " +
            number(flowSteps) + " optical-flow pixel steps per frame; at most " +
            number(MAX_FLOW_PIXEL_STEPS) + " are accepted. Lower one of them.");
    }
    const ParametersOdometry &o = p.odometry;
    const double stateSize = FILTER_BASE_SIZE + TRAIL_POSE_SIZE * o.cameraTrailLength +
                             POINT_SIZE * o.ekfPointCount;
    if (stateSize > MAX_FILTER_STATE_SIZE) {
        throw std::invalid_argument(
            "Settings `cameraTrailLength` (" + number(o.cameraTrailLength) +
            ") and `ekfPointCount` (" + number(o.ekfPointCount) + ") make a filter state of " +
            number(stateSize) + " values; at most " + number(MAX_FILTER_STATE_SIZE) +
            " are accepted. Lower one of them.");
    }
}

} // namespace

void checkParameterRanges(const Parameters &parameters) {
    for (const RangeCheck &check : RANGE_CHECKS) {
        const double value = check.value(parameters);
        if (check.offBelowOne && value <= 0.0) continue;
        if (std::isfinite(value) && value >= check.min && value <= check.max) continue;
        std::string range = "[" + number(check.min) + ", " + number(check.max) + "]";
        if (check.offBelowOne) range += ", or 0 or below for off";
        throw std::invalid_argument("Setting `" + std::string(check.key) + "` is " +
                                    number(value) + "; it must lie in " + range + ".");
    }
    checkCombinedCosts(parameters);
    for (const int width : parameters.tracker.targetFrameWidth) {
        if (width > 65536) {
            throw std::invalid_argument("Setting `targetFrameWidth` holds " + number(width) +
                                        "; widths must lie in [1, 65536], or 0 or below for "
                                        "no scaling.");
        }
    }
}

} // namespace odometry
