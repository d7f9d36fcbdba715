#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "odometry/sensors/barometer.hpp"
#include "odometry/sensors/barometer_state.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

using odometry::AltitudeSample;
using odometry::Barometer;
using odometry::SyncedSample;

constexpr double SEA_LEVEL_HPA = 1013.25;

class DebugRecorder : public odometry::DebugPublisher {
public:
    void publish(const std::function<void(Output &)> &fill) override {
        Output output;
        fill(output);
        outputs.push_back(output);
    }
    // The values of one field over all publications.
    template <typename T>
    std::vector<T> field(Optional<T> Output::*member) const {
        std::vector<T> values;
        for (const Output &output : outputs) {
            if ((output.*member).present) values.push_back((output.*member).value);
        }
        return values;
    }
    std::vector<Output> outputs;
};

SyncedSample barometerSample(double time, double pressure,
                             Optional<double> temperature = Optional<double>()) {
    SyncedSample sample;
    sample.imu.time = time;
    sample.barometer = odometry::BarometerSample{time, pressure, temperature};
    return sample;
}

SyncedSample altitudeSample(double time, float altitude, double variance = 0.0) {
    SyncedSample sample;
    sample.imu.time = time;
    sample.altitude = AltitudeSample{time, altitude, variance};
    return sample;
}

// Runs one sample through the barometer and returns it.
SyncedSample process(Barometer &barometer, SyncedSample sample) {
    barometer.process(sample);
    return sample;
}

// The calibrated altitude the barometer gives a sample; NaN when none.
float calibrated(Barometer &barometer, SyncedSample sample) {
    barometer.process(sample);
    return sample.calibratedAltitude ? sample.calibratedAltitude->altitude : std::nanf("");
}

odometry::Parameters withoutBiasFilter() {
    odometry::Parameters parameters;
    parameters.odometry.baroBiasEstimation = false;
    return parameters;
}

TEST(Barometer, StandardAtmosphere) {
    EXPECT_EQ(odometry::standardAtmosphereAltitude(SEA_LEVEL_HPA), 0.0);
    // Standard atmosphere tables: 898.75 hPa at 1000 m, 540.20 hPa at 5000 m.
    EXPECT_NEAR(odometry::standardAtmosphereAltitude(898.75), 1000.0, 0.5);
    EXPECT_NEAR(odometry::standardAtmosphereAltitude(540.20), 5000.0, 0.5);

    // The barometer state publishes it for every barometer sample.
    const odometry::Parameters parameters;
    auto barometer = Barometer::create(parameters, false);
    DebugRecorder recorder;
    barometer->setDebugPublisher(&recorder);
    process(*barometer, barometerSample(2.0, SEA_LEVEL_HPA));
    const std::vector<AltitudeSample> published = recorder.field(&DebugRecorder::Output::altitude);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].time, 2.0);
    EXPECT_EQ(published[0].altitude, 0.0f);
    EXPECT_EQ(published[0].variance, 0.0);
}

TEST(Barometer, CalibrationWithinTheTimeTolerance) {
    const odometry::Parameters parameters = withoutBiasFilter();
    auto barometer = Barometer::create(parameters, false);
    EXPECT_FALSE(barometer->hasAltitudeReference());

    // Uncalibrated: no altitude.
    EXPECT_FALSE(process(*barometer, barometerSample(0.0, 1000.0)).calibratedAltitude);
    // A reference 1.2 s from the latest sample calibrates at once, at that
    // sample's pressure.
    barometer->addAltitudeReference(100.0, 1.2, -1.0, 0);
    EXPECT_TRUE(barometer->hasAltitudeReference());
    SyncedSample out = process(*barometer, barometerSample(1.25, 1000.0));
    ASSERT_TRUE(out.calibratedAltitude);
    EXPECT_EQ(out.calibratedAltitude->altitude, 100.0f);
    EXPECT_EQ(out.calibratedAltitude->time, 1.25);
    EXPECT_EQ(out.calibratedAltitude->variance, 0.0);
    // Lower pressure is higher up.
    EXPECT_GT(calibrated(*barometer, barometerSample(1.5, 999.0)), 100.0f);

    // 1.21 s away: pending until a closer sample arrives, which it calibrates.
    auto late = Barometer::create(parameters, false);
    process(*late, barometerSample(0.0, 1000.0));
    late->addAltitudeReference(100.0, 1.21, -1.0, 0);
    EXPECT_FALSE(process(*late, barometerSample(0.0, 1000.0)).calibratedAltitude);
    out = process(*late, barometerSample(2.0, 990.0));
    ASSERT_TRUE(out.calibratedAltitude);
    EXPECT_EQ(out.calibratedAltitude->altitude, 100.0f);

    // A secondary reference does not calibrate the pressure.
    auto secondary = Barometer::create(parameters, false);
    process(*secondary, barometerSample(0.0, 1000.0));
    secondary->addAltitudeReference(100.0, 0.0, -1.0, 1);
    EXPECT_TRUE(secondary->hasAltitudeReference());
    EXPECT_FALSE(process(*secondary, barometerSample(0.1, 1000.0)).calibratedAltitude);
}

