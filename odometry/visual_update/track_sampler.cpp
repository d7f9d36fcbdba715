/*
 * Turns per-track weights into a random visiting order: each draw picks a position in proportion
 * to its weight, swaps it behind the live part of the list and shrinks that part by one. The same
 * weights, total and remaining count serve both the prepareSampling and sampleNext pair and
 * computeVisualUpdateTrackOrder. A weighted call of the latter overwrites them, so sampleNext
 * needs a fresh prepareSampling after it. The random method bypasses the weights and shuffles.
 */
#include "odometry/visual_update/track_sampler.hpp"

#include <cmath>
#include <stdexcept>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/setting_values.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

using namespace visual_update_values;

// The total shrinks by subtraction, so rounding can leave a tiny residue once the real weights are
// used up; a total at or below this counts as spent.
constexpr double MIN_TOTAL_WEIGHT = 1e-6;

class TrackSamplerImpl : public TrackSampler {
public:
    explicit TrackSamplerImpl(const Parameters &parameters)
        : parameters(&parameters), rng(static_cast<std::uint32_t>(parameters.odometry.rngSeed)) {}

    void prepareSampling(const ScoreFunction &score, const EKF &ekf,
                         const std::vector<tracker::Feature> &features,
                         const std::vector<std::size_t> &candidateList) override {
        // The table comes first because the score callback below reads it.
        buildBaselineTable(ekf);
        computeWeights(candidateList.size(), [&](std::size_t r) {
            return score(checkedAt(features, candidateList[r]), baselineTable);
        });
        candidates = candidateList;
    }

    bool sampleNext(std::size_t &out) override {
        if (remaining == 0 || !(totalWeight > MIN_TOTAL_WEIGHT)) return false;
        const std::size_t i = drawPosition(rng);
        out = candidates[i];
        if (!take(i, candidates)) remaining = 0;
        return true;
    }

    void computeVisualUpdateTrackOrder(const EKF &ekf, const EKFStateIndex &store,
                                       const std::vector<tracker::Feature> &features,
                                       const std::unordered_map<int, int> &mapPointIndexByTrackId,
                                       const std::map<int, int> &pointSlotByTrackId,
                                       const Optional<double> &hint, std::mt19937 &generator,
                                       std::vector<std::size_t> &order) override {
        const int method = parameters->odometry.trackSamplingMethod;
        if (method == METHOD_RANDOM) {
            // This loop only checks the indices: the shuffle does not look at the features, and
            // the pass at the end indexes them unchecked.
            for (std::size_t k : order) checkedAt(features, k);
            shuffleWithGenerator(order, generator);
        } else {
            if (method == METHOD_VALUE_SCORE) buildBaselineTable(ekf);
            if (method == METHOD_OBSERVATION_SCORE) scoreMotion(store, features, order);
            computeWeights(order.size(), [&](std::size_t r) {
                const float motion = method == METHOD_OBSERVATION_SCORE ? motionScores[r] : 0.0f;
                return scoreOf(checkedAt(features, order[r]), baselineTable, store,
                               mapPointIndexByTrackId, hint, method, motion);
            });
            drawn.clear();
            while (remaining > 0 && totalWeight > MIN_TOTAL_WEIGHT) {
                const std::size_t i = drawPosition(generator);
                drawn.push_back(order[i]);
                if (!take(i, order)) break;
            }
            // Candidates that were not drawn stay behind in the old list and are dropped here;
            // swapping instead of copying keeps both buffers' memory.
            order.swap(drawn);
        }

        // Tracks with a filter point first, in their drawn order.
        std::size_t front = 0;
        // Only the slot tracks keep their order; a swap can displace the rest. With slot tracks P
        // and Q, a b P c Q becomes P b a c Q, then P Q a c b.
        for (std::size_t r = 0; r < order.size(); ++r) {
            if (pointSlotByTrackId.count(features[order[r]].id)) {
                std::swap(order[front++], order[r]);
            }
        }
    }

private:
    float monoScoreWeight() const {
        return parameters->odometry.stereoMaxDistanceEnabled
                   ? 1.0f
                   : parameters->tracker.monoTrackScoreWeight;
    }

    // The tracks' motion scores, by position in `order`, all in one pass
    // over the store.
    void scoreMotion(const EKFStateIndex &store, const std::vector<tracker::Feature> &features,
                     const std::vector<std::size_t> &order) {
        trackIds.clear();
        for (std::size_t k : order) trackIds.push_back(checkedAt(features, k).id);
        store.trackMotionScores(trackIds, monoScoreWeight(),
                                parameters->odometry.trackObservationMode, motionScores);
    }

