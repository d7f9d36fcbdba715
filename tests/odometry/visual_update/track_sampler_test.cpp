/*
 * Checks the order in which a sampler offers feature tracks to the visual update, under its
 * different methods and through its lower-level draw interface. `build` fills a frame store and a
 * matching feature list from short pixel histories; `order` then runs a new sampler over them with
 * a seeded generator and returns indices into that list, which `idsOf` turns into track ids. Both
 * work on the fixture's shared parameters, store and features, so `build` has to come before
 * `order`. Expected results follow from weights small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/track_sampler.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using tracker::Feature;

// Values for `trackSamplingMethod`. They are plain integers, so the compiler does not tie them to
// the sampler; the error test takes 4, the next number, as an invalid method.
constexpr int RANDOM = 0;
constexpr int OBSERVATION_SCORE = 1;
constexpr int VALUE_SCORE = 2;
constexpr int FIXED_WEIGHT = 3;

// One track of the store: its pixel (x) in each frame, oldest first; the
// newest frame is entry 0.
struct TrackHistory {
    int id;
    // Entry f goes to the f-th frame of the store, so {10, 12, 14} leaves 14 in store entry 0 and
    // 10 in entry 2. The y pixel is fixed at 100, so tracks move horizontally only.
    std::vector<double> pixelX;
    bool stereo = true;
};

// Shares its name with the class under test, which is therefore written as
// `odometry::TrackSampler` throughout. The constructor picks a scored method; tests of another
// method set it themselves.
class TrackSampler : public ::testing::Test {
protected:
    TrackSampler() { parameters.odometry.trackSamplingMethod = OBSERVATION_SCORE; }

    // A store whose frames hold the histories (all of equal length), and the
    // features of the newest frame.
    void build(const std::vector<TrackHistory> &tracks) {
        store = std::make_unique<odometry::EKFStateIndex>(parameters);
        // The first history sets the number of frames. A shorter one is skipped once it runs out,
        // so its pixels land in the oldest frames and the track is absent from the newest.
        const std::size_t frames = tracks.empty() ? 1 : tracks[0].pixelX.size();
        for (std::size_t f = 0; f < frames; ++f) {
            // A new store already has an entry 0, which takes the oldest frame without `addFrame`.
            // Each later call moves the earlier frames one entry back, which is why the
            // observations below go to entry 0 each time.
            if (f > 0) store->addFrame(static_cast<int>(f), 0.1 * f, 0.1 * f);
            for (const TrackHistory &t : tracks) {
                if (f >= t.pixelX.size()) continue;
                odometry::FrameObservation o;
                o.cameraIndices = {0, t.stereo ? 1 : -1};
                o.measurements[0].pixel = Eigen::Vector2d(t.pixelX[f], 100.0);
                store->frameEntries()[0].observations[t.id] = o;
            }
        }
        features.clear();
        for (const TrackHistory &t : tracks) {
            Feature feature;
            feature.id = t.id;
            feature.cameraIndex = 0;
            feature.status = Feature::STATUS_TRACKED;
            if (t.stereo) {
                feature.stereoCameraIndex = 1;
                feature.stereoStatus = Feature::STATUS_TRACKED;
            }
            features.push_back(feature);
        }
    }

    // Sampler, default filter and generator are made anew on each call, so equal arguments give
    // equal orders, and a parameter changed between two calls takes effect without another
    // `build`.
    std::vector<std::size_t> order(std::uint32_t seed, const std::map<int, int> &slots = {},
                                   const Optional<double> &hint = {},
                                   const odometry::EKF *filter = nullptr) {
        auto sampler = odometry::TrackSampler::create(parameters);
        auto ekf = odometry::EKF::create(parameters);
        std::vector<std::size_t> result(features.size());
        std::iota(result.begin(), result.end(), 0);
        std::mt19937 rng(seed);
        // `result` goes in as the candidates 0 to n-1 and comes out as the order. It can come back
        // shorter, since weightless tracks are left out.
        sampler->computeVisualUpdateTrackOrder(filter ? *filter : *ekf, *store, features, {}, slots,
                                               hint, rng, result);
        return result;
    }

    // Candidates are positions in `features`, not track ids: in a list with ids 1 and 2, index 0
    // means track 1.
    std::vector<int> idsOf(const std::vector<std::size_t> &indices) const {
        std::vector<int> ids;
        for (std::size_t k : indices) ids.push_back(features[k].id);
        return ids;
    }

    odometry::Parameters parameters;
    std::unique_ptr<odometry::EKFStateIndex> store;
    std::vector<Feature> features;
};

TEST_F(TrackSampler, ZeroWeightsGiveAnEmptyOrder) {
    struct Case {
        const char *name;
        int method;
        float monoWeight;
        std::vector<TrackHistory> tracks;
    };
    const std::vector<Case> cases = {
        // Tracks that do not move have no motion score.
        {"still tracks", OBSERVATION_SCORE, 0.05f,
         {{1, {10, 10, 10}}, {2, {50, 50, 50}}, {3, {90, 90, 90}, false}}},
        // Tracks seen only in the newest frame have no baseline.
        {"newest frame only", VALUE_SCORE, 0.05f, {{1, {10}}, {2, {50}}}},
        {"zero mono weight", FIXED_WEIGHT, 0.0f, {{1, {10}, false}, {2, {50}, false}}},
    };
    for (const Case &c : cases) {
        parameters.odometry.trackSamplingMethod = c.method;
        parameters.tracker.monoTrackScoreWeight = c.monoWeight;
        build(c.tracks);
        // Track 1 holds a point slot here, but that does not rescue it: a slot moves a track
        // forward only if its weight is positive.
        EXPECT_TRUE(order(1, {{1, 0}}).empty()) << c.name;
    }
}

TEST_F(TrackSampler, RandomMethodKeepsEveryCandidate) {
    parameters.odometry.trackSamplingMethod = RANDOM;
    std::vector<TrackHistory> tracks;
    for (int id = 0; id < 8; ++id) tracks.push_back({id, {10, 10}}); // weightless for the others
    build(tracks);
    std::set<std::vector<std::size_t>> seen;
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        std::vector<std::size_t> drawn = order(seed);
        EXPECT_EQ(drawn, order(seed));
        // Stored before the sort below, which would otherwise make the orders of different seeds
        // identical.
        seen.insert(drawn);
        std::sort(drawn.begin(), drawn.end());
        EXPECT_EQ(drawn, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    }
    // Eight tracks have 8! = 40320 orders, so 20 seeds should rarely repeat one; the bound still
    // tolerates a few repeats.
    EXPECT_GT(seen.size(), 15u);
}

TEST_F(TrackSampler, WeightedDrawsFollowTheWeights) {
    parameters.odometry.trackSamplingMethod = FIXED_WEIGHT;
    // Weights (1, 0): the stereo track always, the mono one never.
    parameters.tracker.monoTrackScoreWeight = 0.0f;
    build({{1, {10}, false}, {2, {20}, true}});
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
        EXPECT_EQ(idsOf(order(seed)), std::vector<int>{2}) << seed;
    }

    // Weights (1, 1/3): the stereo track comes first three times in four.
    parameters.tracker.monoTrackScoreWeight = 1.0f / 3.0f;
    build({{1, {10}, false}, {2, {20}, true}});
    int stereoFirst = 0;
    const int draws = 4000;
    for (int seed = 0; seed < draws; ++seed) {
        const std::vector<int> ids = idsOf(order(static_cast<std::uint32_t>(seed)));
        ASSERT_EQ(ids.size(), 2u);
        if (ids[0] == 2) ++stereoFirst;
    }
    // The first draw takes the stereo track with probability 1 / (1 + 1/3) = 0.75. Over 4000 draws
    // the standard deviation is about 0.007, so the tolerance is some four deviations wide.
    EXPECT_NEAR(static_cast<double>(stereoFirst) / draws, 0.75, 0.03);

    // Without mono down-weighting (cameras listed separately) both weigh 1.
    parameters.tracker.monoToStereoTracks = true;
    // A weight of 0 would drop the mono track, as in the first case, so two returned tracks show
    // that it is not applied.
    parameters.tracker.monoTrackScoreWeight = 0.0f;
    build({{1, {10}, false}, {2, {20}, true}});
    EXPECT_EQ(order(3).size(), 2u);
}

TEST_F(TrackSampler, PointSlotTracksComeFirst) {
    for (int method : {RANDOM, OBSERVATION_SCORE}) {
        parameters.odometry.trackSamplingMethod = method;
        // Track 4 moves least, so it weighs least by motion.
        build({{1, {10, 40, 80}},
               {2, {10, 30, 70}},
               {3, {10, 50, 60}},
               {4, {10, 11, 12}},
               {5, {10, 60, 90}}});
        for (std::uint32_t seed = 0; seed < 20; ++seed) {
            // The slot map is keyed by track id; the key -1 matches no feature and must not
            // disturb the order.
            const std::vector<int> ids = idsOf(order(seed, {{4, 0}, {2, 1}, {-1, 2}}));
            ASSERT_EQ(ids.size(), 5u);
            // Compared as a set because the order between the two slot tracks is left open; only
            // their place ahead of the other three is required.
            const std::set<int> front(ids.begin(), ids.begin() + 2);
            EXPECT_EQ(front, (std::set<int>{2, 4})) << method << " " << seed;
        }
    }
}

TEST_F(TrackSampler, ValueScoreUsesTheBaselineAndTheHint) {
    parameters.odometry.trackSamplingMethod = VALUE_SCORE;
    // The newest frame at the origin, trail pose 1 (frame entry 2) 1 m away.
    std::map<int, test::PoseValue> poses;
    poses[-1].position = Eigen::Vector3d::Zero();
    poses[0].position = Eigen::Vector3d(0.5, 0, 0);
    poses[1].position = Eigen::Vector3d(1.0, 0, 0);
    const auto ekf = test::filterWithPoses(parameters, poses);
    // Track 1 reaches back to entry 2 (baseline 1), track 2 only to entry 0.
    build({{1, {10, 12, 14}}});
    // Track 2 is added by hand because `build` would put a one-pixel history into the oldest
    // frame, whereas this case needs it in the newest only.
    odometry::FrameObservation newest;
    newest.cameraIndices = {0, 1};
    store->frameEntries()[0].observations[2] = newest;
    Feature second = features[0];
    second.id = 2;
    features.push_back(second);

    EXPECT_EQ(idsOf(order(1, {}, {}, ekf.get())), std::vector<int>{1});
    // A hint below the minimum reference does not apply the cutoff.
    EXPECT_EQ(idsOf(order(1, {}, Optional<double>(20.0), ekf.get())), std::vector<int>{1});
    // 0.1 x 100 > 1^2: cut off.
    EXPECT_TRUE(order(1, {}, Optional<double>(100.0), ekf.get()).empty());
    // A factor of 0 turns the threshold into 0 x 100 = 0, which the squared baseline 1 passes
    // whatever the hint.
    parameters.odometry.trackValueCutoff = 0.0;
    EXPECT_EQ(idsOf(order(1, {}, Optional<double>(100.0), ekf.get())), std::vector<int>{1});
}

TEST_F(TrackSampler, InvalidMethodAndCandidateErrors) {
    build({{1, {10, 20}}, {2, {30, 40}}});
    parameters.odometry.trackSamplingMethod = 4;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { order(1); }),
              "Tervalo error: invalid scoring method");
    // Nothing is scored without candidates.
    features.clear();
    EXPECT_NO_THROW(order(1));

    build({{1, {10, 20}}});
    for (int method : {RANDOM, OBSERVATION_SCORE}) {
        parameters.odometry.trackSamplingMethod = method;
        auto sampler = odometry::TrackSampler::create(parameters);
        auto ekf = odometry::EKF::create(parameters);
        // Index 1 lies one past the single feature. `order` cannot produce it, as it lists only
        // existing features, so the sampler is called directly.
        std::vector<std::size_t> candidates{0, 1};
        std::mt19937 rng(1);
        EXPECT_EQ(test::exceptionText<std::out_of_range>([&] {
                      sampler->computeVisualUpdateTrackOrder(*ekf, *store, features, {}, {}, {},
                                                             rng, candidates);
                  }),
                  "invalid vector subscript");
    }
}

TEST_F(TrackSampler, SampleNextDrawsThePositiveWeightsOnce) {
    build({{1, {10}}, {2, {20}}, {3, {30}}, {4, {40}}});
    auto sampler = odometry::TrackSampler::create(parameters);
    auto ekf = odometry::EKF::create(parameters);
    // Track 3 weighs nothing.
    sampler->prepareSampling(
        [](const Feature &f, const std::vector<double> &) {
            // The weights are 1, 2, 0 and 4 for the indices 0 to 3, so index 2 must be missing
            // from the draws.
            return f.id == 3 ? 0.0f : 1.0f * f.id;
        },
        *ekf, features, {0, 1, 2, 3});
    std::vector<std::size_t> drawn;
    std::size_t next = 0;
    while (sampler->sampleNext(next)) drawn.push_back(next);
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, (std::vector<std::size_t>{0, 1, 3}));
}

} // namespace
