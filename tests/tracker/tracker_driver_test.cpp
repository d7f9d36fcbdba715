#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/track_thinning.hpp"
#include "tracker/tracker.hpp"

namespace {

using tracker::Feature;
using Tracks = std::vector<Feature>;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;

// A textured plane seen by one camera or a stereo pair (camera 1 10 cm to
// the right of camera 0) that moves by `step` per frame set; the frame sets
// go through one tracker.
class TrackerDriver : public ::testing::Test {
protected:
    void makeRig(int cameraCount) {
        views = test::pinholeRow(cameraCount, 0.1);
        builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
        overlaps.clear();
        for (int k = 1; k < cameraCount; ++k) {
            const auto j = static_cast<std::size_t>(k);
            overlaps.push_back({j, 0, 0.0f, 0.0f, WIDTH, HEIGHT});
            overlaps.push_back({0, j, 0.0f, 0.0f, WIDTH, HEIGHT});
        }
        tracker = tracker::Tracker::create(parameters);
    }

    // World to rig after `frame` steps.
    Eigen::Matrix4d worldToRig(int frame) const {
        Eigen::Matrix4d rigToWorld = Eigen::Matrix4d::Identity();
        rigToWorld.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(turn * frame, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())
                .toRotationMatrix();
        rigToWorld.topRightCorner<3, 1>() = step * frame;
        return rigToWorld.inverse();
    }

    test::PinholeView viewAt(int camera, int frame) const {
        test::PinholeView view = views[static_cast<std::size_t>(camera)];
        view.worldToCamera = view.worldToCamera * worldToRig(frame);
        return view;
    }

    // The frame set of `frame`; cameras listed in `missing` have no image.
    std::shared_ptr<tracker::FrameSet> frameSet(int frame, const std::set<int> &missing = {}) {
        std::vector<cv::Mat> images;
        for (int k = 0; k < static_cast<int>(views.size()); ++k) {
            images.push_back(missing.count(k) ? cv::Mat()
                                              : test::renderPlaneScene(plane, viewAt(k, frame)));
        }
        return builder->make(images, 0.1 * frame, frame);
    }

    Tracks process(const std::shared_ptr<tracker::FrameSet> &set) {
        Tracks output;
        tracker->process({set, &overlaps, &predictor, nullptr}, output);
        return output;
    }

    Tracks process(int frame) { return process(frameSet(frame)); }

    // Where the plane point seen at `pixel` of camera `from` in frame `f0`
    // appears in camera `to` in frame `f1`.
    Eigen::Vector2d truth(int from, int f0, int to, int f1, const Feature::Point &pixel) const {
        Eigen::Vector2d out(-1e9, -1e9);
        test::transferPixel(plane, viewAt(from, f0), viewAt(to, f1),
                            Eigen::Vector2d(pixel.x, pixel.y), out);
        return out;
    }

    odometry::Parameters parameters;
    test::TexturedPlane plane = test::makePlaneScene(11, 2.0);
    Eigen::Vector3d step{0.01, 0.004, 0.0};
    double turn = 0.0;
    std::vector<test::PinholeView> views;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::vector<tracker::OverlapRect> overlaps;
    std::unique_ptr<tracker::Tracker> tracker;
    // Predicts no motion.
    tracker::FlowPredictor predictor = [](const std::vector<Feature::Point> &points,
                                          const std::vector<int> &, const tracker::Frame *,
                                          const tracker::Frame *, int, int,
                                          std::vector<Feature::Point> &out) { out = points; };
};

TEST_F(TrackerDriver, TrackLifeCycle) {
    parameters.tracker.maxTrackedFeatures = 40;
    parameters.odometry.cameraTrailLength = 3;
    makeRig(1);

    // The first call only remembers the frame set; the output stays as given.
    Tracks output{Feature{}};
    tracker->process({frameSet(0), &overlaps, &predictor, nullptr}, output);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].id, -1);
    // The second call tracks nothing yet and accepts new tracks.
    EXPECT_TRUE(process(1).empty());
    // They are reported from the third call on, with ids from 1.
    Tracks tracks = process(2);
    ASSERT_GE(tracks.size(), 30u);
    EXPECT_LE(tracks.size(), 40u);
    std::set<int> ids;
    for (const Feature &f : tracks) {
        EXPECT_EQ(f.age, 1u);
        EXPECT_EQ(f.frameNumber, 2);
        EXPECT_TRUE(f.isAlive());
        EXPECT_GE(f.id, 1);
        EXPECT_LE(f.id, 40);
        ids.insert(f.id);
    }
    EXPECT_EQ(ids.size(), tracks.size());
    int maxId = *ids.rbegin();

    // Ages count reports and stop at the trail length; new ids keep growing;
    // never more than maxTrackedFeatures tracks.
    const int removed = *ids.begin();
    tracker->removeTrack(removed);
    std::map<int, std::uint64_t> lastAge;
    for (const Feature &f : tracks) lastAge[f.id] = f.age;
    for (int frame = 3; frame < 8; ++frame) {
        tracks = process(frame);
        EXPECT_LE(tracks.size(), 40u);
        EXPECT_GE(tracks.size(), 30u);
        int newMax = maxId;
        for (const Feature &f : tracks) {
            EXPECT_NE(f.id, removed);
            EXPECT_LE(f.age, 3u);
            if (lastAge.count(f.id)) {
                EXPECT_EQ(f.age, std::min<std::uint64_t>(lastAge[f.id] + 1, 3));
            } else {
                EXPECT_GT(f.id, maxId);
                EXPECT_EQ(f.age, 1u);
            }
            newMax = std::max(newMax, f.id);
        }
        lastAge.clear();
        for (const Feature &f : tracks) lastAge[f.id] = f.age;
        maxId = newMax;
    }
    EXPECT_GE(std::count_if(tracks.begin(), tracks.end(),
                            [](const Feature &f) { return f.age == 3; }),
              20);

    // After a reset the next call is a first call again and ids restart at 1.
    tracker->reset();
    output = {Feature{}};
    tracker->process({frameSet(8), &overlaps, &predictor, nullptr}, output);
    EXPECT_EQ(output.size(), 1u);
    process(9);
    tracks = process(10);
    ASSERT_FALSE(tracks.empty());
    int minId = tracks[0].id;
    for (const Feature &f : tracks) minId = std::min(minId, f.id);
    EXPECT_EQ(minId, 1);
}