TEST(Barometer, RecalibrationAtMostEveryFiveSeconds) {
    const odometry::Parameters parameters = withoutBiasFilter();
    auto barometer = Barometer::create(parameters, false);
    process(*barometer, barometerSample(1.0, 1000.0));
    barometer->addAltitudeReference(100.0, 1.0, -1.0, 0);
    EXPECT_EQ(calibrated(*barometer, barometerSample(2.0, 1000.0)), 100.0f);

    // 4 s after the calibration: ignored.
    process(*barometer, barometerSample(5.0, 1000.0));
    barometer->addAltitudeReference(200.0, 5.0, -1.0, 0);
    EXPECT_EQ(calibrated(*barometer, barometerSample(5.5, 1000.0)), 100.0f);

    // 6 s after: replaces the calibration with the next sample in tolerance.
    barometer->addAltitudeReference(200.0, 7.0, -1.0, 0);
    EXPECT_EQ(calibrated(*barometer, barometerSample(7.5, 1000.0)), 200.0f);

    // reset forgets the calibration; the next reference calibrates anew.
    barometer->reset();
    EXPECT_FALSE(process(*barometer, barometerSample(8.0, 1000.0)).calibratedAltitude);
    EXPECT_TRUE(barometer->hasAltitudeReference());
    barometer->addAltitudeReference(300.0, 8.0, -1.0, 0);
    EXPECT_EQ(calibrated(*barometer, barometerSample(8.5, 1000.0)), 300.0f);
}

TEST(Barometer, CalibrationTemperature) {
    // The altitude above the reference scales with the calibration temperature.
    const odometry::Parameters parameters = withoutBiasFilter();
    const auto climb = [&](const std::vector<Optional<double>> &temperatures) {
        auto barometer = Barometer::create(parameters, false);
        double time = 0.0;
        for (const Optional<double> &t : temperatures) {
            process(*barometer, barometerSample(time += 0.1, 1000.0, t));
        }
        barometer->addAltitudeReference(0.0, time, -1.0, 0);
        return double(calibrated(*barometer, barometerSample(time, 950.0)));
    };
    const double standard = climb({Optional<double>()});
    // (1 - (950 / 1000)^0.190267) * 288.15 K / 0.0065 K/m.
    EXPECT_NEAR(standard, 430.54, 0.01);
    // A temperature seen earlier counts even when the calibrating sample has none.
    EXPECT_NEAR(climb({Optional<double>(300.0), Optional<double>()}), standard * 300.0 / 288.15,
                1e-3);
}

