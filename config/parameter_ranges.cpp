// Range checks of the settings that are counts, sizes, levels or rates: a
// negative or absurd value would size an allocation or a loop (a 72 GB
// feature vector, a 40 GB pyramid, a negative index), so it is refused with
// the setting's name and range before any component is built.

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

// Upper bounds are far above any useful value, and below what would exhaust
// memory or run for hours.
const RangeCheck RANGE_CHECKS[] = {
    // Visual update and camera trail.
    TERVALO_RANGE(odometry, visualUpdateEveryNthFrame, 1, 1000),
    TERVALO_RANGE(odometry, maxVisualUpdateTracks, 0, 100000),
    TERVALO_RANGE(odometry, maxSuccessfulVisualUpdates, 0, 100000),
    TERVALO_RANGE(odometry, minTrackObservations, 0, 1000),
    TERVALO_RANGE(odometry, triangulationMaxIterations, 0, 10000),
    TERVALO_RANGE(odometry, cameraTrailLength, 1, 1000),
    TERVALO_RANGE(odometry, trailSparseSlots, 0, 1000),
    TERVALO_RANGE(odometry, trailDecimatedSlots, 0, 1000),
    TERVALO_RANGE(odometry, trailDecimationFactor, 0, 1000),
    TERVALO_RANGE(odometry, ekfPointCount, 0, 1000),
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
    TERVALO_RANGE(tracker, maxTrackedFeatures, 0, 100000),
    TERVALO_RANGE(tracker, opticalFlowLevels, 0, 16),
    TERVALO_RANGE(tracker, opticalFlowWindow, 3, 1001),
    TERVALO_RANGE(tracker, opticalFlowIterations, 0, 10000),
    TERVALO_RANGE(tracker, subPixelWindow, 0, 1001),
    TERVALO_RANGE(tracker, subPixelIterations, 0, 10000),
    TERVALO_RANGE(tracker, gfttBlockSize, 1, 1001),
    TERVALO_RANGE(tracker, undistortWidth, 0, 65536),
    TERVALO_RANGE(tracker, normalRadiusPixels, 0, 10000),
    TERVALO_RANGE(tracker, pointCloudStride, 1, 65536),
    TERVALO_RANGE(tracker, maxDescriptorTracks, 0, 100000),
    TERVALO_RANGE(tracker, maxKeyFrameDescriptorTracks, 0, 100000),
    TERVALO_RANGE(tracker, descriptorCameraCount, 0, 16),
    TERVALO_RANGE(tracker, essentialMatrixMaxIterations, 0, 1000000),
    TERVALO_RANGE(tracker, rotationRansacIterations, 0, 1000000),
    TERVALO_RANGE(tracker, relativePoseRansacMaxIterations, 0, 1000000),
    TERVALO_RANGE(tracker, stereoPoseRansacMaxIterations, 0, 1000000),
    TERVALO_RANGE(tracker, uprightRansacMaxIterations, 0, 1000000),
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
};

#undef TERVALO_RANGE
#undef TERVALO_RANGE_OR_OFF

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.10g", value);
    return text;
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
    for (const int width : parameters.tracker.targetFrameWidth) {
        if (width > 65536) {
            throw std::invalid_argument("Setting `targetFrameWidth` holds " + number(width) +
                                        "; widths must lie in [1, 65536], or 0 or below for "
                                        "no scaling.");
        }
    }
}

} // namespace odometry
