#ifndef TERVALO_UTIL_AUTO_EXPOSURE_HPP
#define TERVALO_UTIL_AUTO_EXPOSURE_HPP

// Camera exposure controller tuned for visual-inertial odometry: from the mean
// brightness of each image it chooses an exposure time and gain and hands them
// to a callback that drives the camera. Owned by the public interface; one
// thread feeds it images in time order, and the callback runs on that thread,
// inside `process`.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tervalo/auto_exposure_output.hpp"

namespace util {

class AutoExposure {
public:
    // The settings the controller reads (names as in the settings record).
    struct Settings {
        // Warn every 10 s of image time while not initialised.
        bool aeWaitForInit = true;
        std::uint32_t aeTargetBrightness = 150;
        int aeBrightnessTolerance = 10;
        // Sampling step in pixels along rows and columns; must be at least 1.
        int aeStride = 5;
        // Margin in pixels left out on every side; must not be negative.
        int aeBorderMargin = 10;
        float aeDampingFactor = 0.2f;
        std::uint32_t aeInitialExposureTime = 3000;  // µs
        std::uint32_t aeInitialGain = 500;
        std::uint32_t aeMinExposureTime = 1000;  // µs
        std::uint32_t aeMaxExposureTime = 30000;  // µs
        std::uint32_t aeMinGain = 100;
        std::uint32_t aeMaxGain = 800;
        std::uint32_t aeMaxGoodGain = 500;
        std::uint32_t aeMaxGoodExposureTime = 3000;  // µs
        // Exposure times the camera accepts; {0} or empty means any.
        std::vector<int> aeAllowedExposureValues = {0};
        // Seconds between requesting a setting and treating it as in effect.
        float aeMinAdjustInterval = 0.15f;
        float aeExposureFloor = 0.0f;
        int aeDarkThreshold = 10;
        int aeBrightThreshold = 250;
        float aeDarkStep = 10.0f;
        float aeBrightStep = 5.0f;
    };
    using Callback = std::function<void(const tervalo::AutoExposureOutput &)>;

    // Validates the settings (std::runtime_error "Tervalo error: Auto-exposure: ...")
    // and, when the callback is set, sends it the initial exposure and gain.
    static std::unique_ptr<AutoExposure> create(const Settings &settings, Callback callback);

    // One image: `data` points to `height` rows of `stride` pixels (stride <= 0
    // means `width`) in the colour format `colorFormat` (tervalo::ColorFormat
    // code: GRAY, RGB, BGR, RGBA or BGRA). `exposureTime` (seconds) and `gain`
    // are the camera's values for this image, 0 when unknown.
    virtual void process(double time, int width, int height, const std::uint8_t *data,
                         int colorFormat, int stride, int frameTag, float exposureTime,
                         float gain) = 0;
    // True once the brightness error first fell below max(tolerance, 10); never reset.
    virtual bool isInitialized() const = 0;
    // An opaque value kept for the public interface; the controller never reads it.
    virtual void setUserValue(std::uint64_t value) = 0;
    virtual ~AutoExposure() = default;
};

} // namespace util

#endif