    // `motion`: the track's motion score, for the observation-score method.
    float scoreOf(const tracker::Feature &feature, const std::vector<double> &baselines,
                  const EKFStateIndex &store,
                  const std::unordered_map<int, int> &mapPointIndexByTrackId,
                  const Optional<double> &hint, int method, float motion) const {
        const ParametersOdometry &o = parameters->odometry;
        const ParametersTracker &t = parameters->tracker;
        const int mapMode = parameters->slam.vioMapUpdate;
        const int trackId = feature.id;

        float w = 1.0f;
        if ((mapMode == MAP_MODE_TRACK_UPDATE || mapMode == MAP_MODE_STATE_OVERWRITE) &&
            mapPointIndexByTrackId.count(trackId)) {
            w = 10.0f;
        }
        const float monoWeight = monoScoreWeight();
        if (!t.monoToStereoTracks && tracker::Feature::isUsable(feature.status) &&
            !tracker::Feature::isUsable(feature.stereoStatus)) {
            w *= monoWeight;
        }
        // A positive depth divides the weight by 20, otherwise it is multiplied by 10, so a weight
        // of 1 becomes 0.05 or 10: tracks without depth are favoured 200 to 1.
        if (t.depthWeightedTrackScore) {
            w = store.trackDepth(trackId) > 0.0f ? w / 20.0f
                                                 : static_cast<float>(static_cast<double>(w) / 0.1);
        }

        switch (method) {
        case METHOD_OBSERVATION_SCORE:
            return motion * w;
        case METHOD_VALUE_SCORE: {
            const double base = checkedAt(baselines, store.oldestFrameWithTrack(trackId));
            const double cutoff = o.trackValueCutoff;
            // The squared base is the distance itself again. With a cutoff of 0.5 and a hint of 2,
            // a track needs a baseline of at least 1; one of 0.81 (base 0.9) gets weight zero. A
            // hint below the minimum reference leaves the cutoff off.
            if (cutoff > 0.0 && hint.has_value() &&
                *hint >= static_cast<double>(o.trackValueMinReference) &&
                cutoff * *hint > base * base) {
                return 0.0f;
            }
            return static_cast<float>(static_cast<double>(w) * base);
        }
        case METHOD_FIXED_WEIGHT:
            return w;
        default:
            util::throwError("invalid scoring method");
        }
    }

    // Entry 0 stays 0 because it stands for the current pose, and trail pose i lands in entry i +
    // 1, matching the store's frame numbering. A pose 4 units away gets 2.
    void buildBaselineTable(const EKF &ekf) {
        const int poses = ekf.getCamPoseCount();
        baselineTable.assign(static_cast<std::size_t>(poses) + 1, 0.0);
        const Eigen::Vector3d current = ekf.getTrailPosition(-1);
        for (int i = 0; i < poses; ++i) {
            baselineTable[static_cast<std::size_t>(i) + 1] =
                std::sqrt((ekf.getTrailPosition(i) - current).norm());
        }
    }

    // The weights of `count` candidates, the one at position r by score(r).
    template <typename Score> void computeWeights(std::size_t count, const Score &score) {
        weights.clear();
        totalWeight = 0.0;
        for (std::size_t r = 0; r < count; ++r) {
            const double w = static_cast<double>(score(r));
            weights.push_back(w);
            totalWeight += w;
        }
        remaining = count;
    }

    // Position (below `remaining`) where the running weight sum first exceeds
    // a uniform draw of the total weight; 0 when none does.
    std::size_t drawPosition(std::mt19937 &generator) const {
        // With weights 1, 3, 2 and a unit draw of 0.5 the target is 3; the sums run 1, 4, so
        // position 1 wins. A zero weight adds nothing to the sum, so the strict comparison does
        // not stop at it.
        const double target = uniformUnitDouble(generator) * totalWeight;
        double sum = 0.0;
        for (std::size_t i = 0; i < remaining; ++i) {
            sum += weights[i];
            if (sum > target) return i;
        }
        // Reached when rounding in the running total puts the target at or above the fresh sum;
        // position 0 exists because callers check `remaining` first.
        return 0;
    }

    // Moves the drawn position behind the remaining ones. False when its
    // weight was zero: no further draw is meaningful.
    bool take(std::size_t i, std::vector<std::size_t> &list) {
        // The weight is read and subtracted before the swaps, which move list and weights together
        // so that a position means the same track in both.
        const bool positive = weights[i] != 0.0;
        totalWeight -= weights[i];
        std::swap(list[i], list[remaining - 1]);
        std::swap(weights[i], weights[remaining - 1]);
        --remaining;
        return positive;
    }

    const Parameters *parameters;
    std::mt19937 rng;
    double totalWeight = 0.0;
    std::vector<double> weights;
    std::size_t remaining = 0;
    std::vector<double> baselineTable;
    std::vector<std::size_t> drawn;
    std::vector<std::size_t> candidates;
    std::vector<int> trackIds;
    std::vector<float> motionScores;
};

} // namespace

// The outputs are read in separate statements because C++ leaves the evaluation order within one
// expression open. b supplies the upper 32 bits and a its top 21, 53 in all, which a double holds
// exactly, so the largest result is 1 - 2^-53. With b = 2^31 and a = 0 the result is 0.5.
double uniformUnitDouble(std::mt19937 &rng) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng());
    const std::uint32_t b = static_cast<std::uint32_t>(rng());
    return (static_cast<double>(b) * 2097152.0 + static_cast<double>(a >> 11)) *
           (1.0 / 9007199254740992.0);
}

std::unique_ptr<TrackSampler> TrackSampler::create(const Parameters &parameters) {
    return std::make_unique<TrackSamplerImpl>(parameters);
}

} // namespace odometry
