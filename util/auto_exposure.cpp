/*
 * Steers a camera's exposure time and gain so that the mean image brightness approaches a target.
 * The constructor validates the settings and announces the starting values. After that, process
 * updates the values the camera is believed to use, measures brightness and may choose a new pair:
 * it lists candidate exposures, derives gains for them and keeps the best score. A request stays
 * pending for the adjustment interval, and images arriving meanwhile are skipped. The state has no
 * lock, so images must come from one thread in time order.
 */
#include "util/auto_exposure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace util {
namespace {

// tervalo::ColorFormat codes the brightness measurement understands.
constexpr int FORMAT_GRAY = 1;
constexpr int FORMAT_RGB = 2;
constexpr int FORMAT_RGBA = 3;
constexpr int FORMAT_BGR = 5;
constexpr int FORMAT_BGRA = 6;

constexpr double WARNING_INTERVAL_SECONDS = 10.0;
// Lower bound on the tolerance that ends initialization: with a configured tolerance of 3, an
// error of 9 still finishes it, while later adjustments use the 3.
constexpr int MIN_INITIALIZATION_TOLERANCE = 10;
// Factors by which buildCandidates multiplies and divides the current exposure. They must stay in
// rising order: products clamped at a limit then repeat one after another, and comparing with the
// last accepted value is enough to drop them.
constexpr float EXPOSURE_STEPS[] = {1.1f, 1.5f, 2.0f, 5.0f, 10.0f, 30.0f, 60.0f};

// The result also tells measureBrightness how to read a pixel: 1 means a single sample, anything
// else three colour samples.
int bytesPerPixel(int colorFormat) {
    switch (colorFormat) {
    case FORMAT_GRAY: return 1;
    case FORMAT_RGB:
    case FORMAT_BGR: return 3;
    case FORMAT_RGBA:
    case FORMAT_BGRA: return 4;
    default: throwError("Auto-exposure: Unsupported color format: %d", colorFormat);
    }
}

// Clamps in double before converting, so out-of-range inputs cannot overflow.
std::uint32_t clampToUnsigned(double value, std::uint32_t low, std::uint32_t high) {
    // Negated so that NaN, which fails the comparison, gives low instead of reaching the integer
    // cast, where it would be undefined behaviour.
    if (!(value >= static_cast<double>(low))) return low;
    if (value >= static_cast<double>(high)) return high;
    return static_cast<std::uint32_t>(value);
}

// Keeps the given share of a factor's distance from 1, the factor that changes nothing: raw 10
// with damping 0.2 gives 1 + 9 * 0.2 = 2.8, and raw 0.2 gives 1 - 0.8 * 0.2 = 0.84.
float damped(float raw, float damping) {
    return static_cast<float>((static_cast<double>(raw) - 1.0) * static_cast<double>(damping) + 1.0);
}

// The fields exposure and gain hold what the camera is believed to use, pendingExposure and
// pendingGain what was last requested. An empty allowed list means that exposure times are limited
// by the range alone.
class AutoExposureImpl : public AutoExposure {
public:
    AutoExposureImpl(const Settings &settingsIn, Callback callbackIn)
        : settings(settingsIn), callback(std::move(callbackIn)) {
        const std::vector<int> &configured = settings.aeAllowedExposureValues;
        const bool noList = configured.empty() || (configured.size() == 1 && configured[0] == 0);
        bool allPositive = true;
        if (!noList) {
            for (int value : configured) {
                if (value <= 0) allPositive = false;
                // The conversion comes before the sign check takes effect: -1 becomes 4294967295
                // here, and validate then throws because allPositive is false.
                allowed.push_back(static_cast<std::uint32_t>(value));
            }
            // nearestAllowed needs this order. The ends of the list also replace the configured
            // limits, so {8000, 2000, 4000} gives the range 2000 to 8000.
            std::sort(allowed.begin(), allowed.end());
            settings.aeMinExposureTime = allowed.front();
            settings.aeMaxExposureTime = allowed.back();
        }
        exposure = settings.aeInitialExposureTime;
        gain = settings.aeInitialGain;
        // The current exposure, two list neighbours and two values for each of the seven steps
        // make at most 17, so buildCandidates does not reallocate.
        candidates.reserve(17);
        validate(allPositive);

        // Sent after validation, so the callback sees accepted values. The time and tag of -1 tell
        // that no image lies behind this output.
        if (callback) {
            tervalo::AutoExposureOutput output;
            output.brightnessError = 0;
            output.brightness = 0;
            output.exposureTime = output.exposureTimeRequested = exposure;
            output.gain = output.gainRequested = gain;
            output.time = -1.0;
            output.frameTag = -1;
            callback(output);
        }
    }

