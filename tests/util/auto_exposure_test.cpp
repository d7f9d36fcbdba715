/*
 * Drives the auto-exposure controller with synthetic frames and checks the exposure and gain
 * requests it reports through a callback. Creation validates the settings and reports a first
 * record; after that, process measures the brightness of a frame, compares it with the target and
 * may report a new request. Frame times are plain arguments, so delays and warning periods are
 * tested without waiting. The order of calls on one controller matters, since a pending request,
 * the initialization state and the last warning time carry over to later frames.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/exception_text.hpp"
#include "util/auto_exposure.hpp"
#include "util/timing_stats.hpp"

namespace {

using Settings = util::AutoExposure::Settings;
using Output = tervalo::AutoExposureOutput;

constexpr int GRAY = 1;
constexpr int RGB = 2;
constexpr int BGRA = 6;

// Collects what a controller reports. The callback captures this, so a Recorder must stay in place
// and outlive its controller; the tests get this by declaring it first.
struct Recorder {
    std::vector<Output> outputs;
    util::AutoExposure::Callback callback() {
        return [this](const Output &output) { outputs.push_back(output); };
    }
};

std::vector<std::uint8_t> grayImage(int width, int height, std::uint8_t value) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width * height), value);
}

// Applies one change to the default settings and returns the text of the error that create throws,
// or "<no exception>" if the settings are accepted. Starting from the defaults keeps the cases
// independent of one another.
std::string creationError(const std::function<void(Settings &)> &change) {
    Settings settings;
    change(settings);
    return test::exceptionText<std::runtime_error>(
        [&] { util::AutoExposure::create(settings, nullptr); });
}

TEST(AutoExposure, ValidationMessages) {
    struct Case {
        std::function<void(Settings &)> change;
        std::string message;
    } cases[] = {
        {[](Settings &s) { s.aeAllowedExposureValues = {0, 5000}; },
         "All values in 'aeAllowedExposureValues' must be positive."},
        {[](Settings &s) { s.aeTargetBrightness = 256; },
         "Auto-exposure: invalid target brightness value 256 (0-255)"},
        {[](Settings &s) { s.aeDampingFactor = 1.01f; },
         "Auto-exposure: aeDampingFactor (1.010000) must be in interval (0.05, 1.0)"},
        {[](Settings &s) { s.aeDampingFactor = 0.04f; },
         "Auto-exposure: aeDampingFactor (0.040000) must be in interval (0.05, 1.0)"},
        {[](Settings &s) { s.aeStride = 0; }, "Auto-exposure: aeStride must be > 0"},
        {[](Settings &s) { s.aeStride = -2; }, "Auto-exposure: aeStride must be > 0"},
        {[](Settings &s) { s.aeBorderMargin = -1; }, "Auto-exposure: aeBorderMargin must be >= 0"},
        {[](Settings &s) { s.aeMinExposureTime = 40000; },
         "Auto-exposure: aeMinExposureTime (40000) must be less than aeMaxExposureTime (30000)"},
        {[](Settings &s) { s.aeMinGain = 900; },
         "Auto-exposure: aeMinGain (900) must be less than aeMaxGain (800)"},
        {[](Settings &s) { s.aeMaxGoodGain = 50; },
         "Auto-exposure: aeMaxGoodGain (50) must be within range [aeMinGain (100), aeMaxGain (800)]"},
        {[](Settings &s) { s.aeAllowedExposureValues = {2000, 8000, 4000}; },
         "Auto-exposure: aeInitialExposureTime (3000) must be included in aeAllowedExposureValues"},
        {[](Settings &s) { s.aeInitialExposureTime = 500; },
         "Auto-exposure: aeInitialExposureTime (500) must be within range [aeMinExposureTime (1000), "
         "aeMaxExposureTime (30000)]"},
        {[](Settings &s) { s.aeInitialGain = 801; },
         "Auto-exposure: aeInitialGain (801) must be within range [aeMinGain (100), aeMaxGain (800)]"},
    };
    // The messages also show the defaults the cases work against: exposure 1000 to 30000 with
    // start 3000, gain 100 to 800. The list {2000, 8000, 4000} fails because it lacks 3000.
    for (const Case &c : cases) EXPECT_EQ(creationError(c.change), "Tervalo error: " + c.message);

    // Accepted edges.
    for (auto change : std::vector<std::function<void(Settings &)>>{
             [](Settings &s) { s.aeDampingFactor = 1.0f; },
             [](Settings &s) { s.aeDampingFactor = 0.05f; },
             [](Settings &s) { s.aeBorderMargin = 0; },
             [](Settings &s) { s.aeAllowedExposureValues = {}; },
             [](Settings &s) {
                 // Equal bounds pass, so minimum and maximum gain may be the same and the start
                 // value may lie on both.
                 s.aeMinGain = s.aeMaxGain = s.aeMaxGoodGain = s.aeInitialGain = 400;
             },
             [](Settings &s) {
                 // The list need not be sorted, but it must contain the start value.
                 s.aeAllowedExposureValues = {8000, 2000, 4000};
                 s.aeInitialExposureTime = 4000;
             }}) {
        EXPECT_EQ(creationError(change), "<no exception>");
    }
}

TEST(AutoExposure, InitialRecordAndSettledGrayImage) {
    Recorder recorder;
    auto ae = util::AutoExposure::create(Settings{}, recorder.callback());
    ASSERT_EQ(recorder.outputs.size(), 1u);
    // A reference into the vector: it must be read before the next process call, whose push_back
    // may move the elements.
    const Output &initial = recorder.outputs[0];
    EXPECT_EQ(initial.brightnessError, 0);
    EXPECT_EQ(initial.exposureTime, 3000u);
    EXPECT_EQ(initial.exposureTimeRequested, 3000u);
    EXPECT_EQ(initial.gain, 500u);
    EXPECT_EQ(initial.gainRequested, 500u);
    // No frame stands behind this record, which time -1 and tag -1 show.
    EXPECT_EQ(initial.time, -1.0);
    EXPECT_EQ(initial.frameTag, -1);

    // The default target is 150, so this image has error 0. The first frame is still reported; the
    // second, below, changes nothing and is not.
    auto image = grayImage(64, 48, 150);
    ae->process(1.0, 64, 48, image.data(), GRAY, 0, 7, 0.0f, 0.0f);
    EXPECT_TRUE(ae->isInitialized());
    ASSERT_EQ(recorder.outputs.size(), 2u);
    const Output &output = recorder.outputs[1];
    EXPECT_EQ(output.brightnessError, 0);
    EXPECT_EQ(output.brightness, 150);
    EXPECT_EQ(output.exposureTime, 3000u);
    EXPECT_EQ(output.gain, 500u);
    EXPECT_EQ(output.time, 1.0);
    EXPECT_EQ(output.frameTag, 7);

    // Settled and within tolerance: no new request.
    ae->process(2.0, 64, 48, image.data(), GRAY, 0, 8, 0.0f, 0.0f);
    EXPECT_EQ(recorder.outputs.size(), 2u);
}

TEST(AutoExposure, DarkImageReachesTheRawFactorAndWaitsForIt) {
    Recorder recorder;
    auto ae = util::AutoExposure::create(Settings{}, recorder.callback());
    auto dark = grayImage(64, 48, 0);
    auto gray = grayImage(64, 48, 150);
    ae->process(0.0, 64, 48, dark.data(), GRAY, 0, 1, 0.0f, 0.0f);
    ASSERT_EQ(recorder.outputs.size(), 2u);
    // Factors 2.8 (damped) and 10 (raw): 30000 µs at gain 500 is exactly 10 times brighter.
    EXPECT_EQ(recorder.outputs[1].brightnessError, 150);
    // The step from 3000 to 30000 µs gives the whole factor 10 and just meets the maximum
    // exposure, so the gain stays at 500.
    EXPECT_EQ(recorder.outputs[1].brightness, 0);
    EXPECT_EQ(recorder.outputs[1].exposureTime, 30000u);
    EXPECT_EQ(recorder.outputs[1].gain, 500u);
    EXPECT_FALSE(ae->isInitialized());

    // Within the apply delay the images are ignored completely.
    ae->process(0.1499, 64, 48, gray.data(), GRAY, 0, 2, 0.0f, 0.0f);
    EXPECT_EQ(recorder.outputs.size(), 2u);
    EXPECT_FALSE(ae->isInitialized());

    // From the delay (0.15 s in single precision) on, the requested pair is current.
    ae->process(0.1500001, 64, 48, gray.data(), GRAY, 0, 3, 0.0f, 0.0f);
    // 0.15 as a float is about 0.150000006, so a double 0.15 would still fall just short of the
    // delay; 0.1500001 lies beyond it.
    ASSERT_EQ(recorder.outputs.size(), 3u);
    EXPECT_EQ(recorder.outputs[2].exposureTime, 30000u);
    EXPECT_EQ(recorder.outputs[2].gain, 500u);
    EXPECT_TRUE(ae->isInitialized());
}

TEST(AutoExposure, ReportedExposureAndGainAreClamped) {
    struct Case {
        // Exposure is given in seconds and compared in microseconds: 0.005 becomes 5000, while
        // 0.05 becomes 50000 and is cut to 30000. A 0 means not reported, so the start value 3000
        // or 500 stays.
        float exposure, gain;
        std::uint32_t expectedExposure, expectedGain;
    } cases[] = {
        {0.05f, 0.0f, 30000, 500},     // above the maximum exposure
        {0.0001f, 0.0f, 1000, 500},    // below the minimum exposure
        {0.005f, 300.7f, 5000, 300},   // in range, truncated
        {0.0f, 0.5f, 3000, 100},       // a gain below 1 does not become 0
        {0.0f, 5000.0f, 3000, 800},
    };
    auto gray = grayImage(64, 48, 150);
    for (const Case &c : cases) {
        // A new controller per case, so no pending request delays the frame or alters the current
        // values.
        Recorder recorder;
        auto ae = util::AutoExposure::create(Settings{}, recorder.callback());
        // The image is on target, so the reported pair is the clamped current one, without a
        // correction on top.
        ae->process(1.0, 64, 48, gray.data(), GRAY, 0, 0, c.exposure, c.gain);
        ASSERT_EQ(recorder.outputs.size(), 2u);
        EXPECT_EQ(recorder.outputs[1].exposureTime, c.expectedExposure) << c.exposure;
        EXPECT_EQ(recorder.outputs[1].gain, c.expectedGain) << c.gain;
    }

    // An allowed list replaces the exposure bounds.
    Settings listed;
    listed.aeAllowedExposureValues = {8000, 2000, 4000};
    listed.aeInitialExposureTime = 4000;
    Recorder recorder;
    auto ae = util::AutoExposure::create(listed, recorder.callback());
    ae->process(1.0, 64, 48, gray.data(), GRAY, 0, 0, 0.05f, 0.0f);
    // 50000 µs is cut to the largest list entry, 8000, instead of the default maximum 30000.
    EXPECT_EQ(recorder.outputs.back().exposureTime, 8000u);
}

TEST(AutoExposure, BrightImageUsesAllowedExposures) {
    Settings settings;
    settings.aeAllowedExposureValues = {8000, 1000, 2000, 4000, 16000};
    settings.aeInitialExposureTime = 8000;
    Recorder recorder;
    auto ae = util::AutoExposure::create(settings, recorder.callback());
    auto bright = grayImage(64, 48, 255);
    ae->process(0.0, 64, 48, bright.data(), GRAY, 0, 0, 0.0f, 0.0f);
    const Output &output = recorder.outputs.back();
    EXPECT_LT(output.brightnessError, 0);
    // Saturated: darker by 5 at most; the chosen exposure is one of the allowed values.
    EXPECT_LT(output.exposureTime, 8000u);
    const std::vector<std::uint32_t> allowed = {1000, 2000, 4000, 8000, 16000};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), output.exposureTime), allowed.end());
    EXPECT_GE(output.gain, settings.aeMinGain);
    EXPECT_LE(output.gain, settings.aeMaxGain);
}

TEST(AutoExposure, BrightnessSamplingHonoursBorderStrideAndFormat) {
    // 40 x 40 pixels in rows of 50: the border (10) and the padding hold 255,
    // the sampled inside holds colour (30, 60, 91), whose integer mean is 60.
    const int width = 40, height = 40, stride = 50;
    // The stride given to process counts pixels, so a row takes 50 * 3 = 150 bytes and the first
    // inside pixel (10, 10) starts at byte 1530.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride * height * 3), 255);
    for (int y = 10; y < 30; ++y) {
        for (int x = 10; x < 30; ++x) {
            std::uint8_t *pixel = &rgb[static_cast<std::size_t>((y * stride + x) * 3)];
            pixel[0] = 30;
            pixel[1] = 60;
            pixel[2] = 91;
        }
    }
    Recorder recorder;
    auto ae = util::AutoExposure::create(Settings{}, recorder.callback());
    ae->process(0.0, width, height, rgb.data(), RGB, stride, 0, 0.0f, 0.0f);
    EXPECT_EQ(recorder.outputs.back().brightness, 60);
    // Target minus brightness: 150 - 60 = 90.
    EXPECT_EQ(recorder.outputs.back().brightnessError, 90);

    // Four bytes per pixel: the fourth is ignored.
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width * height * 4), 0);
    // The fourth bytes stay 0; if they were counted, the mean would be 360 / 4 = 90 instead of
    // 120.
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = bgra[i + 1] = bgra[i + 2] = 120;
    }
    // One second after the previous frame, well past the 0.15 s apply delay, so this frame is
    // measured.
    ae->process(1.0, width, height, bgra.data(), BGRA, 0, 0, 0.0f, 0.0f);
    EXPECT_EQ(recorder.outputs.back().brightness, 120);

    // No pixel inside the border: brightness 0.
    auto small = grayImage(20, 100, 200);
    // A width of 20 minus two borders of 10 leaves no column, so none of the 200s is sampled.
    ae->process(2.0, 20, 100, small.data(), GRAY, 0, 0, 0.0f, 0.0f);
    EXPECT_EQ(recorder.outputs.back().brightness, 0);

    for (int format : {0, 4, 7, 10}) {
        try {
            // With 20 x 20 there is no pixel inside the border, so the format must be checked even
            // if nothing is sampled.
            ae->process(3.0, 20, 20, small.data(), format, 0, 0, 0.0f, 0.0f);
            ADD_FAILURE() << format;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      "Tervalo error: Auto-exposure: Unsupported color format: " +
                          std::to_string(format));
        }
    }
}

TEST(AutoExposure, InitializationWarningEveryTenSeconds) {
    auto dark = grayImage(64, 48, 0);
    auto ae = util::AutoExposure::create(Settings{}, nullptr);
    testing::internal::CaptureStderr();
    // The wait counts from the first frame; exactly 10.0 s is not yet more than 10, so nothing is
    // printed.
    for (double t : {0.0, 5.0, 10.0}) ae->process(t, 64, 48, dark.data(), GRAY, 0, 0, 0.0f, 0.0f);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStderr();
    // 10.5 prints the first warning, 11.0 and 20.0 come less than 10 s after it, and 21.5 prints
    // the second.
    for (double t : {10.5, 11.0, 20.0, 21.5}) {
        ae->process(t, 64, 48, dark.data(), GRAY, 0, 0, 0.0f, 0.0f);
    }
    const std::string line = "Tervalo WARN: Auto-exposure has not finished initializing in 10s.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    EXPECT_FALSE(ae->isInitialized());

    Settings noWait;
    noWait.aeWaitForInit = false;
    auto silent = util::AutoExposure::create(noWait, nullptr);
    testing::internal::CaptureStderr();
    for (double t : {0.0, 10.5, 30.0}) silent->process(t, 64, 48, dark.data(), GRAY, 0, 0, 0.0f, 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AutoExposure, CountsFramesIntoItsTimingCollector) {
    auto gray = grayImage(64, 48, 150);
    auto ae = util::AutoExposure::create(Settings{}, nullptr);
    // The collector is global, so one left by another test must go before the frame that is meant
    // to run without it.
    util::TimingStats::clearGlobal();
    ae->process(0.0, 64, 48, gray.data(), GRAY, 0, 0, 0.0f, 0.0f);  // no collector: nothing to do
    util::TimingStats::createGlobal(false);
    ae->process(1.0, 64, 48, gray.data(), GRAY, 0, 0, 0.0f, 0.0f);
    ae->process(2.0, 64, 48, gray.data(), GRAY, 0, 0, 0.0f, 0.0f);
    // Two, since the frame at 0.0 came before the collector existed.
    EXPECT_EQ(util::TimingStats::get(util::TimingStats::Slot::AutoExposure)->frameCount(), 2.0);
    util::TimingStats::clearGlobal();
}

} // namespace
