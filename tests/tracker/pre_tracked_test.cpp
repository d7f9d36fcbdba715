#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/pre_tracked.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;
using Features = std::vector<tervalo::MonocularFeature>;
using Tracks = std::vector<Feature>;

constexpr int PRE_TRACKED_WIDTH = 320;
constexpr int PRE_TRACKED_HEIGHT = 240;

// Frame sets of one camera whose only input is the caller's features (and,
// in depth mode, a 16-bit depth image of the colour camera's view).
class PreTracked : public ::testing::Test {
protected:
    PreTracked() {
        builder.editEntry = [this](std::size_t, tervalo::InputFrameSetEntry &entry) {
            entry.features = pending.data();
            entry.featureCount = pending.size();
            if (depthMode) {
                entry.hasDepth = true;
                entry.depthScale = 0.001f;
            }
        };
    }

    std::shared_ptr<tracker::FrameSet> make(const Features &features, int frameNumber = 0) {
        pending = features;
        const cv::Mat image = depthMode ? cv::Mat(PRE_TRACKED_HEIGHT, PRE_TRACKED_WIDTH, CV_16UC1, cv::Scalar(2000))
                                        : cv::Mat();
        return builder.make({image}, 0.1 * frameNumber, frameNumber);
    }

    // A depth frame over the frame's depth image, as the public interface attaches it.
    void attachDepth(tracker::FrameSet &set) {
        tracker::Frame &frame = *set.frames[0];
        auto depth = std::shared_ptr<tracker::DepthFrame>(tracker::DepthFrame::create(parameters));
        depth->reset(PRE_TRACKED_WIDTH, PRE_TRACKED_HEIGHT, 0.001, true, builder.cameras[0], builder.cameras[0],
                     builder.imuToCameras[0]);
        depth->setDepthBitmap(frame.bitmap);
        frame.depthFrame = depth;
    }

    // The back end's track and detect on one frame set.
    Tracks trackAndDetect(tracker::PreTracked &backEnd,
                          const std::shared_ptr<tracker::FrameSet> &set, Tracks &tracks) {
        const tracker::TrackerInput input{set, nullptr, nullptr, nullptr};
        const Tracks previous = tracks;
        backEnd.track(input, nullptr, previous, tracks, nullptr);
        Tracks candidates{Feature{}};
        backEnd.detect(input, previous, candidates, 10, nullptr);
        return candidates;
    }

    static Feature trackOf(int inputId, float x, float y, int status = 1) {
        Feature f;
        f.id = inputId + 100;
        f.inputId = inputId;
        f.cameraIndex = 0;
        f.status = status;
        f.pixel = {x, y};
        return f;
    }

    odometry::Parameters parameters;
    test::FrameSetBuilder builder{parameters, {test::PinholeView{}}};
    Features pending;
    bool depthMode = false;
};

