/*
 * Estimates one number, the barometric altitude minus the reference altitude, and subtracts it on
 * request. Barometric altitudes fill a ring buffer in time order; a reference drives the filter by
 * looking up the nearest stored altitude and correcting the bias with their difference. The
 * exception is the start, when the last reference is retried on each kept altitude until one
 * matches. Between corrections predict widens the variance, which sets how strongly the next
 * reference counts.
 */
#include "odometry/sensors/barometer_bias_kf.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/ekf/chi_squared.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// Every variance entering the filter is scaled by this.
constexpr double VARIANCE_SCALE = 100.0;
// Barometric altitudes are kept at most this often.
constexpr double MIN_SAMPLE_SPACING = 0.05;

class BarometerBiasKfImpl final : public BarometerBiasKf {
public:
    explicit BarometerBiasKfImpl(const Parameters &parameters)
        : parameters(parameters),
          ring(ringCapacity(parameters.odometry.auxiliaryMaxTimeDifference)) {
        const double initialStd = parameters.odometry.baroBiasInitialStd;
        const double driftStd = parameters.odometry.baroBiasDriftStd;
        // The process noise and the measurement variances carry the same factor, so it cancels in
        // the gain; the gate multiplies the squared innovation by it to match.
        variance = initialStd * initialStd * VARIANCE_SCALE;
        processNoise = driftStd * driftStd * VARIANCE_SCALE;
    }

    void predict(double time) override {
        if (!started) {
            // The first call only sets the clock: dt becomes 0 and the initial variance stays as
            // it is.
            started = true;
            lastTime = time;
        }
        const double dt = time - lastTime;
        lastTime = time;
        if (dt <= 0.0) return;
        // Because dt is squared, the growth depends on the call rate: one step of 1 s adds the
        // whole processNoise, ten steps of 0.1 s add a tenth of it.
        variance += dt * dt * processNoise;
    }

    void addReferenceAltitude(const AltitudeSample &reference) override {
        update(reference);
        // Stored even when nothing matched or the gate refused it: addBarometerAltitude retries it
        // until the bias is initialised, and debugRecord shows it.
        lastReference = reference;
    }

    void addBarometerAltitude(const AltitudeSample &altitude) override {
        // Also drops altitudes older than the newest, which keeps the ring in ascending time. The
        // count test must come first, as newest() on an empty ring would compute an index from
        // count - 1 and wrap around.
        if (count > 0 && altitude.time - newest().time < MIN_SAMPLE_SPACING) return;
        ring[head] = altitude;
        head = (head + 1) % ring.size();
        if (count < ring.size()) ++count;
        if (!biasInitialized && lastReference) update(*lastReference);
    }

    bool removeBias(double &altitude) const override {
        if (!biasInitialized) return false;
        altitude -= bias;
        return true;
    }

    bool isBiasInitialized() const override { return biasInitialized; }

    BarometerDebugRecord debugRecord() const override {
        BarometerDebugRecord record;
        record.time = lastTime;
        record.referenceAltitude = lastReference ? lastReference->altitude : 0.0f;
        record.barometerAltitude = count > 0 ? newest().altitude : 0.0f;
        record.correctedAltitude = static_cast<float>(record.barometerAltitude - bias);
        return record;
    }

private:
    static std::size_t ringCapacity(double maxTimeDifference) {
        // A window of 1.23 s gives 24.6, cut to 24, plus 2, so 26 entries. At the minimum spacing
        // these span 25 * 0.05 = 1.25 s, just over the window.
        const long capacity = static_cast<long>(maxTimeDifference / MIN_SAMPLE_SPACING) + 2;
        TERVALO_CHECK(capacity != 0);
        // A negative capacity fails the allocation with std::length_error.
        return static_cast<std::size_t>(capacity);
    }

    // Entry i of the ring, 0 being the oldest.
    const AltitudeSample &at(std::size_t i) const {
        // head is the next slot to write. With 26 slots, a full ring and head 3, entry 0 is slot
        // 3, the one overwritten next.
        return ring[(head + ring.size() - count + i) % ring.size()];
    }
    const AltitudeSample &newest() const { return at(count - 1); }

    void update(const AltitudeSample &reference) {
        if (count == 0) return;
        // The nearest in time; on equal distance the older one.
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < count; ++i) {
            const double distance = std::abs(at(i).time - reference.time);
            if (distance < std::abs(at(nearest).time - reference.time)) nearest = i;
        }
        const AltitudeSample &sample = at(nearest);
        const double maxTimeDifference = parameters.odometry.auxiliaryMaxTimeDifference;
        if (std::abs(sample.time - reference.time) > maxTimeDifference) return;
        const float difference = sample.altitude - reference.altitude;
        if (!biasInitialized) {
            // The first match is adopted whole, so the innovation below is 0 and the gate does not
            // refuse it; the update then only shrinks the variance.
            bias = difference;
            biasInitialized = true;
        }
        const double measurementVariance = (sample.variance + reference.variance) * VARIANCE_SCALE;
        const double innovation = difference - bias;
        const double gate = parameters.odometry.baroExtraNoiseFactor;
        if (gate > 0.0) {
            // The factor widens the gate alone, not the update. With variance 100, measurement
            // variance 100 and factor 2, an innovation of 3 m gives 100 * 9 / 300 = 3 to compare
            // with the table. A refused reference leaves bias and variance unchanged.
            const double gatedVariance = variance + gate * measurementVariance;
            if (VARIANCE_SCALE * innovation * innovation / gatedVariance > chiSquared95Table[1]) {
                return;
            }
        }
        Eigen::Matrix<double, 1, 1> innovationVariance;
        innovationVariance(0, 0) = variance + measurementVariance;
        const Eigen::Matrix<double, 1, 1> covariance =
            Eigen::Matrix<double, 1, 1>::Constant(variance);
        // The 1x1 solve is variance / (variance + measurementVariance). With 400 and 100 the gain
        // is 0.8, so an innovation of 0.5 m moves the bias by 0.4 and the variance falls to 80.
        const double gain = innovationVariance.ldlt().solve(covariance)(0, 0);
        bias += gain * innovation;
        variance -= gain * variance;
    }

    const Parameters &parameters;
    bool biasInitialized = false;
    bool started = false;
    double lastTime = 0.0;
    Optional<AltitudeSample> lastReference;
    std::vector<AltitudeSample> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    double bias = 0.0;
    double variance = 0.0;
    double processNoise = 0.0;
};

} // namespace

std::unique_ptr<BarometerBiasKf> BarometerBiasKf::create(const Parameters &parameters) {
    return std::make_unique<BarometerBiasKfImpl>(parameters);
}

} // namespace odometry