    void process(double time, int width, int height, const std::uint8_t *data, int colorFormat,
                 int stride, int frameTag, float exposureTime, float imageGain) override {
        if (std::shared_ptr<TimingStats> stats = TimingStats::get(TimingStats::Slot::AutoExposure)) {
            stats->nextFrame();
        }
        // Skipped images do not reach the initialization warning either. With a request at time
        // 1.0 and an interval of 0.15 s, the first image at about 1.15 or later makes the
        // requested values current; values reported with that image then override them.
        if (pending) {
            if (time < pendingUntil) return;
            exposure = pendingExposure;
            gain = pendingGain;
            pending = false;
        }
        if (exposureTime > 0.0f) {
            // Single precision, so that 0.005 s gives 5000 µs rather than 4999.
            exposure = clampToUnsigned(std::trunc(static_cast<double>(exposureTime * 1000000.0f)),
                                       settings.aeMinExposureTime, settings.aeMaxExposureTime);
        }
        if (imageGain > 0.0f) {
            // Clamped, so a gain below 1 cannot become 0 and divide the ratios below.
            gain = clampToUnsigned(std::trunc(static_cast<double>(imageGain)), settings.aeMinGain,
                                   settings.aeMaxGain);
        }

        const int brightness = measureBrightness(width, height, data, colorFormat, stride);
        const int error = static_cast<int>(settings.aeTargetBrightness) - brightness;

        // Until initialization ends, an image that gets this far triggers a choice however small
        // its error. Afterwards an error inside the tolerance leaves the camera alone. Without a
        // callback nothing is chosen, but initialization can still complete.
        const bool choose = !initialized || std::abs(error) >= settings.aeBrightnessTolerance;
        if (choose && callback) {
            buildCandidates();
            std::uint32_t bestExposure = exposure, bestGain = gain;
            chooseBest(brightness, bestExposure, bestGain);
            // Recorded even when chooseBest kept the current pair, so the waiting time applies
            // then too.
            pending = true;
            pendingExposure = bestExposure;
            pendingGain = bestGain;
            pendingUntil = time + static_cast<double>(settings.aeMinAdjustInterval);

            tervalo::AutoExposureOutput output;
            output.brightnessError = error;
            output.brightness = static_cast<std::uint8_t>(std::clamp(brightness, 0, 255));
            output.exposureTime = output.exposureTimeRequested = bestExposure;
            output.gain = output.gainRequested = bestGain;
            output.time = time;
            output.frameTag = frameTag;
            callback(output);
        }

        if (!initialized) {
            if (std::abs(error) < std::max(settings.aeBrightnessTolerance, MIN_INITIALIZATION_TOLERANCE)) {
                initialized = true;
            }
            if (settings.aeWaitForInit) {
                // The deadline runs in image time. A warning disarms it, and the next image that
                // is still uninitialized starts a new 10 s span.
                if (!warningArmed) {
                    warningArmed = true;
                    warningDeadline = time + WARNING_INTERVAL_SECONDS;
                }
                if (time > warningDeadline) {
                    warn("Auto-exposure has not finished initializing in %.0fs.\n",
                         WARNING_INTERVAL_SECONDS);
                    warningArmed = false;
                }
            }
        }
    }

    bool isInitialized() const override { return initialized; }