TEST_F(PreTracked, TrackAndDetectRules) {
    auto backEnd = tracker::PreTracked::create(*make({{1, 1.0f, 1.0f}}));
    Tracks tracks{trackOf(7, 10.0f, 10.0f), trackOf(8, 20.0f, 20.0f), trackOf(9, 30.0f, 30.0f, 4),
                  trackOf(5, 40.0f, 40.0f)};
    // Id 7 twice (the later position wins), 8 missing, 9 present but
    // rejected earlier, 5 present; 3, 4 and 6 are new.
    const Features features{{7, 11.0f, 11.0f}, {3, 50.0f, 50.0f}, {7, 12.0f, 13.0f},
                            {9, 31.0f, 31.0f}, {5, 41.5f, 42.5f}, {4, 60.0f, 60.0f},
                            {6, 80.0f, 80.0f}};
    const Tracks candidates = trackAndDetect(*backEnd, make(features), tracks);

    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0].status, 1);
    EXPECT_EQ(tracks[0].pixel.x, 12.0f);
    EXPECT_EQ(tracks[0].pixel.y, 13.0f);
    EXPECT_EQ(tracks[1].status, 3);
    EXPECT_EQ(tracks[1].pixel.x, 20.0f);
    EXPECT_EQ(tracks[2].status, 4);
    EXPECT_EQ(tracks[2].pixel.x, 30.0f);
    EXPECT_EQ(tracks[3].status, 1);
    EXPECT_EQ(tracks[3].pixel.x, 41.5f);
    EXPECT_EQ(tracks[3].pixel.y, 42.5f);
    for (const Feature &f : tracks) EXPECT_EQ(f.depth, -1.0f);

    // Only ids outside the track list, whatever the tracks' statuses.
    std::map<int, Feature> byId;
    for (const Feature &c : candidates) byId[c.inputId] = c;
    ASSERT_EQ(byId.size(), 3u);
    ASSERT_EQ(candidates.size(), 3u);
    for (const auto &[id, c] : byId) {
        EXPECT_TRUE(id == 3 || id == 4 || id == 6) << id;
        EXPECT_EQ(c.id, -1);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.stereoStatus, 0);
        EXPECT_EQ(c.cameraIndex, 0);
        EXPECT_EQ(c.stereoCameraIndex, -1);
        EXPECT_EQ(c.depth, -1.0f);
        EXPECT_EQ(c.pixel.x, static_cast<float>(id * 10 + 20));
    }

    // A frame without features changes no track and offers no candidate.
    const Tracks before = tracks;
    EXPECT_TRUE(trackAndDetect(*backEnd, make({}), tracks).empty());
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        EXPECT_EQ(tracks[k].status, before[k].status);
        EXPECT_EQ(tracks[k].pixel.x, before[k].pixel.x);
    }
}

TEST_F(PreTracked, CandidateOrderDependsOnlyOnTheCallHistory) {
    Features features;
    for (int id = 0; id < 30; ++id) features.push_back({id, 5.0f * id, 7.0f});
    const auto set = make(features);
    std::vector<std::vector<int>> orders;
    for (int run = 0; run < 2; ++run) {
        auto backEnd = tracker::PreTracked::create(*set);
        Tracks tracks;
        std::vector<int> order;
        for (int call = 0; call < 2; ++call) {
            for (const Feature &c : trackAndDetect(*backEnd, set, tracks)) {
                order.push_back(c.inputId);
            }
        }
        orders.push_back(order);
    }
    EXPECT_EQ(orders[0], orders[1]);
    ASSERT_EQ(orders[0].size(), 60u);
    // Each call offers every id once, shuffled, and the two calls differ.
    const std::vector<int> first(orders[0].begin(), orders[0].begin() + 30);
    const std::vector<int> second(orders[0].begin() + 30, orders[0].end());
    EXPECT_NE(first, second);
    std::vector<int> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    for (int id = 0; id < 30; ++id) EXPECT_EQ(sorted[static_cast<std::size_t>(id)], id);
}

TEST_F(PreTracked, DepthFromTheDepthFrame) {
    depthMode = true;
    const Features features{{1, 100.0f, 80.0f}, {2, 159.5f, 119.5f}};
    auto set = make(features);
    attachDepth(*set);
    auto backEnd = tracker::PreTracked::create(*set);
    Tracks tracks;
    Tracks candidates = trackAndDetect(*backEnd, set, tracks);
    ASSERT_EQ(candidates.size(), 2u);
    for (const Feature &c : candidates) {
        // A flat depth image of 2 m: the distance grows off the optical axis.
        const float expected = set->frames[0]->depthFrame->getDistance({c.pixel.x, c.pixel.y});
        EXPECT_GT(expected, 2.0f);
        EXPECT_LT(expected, 2.2f);
        EXPECT_EQ(c.depth, expected);
    }

    // Continued tracks read the depth at their new positions.
    tracks = {trackOf(1, 100.0f, 80.0f), trackOf(2, 159.5f, 119.5f)};
    set = make({{1, 20.0f, 30.0f}, {2, 160.0f, 120.0f}});
    attachDepth(*set);
    EXPECT_TRUE(trackAndDetect(*backEnd, set, tracks).empty());
    const Eigen::Vector3d ray(-139.5 / 200.0, -89.5 / 200.0, 1.0);
    EXPECT_NEAR(tracks[0].depth, 2.0 * ray.norm(), 1e-4);
    EXPECT_NEAR(tracks[1].depth, 2.0, 1e-4);

    // Without a depth frame the positions still move, the depths are unknown.
    set = make({{1, 21.0f, 31.0f}, {2, 161.0f, 121.0f}, {3, 10.0f, 10.0f}});
    candidates = trackAndDetect(*backEnd, set, tracks);
    EXPECT_EQ(tracks[0].pixel.x, 21.0f);
    EXPECT_EQ(tracks[0].status, 1);
    EXPECT_EQ(tracks[0].depth, -1.0f);
    EXPECT_EQ(tracks[1].depth, -1.0f);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].inputId, 3);
    EXPECT_EQ(candidates[0].depth, -1.0f);
}

