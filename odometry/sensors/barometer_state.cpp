/*
 * Turns pressure into altitude relative to a calibration point made from one reference altitude
 * and one pressure sample close in time. Either may arrive first: setReference and addSample each
 * look for the counterpart and call calibrate, which uses up both. Later samples are measured
 * against that point until a newer reference replaces it or reset drops it.
 */
#include "odometry/sensors/barometer_state.hpp"

#include <cmath>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"

namespace odometry {
namespace {

constexpr double EXPONENT = 0.19026666907849246;
constexpr double LAPSE_RATE = 0.0065;
constexpr double STANDARD_PRESSURE_PASCALS = 101325.0;
// 288.15 K / 0.0065 K/m.
constexpr double STANDARD_SCALE_HEIGHT = 44330.76923076923;
constexpr double STANDARD_TEMPERATURE_KELVINS = 288.15;
constexpr double MIN_RECALIBRATION_INTERVAL = 5.0;

class BarometerStateImplementation final : public BarometerState {
public:
    explicit BarometerStateImplementation(const Parameters &parameters)
        : settings(parameters.odometry) {}

    Optional<AltitudeSample> addSample(const BarometerSample &sample) override {
        latest = sample;
        // Kept through samples without a temperature. calibrate puts it in the place of 288.15 K
        // without conversion, so it has to be in kelvins.
        if (sample.temperature) lastTemperature = *sample.temperature;
        if (publisher) {
            const AltitudeSample standard{
                sample.time, static_cast<float>(standardAtmosphereAltitude(sample.pressure)), 0.0};
            publisher->publish([&](DebugPublisher::Output &output) { output.altitude = standard; });
        }
        // Runs before the conversion, so the sample that completes a calibration comes out at the
        // reference altitude. A pending reference outside the window is kept for a later sample.
        if (pending && latest && std::abs(pending->time - latest->time) <= maxTimeDifference()) {
            calibrate();
        }
        if (!calibrated) return {};
        return AltitudeSample{sample.time, altitude(sample.pressure), 0.0};
    }

    void setReference(double altitude, double time) override {
        // Measured between reference times, so a reference older than the calibration is ignored
        // too. After reset the interval does not apply.
        if (calibrated && time - calibrationTime <= MIN_RECALIBRATION_INTERVAL) return;
        pending = PendingReference{time, altitude};
        if (latest && std::abs(time - latest->time) <= maxTimeDifference()) calibrate();
    }

    bool isCalibrated() const override { return calibrated; }
    void reset() override { calibrated = false; }
    void setDebugPublisher(DebugPublisher *p) override { publisher = p; }

private:
    struct PendingReference {
        double time = 0.0;
        double altitude = 0.0;
    };

    double maxTimeDifference() const { return settings.auxiliaryMaxTimeDifference; }

    // Both pending and latest must be set. Clearing them means that a sample serves one
    // calibration and the next reference needs a fresh one.
    void calibrate() {
        referencePressure = latest->pressure * 100.0;
        referenceTemperature = lastTemperature ? *lastTemperature : STANDARD_TEMPERATURE_KELVINS;
        referenceAltitude = pending->altitude;
        calibrationTime = pending->time;
        calibrated = true;
        pending.reset();
        latest.reset();
    }

    float altitude(double pressureHectopascals) const {
        // With 1000 hPa at a reference of 120 m and 288.15 K, a reading of 990 hPa has ratio 0.99
        // and gives about 84.7 + 120 = 204.7 m.
        const double ratio = pressureHectopascals * 100.0 / referencePressure;
        return static_cast<float>((1.0 - std::pow(ratio, EXPONENT)) *
                                      (referenceTemperature / LAPSE_RATE) +
                                  referenceAltitude);
    }

    ParametersOdometry settings;
    Optional<PendingReference> pending;
    bool calibrated = false;
    double referencePressure = 0.0;
    double referenceTemperature = 0.0;
    double referenceAltitude = 0.0;
    double calibrationTime = 0.0;
    Optional<double> lastTemperature;
    Optional<BarometerSample> latest;
    DebugPublisher *publisher = nullptr;
};

} // namespace

double standardAtmosphereAltitude(double pressureHectopascals) {
    // The factor 100 converts to pascals. 1000 hPa gives about 111 m, and pressures above 1013.25
    // hPa give negative altitudes.
    return (1.0 - std::pow(pressureHectopascals * 100.0 / STANDARD_PRESSURE_PASCALS, EXPONENT)) *
           STANDARD_SCALE_HEIGHT;
}

std::unique_ptr<BarometerState> BarometerState::create(const Parameters &parameters) {
    return std::make_unique<BarometerStateImplementation>(parameters);
}

} // namespace odometry