TEST(Barometer, BiasFilterRemovesOffsetFromReferences) {
    const odometry::Parameters parameters;  // default noise: P0 = Q = 1 after scaling by 100
    auto barometer = Barometer::create(parameters, false);

    // Altitude inputs pass through the bias filter; none calibrated yet.
    EXPECT_FALSE(process(*barometer, altitudeSample(0.0, 50.0f)).calibratedAltitude);
    EXPECT_FALSE(barometer->latestCalibratedAltitude());

    // The first match fixes the bias at 50 - 10.
    barometer->addAltitudeReference(10.0, 0.0, -1.0, 0);
    SyncedSample out = process(*barometer, altitudeSample(0.0, 50.0f));
    ASSERT_TRUE(out.calibratedAltitude);
    EXPECT_EQ(out.calibratedAltitude->altitude, 10.0f);
    EXPECT_EQ(out.calibratedAltitude->variance, -1.0);
    EXPECT_EQ(barometer->latestCalibratedAltitude()->altitude, 10.0f);

    // One second later the bias variance has grown by 1; a reference of 11 m
    // pulls the bias with gain P / (P + R), R = (1e-4 + 1e-3) * 100.
    process(*barometer, altitudeSample(1.0, 50.0f));
    barometer->addAltitudeReference(11.0, 1.0, -1.0, 0);
    const double r = 0.11;
    const double p = (1.0 - 1.0 / (1.0 + r)) + 1.0;
    const double bias = 40.0 - p / (p + r);
    out = process(*barometer, altitudeSample(1.0, 50.0f));
    EXPECT_NEAR(out.calibratedAltitude->altitude, 50.0 - bias, 1e-5);
    EXPECT_EQ(out.calibratedAltitude->time, 1.0);

    // reset replaces the bias filter: the next match fixes the bias anew.
    barometer->reset();
    EXPECT_FALSE(process(*barometer, altitudeSample(2.0, 60.0f)).calibratedAltitude);
    barometer->addAltitudeReference(0.0, 2.0, -1.0, 0);
    EXPECT_EQ(calibrated(*barometer, altitudeSample(2.0, 60.0f)), 0.0f);
}

TEST(Barometer, BiasFilterMatchesTheNearestOfTwentyFiveAltitudes) {
    const odometry::Parameters parameters;
    auto barometer = Barometer::create(parameters, false);
    // 30 altitudes 0.1 s apart (100, 101, ...), and ones closer than 0.05 s
    // to the previous, which are dropped.
    for (int i = 0; i < 30; ++i) {
        process(*barometer, altitudeSample(0.1 * i, 100.0f + i));
        process(*barometer, altitudeSample(0.1 * i + 0.04, 500.0f));
    }
    // The ring keeps the newest 25 (from 0.5 s): the reference at 0.3 s
    // matches the altitude of 0.5 s, 105 m.
    barometer->addAltitudeReference(0.0, 0.3, -1.0, 0);
    const SyncedSample out = process(*barometer, altitudeSample(3.0, 105.0f));
    ASSERT_TRUE(out.calibratedAltitude);
    EXPECT_NEAR(out.calibratedAltitude->altitude, 0.0, 1e-4);

    // A reference farther than 1.2 s from every kept altitude is not matched.
    auto far = Barometer::create(parameters, false);
    process(*far, altitudeSample(0.0, 100.0f));
    far->addAltitudeReference(0.0, 1.25, -1.0, 0);
    EXPECT_FALSE(process(*far, altitudeSample(0.0, 100.0f)).calibratedAltitude);
    // A later altitude within the tolerance of that last reference is.
    EXPECT_TRUE(process(*far, altitudeSample(2.0, 100.0f)).calibratedAltitude);
}

TEST(Barometer, NegativeTimeToleranceLeavesNoRing) {
    odometry::Parameters parameters;
    parameters.odometry.auxiliaryMaxTimeDifference = -0.12;  // a ring of 0 entries
    const std::string text = test::exceptionText<std::runtime_error>(
        [&] { Barometer::create(parameters, false); });
    EXPECT_EQ(text.rfind("Tervalo error: x:", 0), 0u) << text;
    parameters.odometry.auxiliaryMaxTimeDifference = -1.0;
    EXPECT_THROW(Barometer::create(parameters, false), std::length_error);
    // Without the bias filter nothing sizes a ring.
    parameters.odometry.baroBiasEstimation = false;
    EXPECT_NO_THROW(Barometer::create(parameters, false));
}

TEST(Barometer, OutlierGate) {
    // Bias fixed at 40, then a reference 100 m off; by default never gated.
    const auto afterOutlier = [](double gate) {
        odometry::Parameters parameters;
        parameters.odometry.baroExtraNoiseFactor = gate;
        auto barometer = Barometer::create(parameters, false);
        process(*barometer, altitudeSample(0.0, 50.0f));
        barometer->addAltitudeReference(10.0, 0.0, -1.0, 0);
        process(*barometer, altitudeSample(1.0, 50.0f));
        barometer->addAltitudeReference(110.0, 1.0, -1.0, 0);
        return calibrated(*barometer, altitudeSample(1.0, 50.0f));
    };
    EXPECT_GT(afterOutlier(-1.0), 90.0f);
    EXPECT_EQ(afterOutlier(1.0), 10.0f);
}