// Features of a static grid of points seen by a camera moving sideways;
// through the tracker each caller id keeps one track id while it is delivered.
TEST_F(PreTracked, IdContinuationThroughTheTracker) {
    auto features = [](int frame, const std::set<int> &skipped, int idOffset) {
        Features out;
        for (int row = 0; row < 6; ++row) {
            for (int column = 0; column < 8; ++column) {
                const int id = idOffset + row * 8 + column;
                if (skipped.count(id)) continue;
                // Back-projected from the first frame at 2 to 4 m, seen after
                // the camera moved 2 cm to the right per frame.
                const double z = 2.0 + 0.25 * ((row + column) % 9);
                const double x = (30.0 + 35.0 * column - 159.5) / 200.0 * z;
                const double y = (25.0 + 35.0 * row - 119.5) / 200.0 * z;
                out.push_back({id, static_cast<float>(200.0 * (x - 0.02 * frame) / z + 159.5),
                               static_cast<float>(200.0 * y / z + 119.5)});
            }
        }
        return out;
    };
    auto tracker = tracker::Tracker::create(parameters);
    const tracker::FlowPredictor none;
    auto process = [&](const Features &list, int frame) {
        Tracks output;
        tracker->process({make(list, frame), nullptr, &none, nullptr}, output);
        return output;
    };

    EXPECT_TRUE(process(features(0, {}, 1000), 0).empty());
    EXPECT_TRUE(process(features(1, {}, 1000), 1).empty());
    Tracks output = process(features(2, {}, 1000), 2);
    ASSERT_EQ(output.size(), 48u);
    std::map<int, int> trackIdOf;
    const Features current = features(2, {}, 1000);
    for (const Feature &f : output) {
        trackIdOf[f.inputId] = f.id;
        const auto given = std::find_if(current.begin(), current.end(),
                                        [&](const auto &m) { return m.id == f.inputId; });
        ASSERT_NE(given, current.end());
        EXPECT_EQ(f.pixel.x, given->x);
        EXPECT_EQ(f.pixel.y, given->y);
    }
    EXPECT_EQ(trackIdOf.size(), 48u);

    // Ids 1000-1004 are not delivered: their tracks end. The others keep
    // their track ids; the new ids 2000-2047 become tracks of their own.
    Features mixed = features(3, {1000, 1001, 1002, 1003, 1004}, 1000);
    for (const auto &m : features(0, {}, 2000)) mixed.push_back({m.id, m.x + 17.0f, m.y + 17.0f});
    output = process(mixed, 3);
    EXPECT_EQ(output.size(), 43u);
    for (const Feature &f : output) {
        EXPECT_GE(f.inputId, 1005);
        EXPECT_EQ(f.id, trackIdOf.at(f.inputId));
    }
    // A returning caller id is a new track.
    output = process(features(4, {}, 1000), 4);
    std::set<int> returned;
    for (const Feature &f : output) {
        if (f.inputId < 1005) continue;
        EXPECT_EQ(f.id, trackIdOf.at(f.inputId));
    }
    output = process(features(5, {}, 1000), 5);
    for (const Feature &f : output) {
        if (f.inputId < 1005) returned.insert(f.id);
    }
    EXPECT_EQ(returned.size(), 5u);
    for (int id : returned) EXPECT_GT(id, 48);
}

} // namespace