    void setUserValue(std::uint64_t value) override { userValue = value; }

private:
    // Runs after an allowed list has overwritten the exposure limits, so the checks see the limits
    // in force. A throw here leaves the constructor before the first callback.
    void validate(bool allPositive) const {
        const Settings &s = settings;
        if (!allPositive) throwError("All values in 'aeAllowedExposureValues' must be positive.");
        if (s.aeTargetBrightness > 255) {
            throwError("Auto-exposure: invalid target brightness value %d (0-255)",
                       static_cast<int>(s.aeTargetBrightness));
        }
        if (s.aeDampingFactor < 0.05f || s.aeDampingFactor > 1.0f) {
            throwError("Auto-exposure: aeDampingFactor (%f) must be in interval (0.05, 1.0)",
                       static_cast<double>(s.aeDampingFactor));
        }
        if (s.aeStride < 1) throwError("Auto-exposure: aeStride must be > 0");
        if (s.aeBorderMargin < 0) throwError("Auto-exposure: aeBorderMargin must be >= 0");
        if (s.aeMinExposureTime > s.aeMaxExposureTime) {
            throwError("Auto-exposure: aeMinExposureTime (%d) must be less than aeMaxExposureTime (%d)",
                       static_cast<int>(s.aeMinExposureTime), static_cast<int>(s.aeMaxExposureTime));
        }
        if (s.aeMinGain > s.aeMaxGain) {
            throwError("Auto-exposure: aeMinGain (%d) must be less than aeMaxGain (%d)",
                       static_cast<int>(s.aeMinGain), static_cast<int>(s.aeMaxGain));
        }
        if (s.aeMaxGoodGain < s.aeMinGain || s.aeMaxGoodGain > s.aeMaxGain) {
            throwError("Auto-exposure: aeMaxGoodGain (%d) must be within range [aeMinGain (%d), "
                       "aeMaxGain (%d)]",
                       static_cast<int>(s.aeMaxGoodGain), static_cast<int>(s.aeMinGain),
                       static_cast<int>(s.aeMaxGain));
        }
        const bool inRange = s.aeInitialExposureTime >= s.aeMinExposureTime &&
                             s.aeInitialExposureTime <= s.aeMaxExposureTime;
        // With a list, the start value has to equal an entry; lying between two is not enough, so
        // 3000 is refused for {2000, 4000}.
        if (!allowed.empty()) {
            bool listed = std::find(allowed.begin(), allowed.end(), s.aeInitialExposureTime) !=
                          allowed.end();
            if (!listed || !inRange) {
                throwError("Auto-exposure: aeInitialExposureTime (%d) must be included in "
                           "aeAllowedExposureValues",
                           static_cast<int>(s.aeInitialExposureTime));
            }
        } else if (!inRange) {
            throwError("Auto-exposure: aeInitialExposureTime (%d) must be within range "
                       "[aeMinExposureTime (%d), aeMaxExposureTime (%d)]",
                       static_cast<int>(s.aeInitialExposureTime), static_cast<int>(s.aeMinExposureTime),
                       static_cast<int>(s.aeMaxExposureTime));
        }
        if (s.aeInitialGain < s.aeMinGain || s.aeInitialGain > s.aeMaxGain) {
            throwError("Auto-exposure: aeInitialGain (%d) must be within range [aeMinGain (%d), "
                       "aeMaxGain (%d)]",
                       static_cast<int>(s.aeInitialGain), static_cast<int>(s.aeMinGain),
                       static_cast<int>(s.aeMaxGain));
        }
    }

    // Averages a grid of samples instead of the whole image. At 640 x 480 with margin 10 and step
    // 5, x runs from 10 to 625 and y from 10 to 465, which makes 124 * 92 = 11408 samples.
    int measureBrightness(int width, int height, const std::uint8_t *data, int colorFormat,
                          int stride) const {
        const int bytes = bytesPerPixel(colorFormat);
        if (data == nullptr) throwError("Auto-exposure: the image has no pixel data");
        const long long border = settings.aeBorderMargin;
        const long long step = settings.aeStride;
        const long long rowStride = stride > 0 ? stride : width;
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        for (long long y = border; y < height - border; y += step) {
            for (long long x = border; x < width - border; x += step) {
                // The stride counts pixels, hence the multiplication by bytes at the end.
                const std::uint8_t *pixel = data + (y * rowStride + x) * bytes;
                if (bytes == 1) {
                    sum += pixel[0];
                } else {
                    // The plain mean does not depend on the order of the samples, so RGB and BGR
                    // need no separate case; a fourth sample is ignored.
                    sum += (static_cast<unsigned>(pixel[0]) + pixel[1] + pixel[2]) / 3;
                }
                ++count;
            }
        }
        // Reached when the margins cover the image, for example a width of 20 with a margin of 10.
        // The caller then sees the same value as for a black image.
        if (count == 0) return 0;
        return static_cast<int>(static_cast<float>(sum) / static_cast<float>(count));
    }