TEST_F(TrackerDriver, StatisticsReportAndTrackCopiesGoToTheVisualization) {
    parameters.tracker.trackStatistics = true;
    parameters.tracker.opticalFlowDebugMode = 1;
    parameters.tracker.maxTrackedFeatures = 30;
    makeRig(1);
    process(0);
    process(1);
    auto set = frameSet(2);
    set->visualization = std::make_shared<odometry::FrameVisualization>();
    const Tracks tracks = process(set);
    ASSERT_TRUE(set->visualization->trackStatistics);
    EXPECT_GT(set->visualization->trackStatistics->allStarts.values.size(), 0u);
    EXPECT_EQ(set->visualization->previousTracks.size(), 30u);
    EXPECT_GE(set->visualization->currentTracks.size(), tracks.size());
}

TEST_F(TrackerDriver, NearDuplicateThinning) {
    tracker::TrackThinning thinning(parameters);
    auto track = [](float x, int views, std::uint64_t age, int stereoCamera = 1) {
        Feature f;
        f.cameraIndex = 0;
        f.stereoCameraIndex = stereoCamera;
        f.status = 1;
        f.stereoStatus = views == 2 ? 1 : 3;
        f.pixel = {x, 50.0f};
        f.age = age;
        return f;
    };
    struct Case {
        Feature a;
        Feature b;
        int distance;
        int statusA;
        int statusB;
    };
    const Case cases[] = {
        // 1 pixel apart with d = 8 (threshold 4 squared pixels): one goes.
        {track(10.0f, 1, 5), track(11.0f, 1, 5), 8, 1, 8},
        // 3 pixels apart (9 > 4): both stay.
        {track(10.0f, 1, 5), track(13.0f, 1, 5), 8, 1, 1},
        // The threshold is at least 2 squared pixels.
        {track(10.0f, 1, 5), track(11.4f, 1, 5), 0, 1, 8},
        {track(10.0f, 1, 5), track(11.5f, 1, 5), 0, 1, 1},
        // Fewer usable views lose, then the younger track.
        {track(10.0f, 1, 9), track(11.0f, 2, 1), 8, 8, 1},
        {track(10.0f, 2, 2), track(11.0f, 2, 7), 8, 8, 1},
        // Second views in different cameras are no duplicates; no second
        // camera matches any.
        {track(10.0f, 1, 5, 1), track(11.0f, 1, 5, 2), 8, 1, 1},
        {track(10.0f, 1, 5, -1), track(11.0f, 1, 5, 2), 8, 1, 8},
    };
    for (const Case &c : cases) {
        Tracks tracks{c.a, c.b};
        thinning.markNearDuplicates(tracks, c.distance);
        EXPECT_EQ(tracks[0].status, c.statusA) << c.b.pixel.x;
        EXPECT_EQ(tracks[1].status, c.statusB) << c.b.pixel.x;
    }
    // A loser's second view goes too, unless it has none.
    Tracks tracks{track(10.0f, 2, 5), track(11.0f, 2, 5)};
    tracks[1].stereoStatus = 1;
    thinning.markNearDuplicates(tracks, 8);
    EXPECT_EQ(tracks[1].stereoStatus, 8);
    tracks = {track(10.0f, 1, 5), track(11.0f, 1, 5)};
    tracks[1].stereoStatus = 0;
    thinning.markNearDuplicates(tracks, 8);
    EXPECT_EQ(tracks[1].stereoStatus, 0);
    // The closest pair goes first: the middle track loses to the nearer
    // neighbour, so the outer two survive.
    tracks = {track(10.0f, 1, 5), track(11.5f, 1, 1), track(12.2f, 1, 5)};
    thinning.markNearDuplicates(tracks, 8);
    EXPECT_EQ(tracks[0].status, 1);
    EXPECT_EQ(tracks[1].status, 8);
    EXPECT_EQ(tracks[2].status, 1);
    // Equal distances go in list order, whatever the pixels' order: pair
    // (0, 1) first takes track 1 (the younger), then (0, 2) takes track 0;
    // the other order would keep track 1, which is too far from track 2.
    tracks = {track(10.0f, 1, 5), track(11.5f, 1, 1), track(10.0f, 1, 9)};
    tracks[2].pixel.y = 51.5f;
    thinning.markNearDuplicates(tracks, 8);
    EXPECT_EQ(tracks[0].status, 8);
    EXPECT_EQ(tracks[1].status, 8);
    EXPECT_EQ(tracks[2].status, 1);
    // Far in the list but near in the image; a pixel that is not finite is
    // nobody's duplicate.
    tracks = {track(30.0f, 1, 5), track(NAN, 1, 5), track(90.0f, 1, 5), track(30.5f, 1, 5),
              track(INFINITY, 1, 5)};
    thinning.markNearDuplicates(tracks, 8);
    const int near[] = {1, 1, 1, 8, 1};
    for (std::size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(tracks[i].status, near[i]) << i;

    // Single-view limit: trunc(8 * 0.25) = 2 single-view tracks may stay
    // with two cameras, the oldest ones.
    parameters.tracker.maxTrackedFeatures = 8;
    tracks = {track(10.0f, 1, 5), track(50.0f, 1, 1), track(90.0f, 1, 3), track(130.0f, 1, 2),
              track(170.0f, 2, 1)};
    Tracks single = tracks;
    thinning.limitSingleViewTracks(single, 1);
    for (const Feature &f : single) EXPECT_EQ(f.status, 1);
    thinning.limitSingleViewTracks(tracks, 2);
    const int expected[] = {1, 8, 1, 8, 1};
    for (std::size_t k = 0; k < tracks.size(); ++k) EXPECT_EQ(tracks[k].status, expected[k]) << k;
}

TEST_F(TrackerDriver, UsableAreaBorder) {
    parameters.tracker.centralImageFraction = 0.9;
    test::PinholeView view;
    view.width = 640;
    view.height = 480;
    test::FrameSetBuilder wide(parameters, {view});
    const auto set = wide.make({cv::Mat(480, 640, CV_8UC1, cv::Scalar(0))});
    std::vector<const tracker::Frame *> frames;
    set->getVioFrames(frames);
    tracker::TrackThinning thinning(parameters);
    // The margin is 32 pixels across and 24 down (in double arithmetic a
    // hair less, so the far edges themselves still count as inside).
    struct Case {
        float x;
        float y;
        int status;
    };
    const Case cases[] = {{31.9f, 100.0f, 6}, {32.0f, 100.0f, 1}, {607.9f, 100.0f, 1},
                          {608.1f, 100.0f, 6}, {300.0f, 23.9f, 6}, {300.0f, 24.0f, 1},
                          {300.0f, 455.9f, 1}, {300.0f, 456.1f, 6}};
    for (const Case &c : cases) {
        Tracks tracks(1);
        tracks[0].cameraIndex = 0;
        tracks[0].status = 1;
        tracks[0].pixel = {c.x, c.y};
        thinning.markUnusableViews(frames, tracks);
        EXPECT_EQ(tracks[0].status, c.status) << c.x << " " << c.y;
    }
    // A second view outside ends the whole track.
    Tracks tracks(1);
    tracks[0].cameraIndex = 0;
    tracks[0].stereoCameraIndex = 0;
    tracks[0].status = 1;
    tracks[0].stereoStatus = 1;
    tracks[0].pixel = {300.0f, 200.0f};
    tracks[0].stereoPixel = {10.0f, 200.0f};
    thinning.markUnusableViews(frames, tracks);
    EXPECT_EQ(tracks[0].status, 6);
    EXPECT_EQ(tracks[0].stereoStatus, 6);

    // The tracker reports only tracks of the central half.
    parameters.tracker.centralImageFraction = 0.5;
    makeRig(1);
    for (int frame = 0; frame < 5; ++frame) {
        const Tracks output = process(frame);
        if (frame >= 2) {
            EXPECT_GE(output.size(), 20u);
        }
        for (const Feature &f : output) {
            EXPECT_GE(f.pixel.x, 80.0f);
            EXPECT_LT(f.pixel.x, 240.0f);
            EXPECT_GE(f.pixel.y, 60.0f);
            EXPECT_LT(f.pixel.y, 180.0f);
        }
    }
}

TEST_F(TrackerDriver, ErrorTexts) {
    makeRig(1);
    const auto deep = builder->make({cv::Mat(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1000))});
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { process(deep); }),
              "Tervalo error: Tracker does not support 16 bit images.");

    makeRig(2);
    process(0);
    process(1);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { process(frameSet(2, {1})); }),
              "Tervalo error: Missing VIO frame for camera #1 (out of 2).");
    // The tracks survive the refused frame set.
    EXPECT_GE(process(3).size(), 100u);
}

