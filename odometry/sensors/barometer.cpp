/*
 * Chooses one altitude per synchronised sample, from pressure or from the sample's own altitude,
 * and passes it through up to two independent filters whose results go back into the sample as
 * calibratedAltitude and filteredAltitude. References enter through addAltitudeReference, which
 * hands them to the pressure calibration and the filters, so they shape the next process call.
 * Which stages exist is settled at construction by the settings and the AHRS switch, and a stage
 * that was not created is skipped.
 */
#include "odometry/sensors/barometer.hpp"

#include "config/parameters.hpp"
#include "odometry/sensors/barometer_bias_kf.hpp"
#include "odometry/sensors/barometer_kf.hpp"
#include "odometry/sensors/barometer_state.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/ekf_update_uncertainty.hpp"

namespace odometry {
namespace {

// Calibrated altitudes carry this variance: the consumer uses its own.
constexpr double CONSUMER_VARIANCE = -1.0;
// Reference kind that uses the secondary variance.
constexpr int SECONDARY_REFERENCE = 1;

class BarometerImpl final : public Barometer {
public:
    BarometerImpl(const Parameters &parameters, bool withFilter) : parameters(parameters) {
        const ParametersOdometry &p = parameters.odometry;
        if (withFilter) filter = BarometerKf::create(parameters);
        if (p.baroBiasEstimation) biasFilter = BarometerBiasKf::create(parameters);
        // Without both switches pressure readings are ignored and process relies on the altitude
        // already in the sample.
        if (p.useBarometer && p.useAltitude) state = BarometerState::create(parameters);
        referenceUncertainty = EkfUpdateUncertainty::create(1.0, p.baroReferenceVariance);
        secondaryReferenceUncertainty =
            EkfUpdateUncertainty::create(2.0, p.baroSecondReferenceVariance);
        measurementUncertainty = EkfUpdateUncertainty::create(1.0, measurementVariance());
    }

    void reset() override {
        // A new object also drops the stored altitudes, the last reference and the start time,
        // whereas the two-state filter, latestCalibrated and referenceOffered survive a reset.
        // Until a reference is matched again, process writes no calibrated altitude from this
        // filter.
        if (biasFilter) biasFilter = BarometerBiasKf::create(parameters);
        if (state) state->reset();
    }

    void addAltitudeReference(double altitude, double time, double varianceScale,
                              int kind) override {
        EkfUpdateUncertainty &uncertainty =
            kind == SECONDARY_REFERENCE ? *secondaryReferenceUncertainty : *referenceUncertainty;
        double variance = uncertainty.computeVariance(time);
        // Zero or a negative scale leaves the variance as computed; a variance of 4 with scale 0.5
        // becomes 2.
        if (varianceScale > 0.0) variance *= varianceScale;
        const AltitudeSample reference{time, static_cast<float>(altitude), variance};
        if (biasFilter) biasFilter->addReferenceAltitude(reference);
        if (filter) filter->addReferenceAltitude(reference);
        // Only kind 0 may calibrate the pressure conversion; a secondary source reaches just the
        // filters.
        if (state && kind == 0) state->setReference(altitude, time);
        referenceOffered = true;
    }

    bool hasAltitudeReference() const override { return referenceOffered; }

    void process(SyncedSample &sample) override {
        Optional<AltitudeSample> altitude;
        // With the pressure conversion present, a sample that has a pressure reading does not fall
        // back to its own altitude: before calibration addSample returns nothing and the filters
        // only predict.
        if (state && sample.barometer) {
            altitude = state->addSample(*sample.barometer);
        } else {
            altitude = sample.altitude;
        }
        if (publisher && altitude) {
            publisher->publish(
                [&](DebugPublisher::Output &output) { output.barometerAltitude = altitude; });
        }

        const double time = sample.imu.time;
        if (biasFilter) {
            biasFilter->predict(time);
            if (altitude) {
                // Added before removeBias, because the first altitude after a stored reference can
                // fix the bias. With a reference of 100 m and an altitude of 130 m close in time,
                // the bias becomes 30 and this same sample already yields 100 m.
                biasFilter->addBarometerAltitude(
                    {altitude->time, altitude->altitude, measurementVariance()});
                double corrected = altitude->altitude;
                if (biasFilter->removeBias(corrected)) {
                    const AltitudeSample calibrated{altitude->time, static_cast<float>(corrected),
                                                    CONSUMER_VARIANCE};
                    sample.calibratedAltitude = calibrated;
                    latestCalibrated = calibrated;
                }
            }
        } else if (altitude) {
            // With bias estimation off the altitude passes through with its own variance, and
            // latestCalibrated is not updated.
            sample.calibratedAltitude = altitude;
        }

        if (filter) {
            // Prediction comes first so that the variance has grown to the sample's time before
            // the altitude is weighed. It also starts the filter, which ignores measurements until
            // then.
            filter->predict(time);
            if (altitude) {
                filter->addBarometerAltitude(
                    {altitude->time, altitude->altitude,
                     measurementUncertainty->computeVariance(altitude->time)});
                double estimate = 0.0;
                if (filter->altitudeEstimate(estimate)) {
                    sample.filteredAltitude = AltitudeSample{
                        altitude->time, static_cast<float>(estimate), filter->altitudeVariance()};
                }
            }
        }

        if (publisher) publishFilterState(sample);
    }

    Optional<AltitudeSample> latestCalibratedAltitude() const override { return latestCalibrated; }

    void setDebugPublisher(DebugPublisher *p) override {
        publisher = p;
        if (state) state->setDebugPublisher(p);
    }

private:
    double measurementVariance() const {
        // Read from the settings at each call, while measurementUncertainty was given the value
        // once, at construction. A deviation of 0.5 gives 0.25.
        const double deviation = parameters.odometry.altitudeUpdateStd;
        return deviation * deviation;
    }

    void publishFilterState(const SyncedSample &sample) {
        // The bias record is limited to samples with an altitude or a frame set; otherwise it
        // would be repeated for every IMU sample.
        const bool withBias = biasFilter && biasFilter->isBiasInitialized() &&
                              (sample.altitude || sample.frameSet);
        if (!sample.altitude && !withBias) return;
        publisher->publish([&](DebugPublisher::Output &output) {
            if (sample.altitude) output.altitude = sample.altitude;
            if (withBias) output.barometerBias = biasFilter->debugRecord();
        });
    }

    const Parameters &parameters;
    DebugPublisher *publisher = nullptr;
    std::unique_ptr<BarometerKf> filter;
    std::unique_ptr<BarometerBiasKf> biasFilter;
    std::unique_ptr<BarometerState> state;
    std::unique_ptr<EkfUpdateUncertainty> referenceUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> secondaryReferenceUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> measurementUncertainty;
    Optional<AltitudeSample> latestCalibrated;
    bool referenceOffered = false;
};

} // namespace

std::unique_ptr<Barometer> Barometer::create(const Parameters &parameters, bool useAhrs) {
    return std::make_unique<BarometerImpl>(parameters, useAhrs);
}

} // namespace odometry