    // Index of the allowed value nearest to x (the lower one on a tie).
    std::size_t nearestAllowed(double x) const {
        const float value = static_cast<float>(x);
        // Finds the first entry not below the value; the nearest is then that entry or its
        // predecessor. For {1000, 2000, 4000} and 3000 it finds 4000, both distances are 1000, and
        // the tie gives index 1. The list must not be empty.
        auto it = std::lower_bound(allowed.begin(), allowed.end(), value,
                                   [](std::uint32_t a, float v) { return static_cast<float>(a) < v; });
        if (it == allowed.end()) return allowed.size() - 1;
        std::size_t index = static_cast<std::size_t>(it - allowed.begin());
        if (index == 0) return 0;
        const float above = static_cast<float>(allowed[index]) - value;
        const float below = value - static_cast<float>(allowed[index - 1]);
        return below <= above ? index - 1 : index;
    }

    // Without a list, an exposure of 3000 in the range 1000 to 30000 gives 3000, 3300, 2727, 4500,
    // 2000, 6000, 1500, 15000, 1000 and 30000. The remaining products clamp to 30000 or 1000 again
    // and are dropped.
    void buildCandidates() {
        candidates.clear();
        const std::uint32_t e = exposure;
        candidates.push_back(e);
        std::uint32_t lastUp = e, lastDown = e;
        const bool hasList = !allowed.empty();
        std::size_t up = 0, down = 0;
        if (hasList) {
            const std::size_t i = nearestAllowed(e);
            down = i;
            up = i;
            if (i > 0) {
                candidates.push_back(allowed[i - 1]);
                down = i - 1;
            }
            if (i + 1 < allowed.size()) {
                candidates.push_back(allowed[i + 1]);
                up = i + 1;
            }
        }
        const std::uint32_t low = settings.aeMinExposureTime;
        const std::uint32_t high = settings.aeMaxExposureTime;
        for (float k : EXPOSURE_STEPS) {
            const float upProduct = static_cast<float>(e) * k;
            const float downProduct = static_cast<float>(e) / k;
            std::uint32_t upValue = clampToUnsigned(std::floor(static_cast<double>(upProduct) + 0.5), 0, high);
            std::uint32_t downValue = clampToUnsigned(std::floor(static_cast<double>(downProduct) + 0.5),
                                                      low, std::max(low, high));
            bool skipUp = false, skipDown = false;
            if (hasList) {
                // A step moves at least one index outwards or is skipped. With {1000, 2000, 4000,
                // 8000} and 2000 current, the neighbour already put up at 4000; 2200 is nearest to
                // 2000, which is not past that, so up moves on to 8000, and later steps upwards
                // are skipped.
                const std::size_t upIndex = nearestAllowed(upValue);
                if (upIndex > up) {
                    up = upIndex;
                } else if (up + 1 == allowed.size()) {
                    skipUp = true;
                } else {
                    ++up;
                }
                if (!skipUp) upValue = allowed[up];

                const std::size_t downIndex = nearestAllowed(downValue);
                if (downIndex < down) {
                    down = downIndex;
                } else if (down == 0) {
                    skipDown = true;
                } else {
                    --down;
                }
                if (!skipDown) downValue = allowed[down];
            }
            if (!skipUp && upValue >= low && upValue <= high && upValue != lastUp) {
                candidates.push_back(upValue);
                lastUp = upValue;
            }
            if (!skipDown && downValue >= low && downValue <= high && downValue != lastDown) {
                candidates.push_back(downValue);
                lastDown = downValue;
            }
        }
    }

    // Gives two brightness factors to aim for. At brightness 100, target 150 and damping 0.2, a is
    // the full 1.5 and c the damped 1.1. At the dark and bright ends the roles swap: a dark step
    // of 10 gives a = 2.8 and c = 10. With a dark threshold of 0 or more, brightness 0 never
    // reaches the division.
    void wantedFactors(int brightness, float &a, float &c) const {
        const float damping = settings.aeDampingFactor;
        if (brightness <= settings.aeDarkThreshold) {
            const float raw = settings.aeDarkStep;
            a = damped(raw, damping);
            c = raw;
        } else if (brightness >= settings.aeBrightThreshold) {
            const float raw = 1.0f / settings.aeBrightStep;
            a = damped(raw, damping);
            c = raw;
        } else {
            a = static_cast<float>(settings.aeTargetBrightness) / static_cast<float>(brightness);
            c = damped(a, damping);
        }
    }