TEST_F(TrackerDriver, MissingFramesAllowed) {
    parameters.tracker.allowMissingCameraFrames = true;
    // Independent cameras: no overlaps, so each camera keeps single-view tracks.
    parameters.tracker.maxMonoTrackShare = 1.0f;
    makeRig(2);
    overlaps.clear();
    process(0);
    process(1);
    const Tracks before = process(2);
    std::set<int> secondCamera;
    for (const Feature &f : before) {
        if (f.cameraIndex == 1) secondCamera.insert(f.id);
    }
    ASSERT_GE(secondCamera.size(), 30u);
    // Camera 1 misses a frame set: its tracks are not reported, but resume
    // from its last frame in the next one.
    for (const Feature &f : process(frameSet(3, {1}))) EXPECT_EQ(f.cameraIndex, 0);
    std::size_t resumed = 0;
    for (const Feature &f : process(4)) resumed += secondCamera.count(f.id);
    EXPECT_GE(resumed, secondCamera.size() * 9 / 10);
    // Camera 0 may be missing too.
    EXPECT_NO_THROW(process(frameSet(5, {0})));
}

TEST_F(TrackerDriver, RenderedStereoSequence) {
    makeRig(2);
    // A plane tilted by 25 degrees; the rig moves about 3 pixels a frame
    // sideways, comes closer and turns.
    const double tilt = 25.0 * 3.14159265358979 / 180.0;
    plane.axisU = Eigen::Vector3d(std::cos(tilt), 0.0, std::sin(tilt));
    step = Eigen::Vector3d(0.03, 0.012, 0.01);
    turn = 0.004;
    std::vector<const tracker::Frame *> frames;
    auto first = frameSet(0);
    first->getVioFrames(frames);
    std::vector<tracker::FrameOverlap> found;
    tracker::findFrameOverlaps(*first, frames, found);
    overlaps.clear();
    for (const auto &o : found) overlaps.push_back({o.i, o.j, o.x0, o.y0, o.x1, o.y1});
    ASSERT_EQ(overlaps.size(), 2u);

    process(first);
    // Each track's first reported pixel and frame: later pixels are compared
    // with where the plane point seen there truly appears.
    std::map<int, std::pair<int, Feature::Point>> anchors;
    std::set<int> initial;
    std::size_t views = 0;
    std::size_t far = 0;
    std::size_t stereo = 0;
    for (int frame = 1; frame < 30; ++frame) {
        const Tracks tracks = process(frame);
        if (frame == 2) {
            for (const Feature &f : tracks) initial.insert(f.id);
            EXPECT_GE(initial.size(), 195u);
        }
        if (frame == 12) {
            std::size_t alive = 0;
            for (const Feature &f : tracks) alive += initial.count(f.id);
            EXPECT_GE(alive, 150u);
        }
        for (const Feature &f : tracks) {
            ASSERT_TRUE(f.isAlive());
            const auto anchor = anchors.emplace(f.id, std::make_pair(frame, f.pixel)).first;
            const auto [f0, p0] = anchor->second;
            const Eigen::Vector2d expected = truth(f.cameraIndex, f0, f.cameraIndex, frame, p0);
            ++views;
            if ((expected - Eigen::Vector2d(f.pixel.x, f.pixel.y)).norm() > 1.0) ++far;
            if (Feature::isUsable(f.stereoStatus)) {
                const Eigen::Vector2d second =
                    truth(f.cameraIndex, frame, f.stereoCameraIndex, frame, f.pixel);
                ++views;
                ++stereo;
                if ((second - Eigen::Vector2d(f.stereoPixel.x, f.stereoPixel.y)).norm() > 1.0) {
                    ++far;
                }
            }
        }
    }
    EXPECT_GT(stereo, views / 3);
    EXPECT_LT(far * 100, views) << far << " of " << views;
}

} // namespace