TEST(Barometer, ReferenceUpdatesOffPassAltitudesThrough) {
    const odometry::Parameters parameters = withoutBiasFilter();
    auto barometer = Barometer::create(parameters, false);
    // Altitude inputs are copied unchanged, variance included.
    SyncedSample out = process(*barometer, altitudeSample(0.5, 42.5f, 0.3));
    ASSERT_TRUE(out.calibratedAltitude);
    EXPECT_EQ(out.calibratedAltitude->time, 0.5);
    EXPECT_EQ(out.calibratedAltitude->altitude, 42.5f);
    EXPECT_EQ(out.calibratedAltitude->variance, 0.3);
    EXPECT_FALSE(barometer->latestCalibratedAltitude());
    // Nothing in, nothing out.
    SyncedSample empty;
    empty.imu.time = 0.6;
    EXPECT_FALSE(process(*barometer, empty).calibratedAltitude);

    // Without the barometer state the barometer input is ignored and the
    // altitude input used.
    odometry::Parameters noState = withoutBiasFilter();
    noState.odometry.useBarometer = false;
    auto altitudeOnly = Barometer::create(noState, false);
    altitudeOnly->addAltitudeReference(100.0, 0.0, -1.0, 0);
    SyncedSample both = barometerSample(0.0, 1000.0);
    both.altitude = AltitudeSample{0.0, 7.0f, 0.0};
    EXPECT_EQ(calibrated(*altitudeOnly, both), 7.0f);
    // With neither a state nor a bias filter reset changes nothing.
    altitudeOnly->reset();
    EXPECT_EQ(calibrated(*altitudeOnly, both), 7.0f);
}

TEST(Barometer, DebugPublications) {
    const odometry::Parameters parameters;
    auto barometer = Barometer::create(parameters, false);
    DebugRecorder recorder;
    barometer->setDebugPublisher(&recorder);
    process(*barometer, barometerSample(0.0, 1000.0));
    barometer->addAltitudeReference(100.0, 0.0, -1.0, 0);
    process(*barometer, barometerSample(0.5, 1000.0));
    // The bias record goes out with altitude inputs and frame sets only.
    EXPECT_TRUE(recorder.field(&DebugRecorder::Output::barometerBias).empty());
    SyncedSample withFrame = barometerSample(1.0, 1000.0);
    withFrame.frameSet = std::make_shared<tracker::FrameSet>();
    process(*barometer, withFrame);

    const std::vector<odometry::BarometerDebugRecord> bias =
        recorder.field(&DebugRecorder::Output::barometerBias);
    ASSERT_EQ(bias.size(), 1u);
    EXPECT_EQ(bias[0].time, 1.0);
    EXPECT_EQ(bias[0].referenceAltitude, 100.0f);
    EXPECT_EQ(bias[0].barometerAltitude, 100.0f);
    EXPECT_EQ(bias[0].correctedAltitude, 100.0f);
    // Calibrated barometric altitudes of the two calibrated samples.
    const std::vector<AltitudeSample> barometric =
        recorder.field(&DebugRecorder::Output::barometerAltitude);
    ASSERT_EQ(barometric.size(), 2u);
    EXPECT_EQ(barometric[1].time, 1.0);
    EXPECT_EQ(barometric[1].altitude, 100.0f);
}

TEST(Barometer, TwoStateFilterTracksReferenceAltitude) {
    odometry::Parameters parameters;
    parameters.odometry.useBarometer = false;
    auto barometer = Barometer::create(parameters, true);
    // Before any reference the first barometric altitude sets the altitude.
    SyncedSample out = process(*barometer, altitudeSample(0.0, 50.0f));
    ASSERT_TRUE(out.filteredAltitude);
    EXPECT_EQ(out.filteredAltitude->altitude, 50.0f);
    // A reference sets it to the reference datum; later barometric altitudes
    // fix the offset and keep the estimate there.
    barometer->addAltitudeReference(10.0, 0.0, -1.0, 0);
    for (int i = 1; i <= 20; ++i) out = process(*barometer, altitudeSample(0.1 * i, 50.0f));
    EXPECT_NEAR(out.filteredAltitude->altitude, 10.0, 1e-3);
    EXPECT_GT(out.filteredAltitude->variance, 0.0);
}

} // namespace