    // Rates exposure m with gain h. The current pair scores 0, and a pair that brings neither a
    // nor c nearer scores -1, so both lose to a positive score.
    double score(std::uint32_t m, std::uint32_t h, float a, float c) const {
        if (m == exposure && h == gain) return 0.0;
        const float floor = settings.aeExposureFloor;
        // Expected brightness change against the current pair, taking brightness as proportional
        // to exposure times gain. Exposures under the floor count as the floor.
        const float achieved = std::max(floor, static_cast<float>(m)) /
                               std::max(floor, static_cast<float>(exposure)) * static_cast<float>(h) /
                               static_cast<float>(gain);
        const bool closerToC = std::abs(c - 1.0f) > std::abs(c / achieved - 1.0f);
        const bool closerToA = std::abs(a - 1.0f) > std::abs(a / achieved - 1.0f);
        if (!closerToC && !closerToA) return -1.0;
        double result = 0.0;
        // Landing within 5 percent of c is worth more than the other bonuses together, 10000
        // against 3500. The last term stays below 2 and favours low gain and short exposure
        // between otherwise equal pairs.
        if (m <= settings.aeMaxGoodExposureTime) result += 2000.0;
        if (h <= settings.aeMaxGoodGain) result += 1000.0;
        if (m == exposure) result += 500.0;
        if (std::abs(c / achieved - 1.0f) < 0.05f) result += 10000.0;
        result += 2.0 - static_cast<double>(h) / settings.aeMaxGain -
                  static_cast<double>(m) / settings.aeMaxExposureTime;
        return result;
    }

    // With the default settings, exposure 3000, gain 500 and brightness 100, the pair 3000 and 550
    // reaches c = 1.1 and scores about 12501. It beats 3300 with gain 500, which scores about
    // 11001.
    void chooseBest(int brightness, std::uint32_t &bestExposure, std::uint32_t &bestGain) const {
        float a = 1.0f, c = 1.0f;
        wantedFactors(brightness, a, c);
        double bestScore = 0.0;
        bestExposure = exposure;
        bestGain = gain;
        const float base = std::max(settings.aeExposureFloor, static_cast<float>(exposure));
        for (std::uint32_t m : candidates) {
            for (float f : {a, c}) {
                // The gain makes up what the exposure does not: going from 3000 to 2000 with f =
                // 1.1 and gain 500 needs 825, which the default limit cuts to 800. The clamped
                // gain is the one that gets scored.
                const float wanted = base * f * static_cast<float>(gain) / static_cast<float>(m);
                const std::uint32_t h = clampToUnsigned(std::round(static_cast<double>(wanted)),
                                                        settings.aeMinGain, settings.aeMaxGain);
                const double candidateScore = score(m, h, a, c);
                // Strictly greater, so the earlier candidate wins a tie and the current pair stays
                // when nothing scores above 0.
                if (candidateScore > bestScore) {
                    bestScore = candidateScore;
                    bestExposure = m;
                    bestGain = h;
                }
            }
        }
    }

    Settings settings;
    Callback callback;
    std::vector<std::uint32_t> allowed;
    std::uint32_t exposure = 0;
    std::uint32_t gain = 0;
    bool pending = false;
    double pendingUntil = 0.0;
    std::uint32_t pendingExposure = 0;
    std::uint32_t pendingGain = 0;
    bool warningArmed = false;
    double warningDeadline = 0.0;
    std::vector<std::uint32_t> candidates;
    std::uint64_t userValue = 0;
    bool initialized = false;
};

} // namespace

// The initial callback runs before the caller has the returned pointer, so it must not rely on it.
std::unique_ptr<AutoExposure> AutoExposure::create(const Settings &settings, Callback callback) {
    return std::make_unique<AutoExposureImpl>(settings, std::move(callback));
}

} // namespace util
