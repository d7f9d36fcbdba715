/*
 * Separates the altitude from the offset of barometric altitudes by combining two measurements:
 * references see the altitude alone, barometric altitudes see the sum of altitude and offset. Both
 * end in the shared update, whose covariance ties the two states together so that a measurement of
 * one can also correct the other. Neither measurement is accepted until predict has run once.
 * Separate flags track the starting values, because references and barometric altitudes may come
 * first in either order.
 */
#include "odometry/sensors/barometer_kf.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/ekf/chi_squared.hpp"

namespace odometry {
namespace {

// Every variance entering the filter is scaled by this.
constexpr double ALTITUDE_VARIANCE_SCALE = 100.0;

class BarometerKfImpl final : public BarometerKf {
public:
    explicit BarometerKfImpl(const Parameters &parameters) : parameters(parameters) {
        const ParametersOdometry &p = parameters.odometry;
        covariance = Eigen::Vector2d(p.baroKfInitialStd * p.baroKfInitialStd,
                                     p.baroBiasInitialStd * p.baroBiasInitialStd)
                         .asDiagonal();
        // The states start uncorrelated. The shared scale cancels in the gain but stays visible in
        // altitudeVariance, where 0.25 square metres reads as 25.
        covariance *= ALTITUDE_VARIANCE_SCALE;
        processNoise = Eigen::Vector2d(p.baroKfDriftStd * p.baroKfDriftStd,
                                       p.baroBiasDriftStd * p.baroBiasDriftStd)
                           .asDiagonal();
        processNoise *= ALTITUDE_VARIANCE_SCALE;
    }

    void predict(double time) override {
        if (!started) {
            started = true;
            lastTime = time;
        }
        const double dt = time - lastTime;
        lastTime = time;
        if (dt <= 0.0) return;
        const Eigen::Matrix2d gain = dt * Eigen::Matrix2d::Identity();
        // Equals dt * dt * processNoise, as gain is dt times the identity. With a drift deviation
        // of 0.2 the scaled noise is 4, and a step of 0.1 s adds 0.04.
        covariance += gain * processNoise * gain.transpose();
    }

    void addReferenceAltitude(const AltitudeSample &reference) override {
        if (!parameters.odometry.baroBiasEstimation || !started) return;
        // Checked apart from altitudeInitialized: the first reference replaces an altitude that
        // came from a barometric sample or from setAltitude. Its innovation is then 0, so the gate
        // lets it through.
        if (!initializedByReference) {
            state(0) = reference.altitude;
            altitudeInitialized = true;
            initializedByReference = true;
        }
        // Stored before the gate, so a refused reference still shows in debugRecord and can still
        // start the offset.
        lastReferenceAltitude = static_cast<double>(reference.altitude);
        const Eigen::RowVector2d h(1.0, 0.0);
        const double measurementVariance = reference.variance * ALTITUDE_VARIANCE_SCALE;
        const double innovation = reference.altitude - state(0);
        const double gate = parameters.odometry.baroExtraNoiseFactor;
        if (gate > 0.0) {
            // h picks covariance(0, 0). The factor scales the measurement variance in the gate
            // only; update gets the plain one.
            const double gatedVariance =
                (h * covariance * h.transpose()).value() + gate * measurementVariance;
            if (ALTITUDE_VARIANCE_SCALE * innovation * innovation / gatedVariance > chiSquared95Table[1]) {
                return;
            }
        }
        update(h, measurementVariance, innovation);
    }

    void addBarometerAltitude(const AltitudeSample &altitude) override {
        if (!started) return;
        // With no reference accepted so far, the altitude starts at the barometric value and the
        // offset at 0, so their sum matches this sample.
        if (!altitudeInitialized) {
            state(0) = altitude.altitude;
            altitudeInitialized = true;
        }
        lastBarometerAltitude = static_cast<double>(altitude.altitude);
        // The offset waits for a known reference, however many barometric samples came before it.
        // A reference of 100 m and an altitude of 130 m start it at 30.
        if (!offsetInitialized && lastReferenceAltitude) {
            state(1) = altitude.altitude - *lastReferenceAltitude;
            offsetInitialized = true;
        }
        const Eigen::RowVector2d h(1.0, 1.0);
        // The residual is shared out by the covariance. From a diagonal of 100 and 400 with a
        // scaled measurement variance of 500 the gains are 0.1 and 0.4, so a residual of 2 m
        // raises the altitude by 0.2 and the offset by 0.8.
        update(h, altitude.variance * ALTITUDE_VARIANCE_SCALE, altitude.altitude - (state(0) + state(1)));
    }

    bool altitudeEstimate(double &altitude) const override {
        if (!altitudeInitialized) return false;
        altitude = state(0);
        return true;
    }

    bool removeOffset(double &altitude) const override {
        // Tests the altitude and not the offset, so the offset subtracted may still be its
        // starting 0.
        if (!altitudeInitialized) return false;
        altitude -= state(1);
        return true;
    }

    double altitudeVariance() const override { return covariance(0, 0); }

    void setAltitude(double altitude) override {
        // Changes the value only: the covariance and initializedByReference stay, so a first
        // reference still overrides it.
        state(0) = altitude;
        altitudeInitialized = true;
    }

    bool isStarted() const override { return started; }

    BarometerDebugRecord debugRecord() const override {
        BarometerDebugRecord record;
        record.time = lastTime;
        record.referenceAltitude =
            lastReferenceAltitude ? static_cast<float>(*lastReferenceAltitude) : 0.0f;
        record.barometerAltitude =
            lastBarometerAltitude ? static_cast<float>(*lastBarometerAltitude) : 0.0f;
        record.correctedAltitude = static_cast<float>(record.barometerAltitude - state(1));
        return record;
    }

private:
    void update(const Eigen::RowVector2d &h, double measurementVariance, double innovation) {
        const Eigen::Vector2d ph = covariance * h.transpose();
        Eigen::Matrix<double, 1, 1> innovationVariance;
        innovationVariance(0, 0) = (h * ph).value() + measurementVariance;
        const Eigen::Vector2d gain =
            innovationVariance.ldlt().solve(ph.transpose()).transpose();
        state += gain * innovation;
        // Also fills the off-diagonal terms. A diagonal of 100 and 400 with gains 0.1 and 0.4
        // becomes 90 and 240 with -40 beside it, so a later reference that raises the altitude
        // lowers the offset.
        covariance -= gain * ph.transpose();
    }

    const Parameters &parameters;
    bool altitudeInitialized = false;
    bool initializedByReference = false;
    bool offsetInitialized = false;
    bool started = false;
    double lastTime = 0.0;
    Optional<double> lastReferenceAltitude;
    Optional<double> lastBarometerAltitude;
    // (altitude, offset).
    Eigen::Vector2d state = Eigen::Vector2d::Zero();
    Eigen::Matrix2d covariance;
    Eigen::Matrix2d processNoise;
};

} // namespace

std::unique_ptr<BarometerKf> BarometerKf::create(const Parameters &parameters) {
    return std::make_unique<BarometerKfImpl>(parameters);
}

} // namespace odometry
