#ifndef TERVALO_ODOMETRY_TRACK_SAMPLER_HPP
#define TERVALO_ODOMETRY_TRACK_SAMPLER_HPP

// odometry::TrackSampler: the order in which the visual update visits the
// candidate tracks of a frame. Every candidate gets a weight from the track
// store and the filter; the order is drawn by weighted sampling without
// replacement (zero-weight tracks are left out), and tracks held in filter
// point slots are moved to the front. The visual update owns one sampler and
// uses it once per frame on the odometry thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tracker/feature.hpp"
#include "util/optional.hpp"

namespace odometry {

class EKF;
class EKFStateIndex;
struct Parameters;

class TrackSampler {
public:
    // Weight of a feature; the second argument is the baseline table (by
    // frame entry, the square root of the distance from the current position
    // to that entry's trail pose).
    using ScoreFunction =
        std::function<float(const tracker::Feature &, const std::vector<double> &)>;

    // The record must outlive the sampler. Its own generator is seeded with
    // the rngSeed setting.
    static std::unique_ptr<TrackSampler> create(const Parameters &parameters);

    // Weights the candidates (indices into features) with `score` and keeps a
    // copy of them for sampleNext.
    virtual void prepareSampling(const ScoreFunction &score, const EKF &ekf,
                                 const std::vector<tracker::Feature> &features,
                                 const std::vector<std::size_t> &candidates) = 0;
    // Draws the next candidate with the sampler's own generator; false when
    // none is left or the remaining weight is at most 1e-6.
    virtual bool sampleNext(std::size_t &out) = 0;
    // Reorders `order` (candidate feature indices) into the visiting order by
    // the trackSamplingMethod setting, drawing with `rng`: RANDOM keeps every
    // candidate; the weighted methods keep only the drawn ones. Tracks whose
    // id is a key of pointSlotByTrackId come first. A candidate index outside
    // `features` throws std::out_of_range; an unknown method throws
    // std::runtime_error "Tervalo error: invalid scoring method" at the first
    // candidate scored. `hint` is the optional reference value of the
    // VALUE_SCORE method.
    virtual void computeVisualUpdateTrackOrder(
        const EKF &ekf, const EKFStateIndex &store, const std::vector<tracker::Feature> &features,
        const std::unordered_map<int, int> &mapPointIndexByTrackId,
        const std::map<int, int> &pointSlotByTrackId, const Optional<double> &hint,
        std::mt19937 &rng, std::vector<std::size_t> &order) = 0;

    virtual ~TrackSampler() = default;
};

// A uniform double in [0, 1) from the next two outputs a, then b, of `rng`:
// (b 2^21 + floor(a / 2^11)) 2^-53. Spelled out so that every standard
// library draws the same numbers.
double uniformUnitDouble(std::mt19937 &rng);

// Fisher-Yates shuffle with j = (next output) mod (i + 1) for i from the last
// position down to 1.
template <typename T> void shuffleWithGenerator(std::vector<T> &values, std::mt19937 &rng) {
    for (std::size_t i = values.size(); i-- > 1;) {
        const std::size_t j = static_cast<std::uint32_t>(rng()) % (i + 1);
        std::swap(values[i], values[j]);
    }
}

} // namespace odometry

#endif
