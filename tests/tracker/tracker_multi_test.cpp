#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracker_multi.hpp"

namespace {

using tracker::Feature;
using Point = Feature::Point;
using Tracks = std::vector<Feature>;
using TrackLists = std::vector<Tracks>;
using IndexLists = std::vector<std::vector<std::size_t>>;
using FrameSets = std::vector<std::shared_ptr<tracker::FrameSet>>;

Point toPoint(const Eigen::Vector2d &p) {
    return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

float distance(const Point &a, const Point &b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool sameTracks(const Tracks &a, const Tracks &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const Feature &x = a[k];
        const Feature &y = b[k];
        if (x.id != y.id || x.cameraIndex != y.cameraIndex ||
            x.stereoCameraIndex != y.stereoCameraIndex || x.status != y.status ||
            x.stereoStatus != y.stereoStatus || x.pixel.x != y.pixel.x ||
            x.pixel.y != y.pixel.y || x.stereoPixel.x != y.stereoPixel.x ||
            x.stereoPixel.y != y.stereoPixel.y) {
            return false;
        }
    }
    return true;
}

// A textured plane 2 m ahead of 320x240 cameras in a row, 10 cm apart
// (camera k at x = 0.1 k): the second camera sees the plane 10 pixels to the
// left. The rig moves by `motion` from one frame set to the next.
class TrackerMulti : public ::testing::Test {
protected:
    void makeRig(int cameraCount) {
        views = test::pinholeRow(cameraCount, 0.1);
        builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
    }

    // The views of the rig after `step` motions.
    std::vector<test::PinholeView> viewsAt(int step) const {
        std::vector<test::PinholeView> moved = views;
        const Eigen::Matrix4d worldToRig =
            test::translationMatrix(-motion.x() * step, -motion.y() * step, 0.0);
        for (auto &view : moved) view.worldToCamera = view.worldToCamera * worldToRig;
        return moved;
    }

    std::vector<cv::Mat> render(int step) const {
        std::vector<cv::Mat> images;
        for (const auto &view : viewsAt(step)) {
            images.push_back(test::renderPlaneScene(plane, view));
        }
        return images;
    }

    tracker::TrackerInput input(const std::shared_ptr<tracker::FrameSet> &frameSet) const {
        return {frameSet, &overlaps, &predictor, nullptr};
    }

    // Where the plane point seen at `pixel` of camera `from` at step `s0` appears
    // in camera `to` at step `s1`.
    Point truth(int from, int s0, int to, int s1, const Point &pixel) const {
        Eigen::Vector2d out(-1.0, -1.0);
        test::transferPixel(plane, viewsAt(s0)[from], viewsAt(s1)[to],
                            Eigen::Vector2d(pixel.x, pixel.y), out);
        return toPoint(out);
    }

    static bool inside(const Point &p, float margin) {
        return p.x >= margin && p.x < 320.0f - margin && p.y >= margin && p.y < 240.0f - margin;
    }

    // Full-image overlaps between camera 0 and each other camera, both ways.
    void fullOverlaps(std::size_t cameraCount) {
        overlaps.clear();
        for (std::size_t k = 1; k < cameraCount; ++k) {
            overlaps.push_back({k, 0, 0.0f, 0.0f, 320.0f, 240.0f});
            overlaps.push_back({0, k, 0.0f, 0.0f, 320.0f, 240.0f});
        }
    }

    // Three cameras, camera 0 overlapping the others fully; frame 0's set.
    std::shared_ptr<tracker::FrameSet> fullyOverlappingRig(int seed) {
        makeRig(3);
        fullOverlaps(3);
        parameters.odometry.rngSeed = seed;
        return builder->make(render(0));
    }

    odometry::Parameters parameters;
    test::TexturedPlane plane = test::makePlaneScene(31, 2.0);
    Eigen::Vector2d motion{0.02, 0.01};
    std::vector<test::PinholeView> views;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::vector<tracker::OverlapRect> overlaps;
    // Predicts no motion.
    tracker::FlowPredictor predictor = [](const std::vector<Point> &points,
                                          const std::vector<int> &, const tracker::Frame *,
                                          const tracker::Frame *, int, int,
                                          std::vector<Point> &out) { out = points; };
};

TEST_F(TrackerMulti, FollowsTracksOverTimeAndIntoTheSecondCamera) {
    makeRig(2);
    auto first = builder->make(render(0));
    // The overlaps as the tracker control computes them.
    std::vector<const tracker::Frame *> frames;
    first->getVioFrames(frames);
    overlaps = tracker::findOverlapRects(*first, frames);
    ASSERT_EQ(overlaps.size(), 2u);

    auto multi = tracker::TrackerMulti::create(*first, &overlaps, parameters);
    Tracks candidates;
    multi->detect(input(first), TrackLists(2), candidates, 8, nullptr);
    multi->matchSecondViews(input(first), candidates);
    // Camera 1 sees almost nothing that camera 0 does not.
    std::size_t inFirst = 0;
    std::size_t checked = 0;
    std::size_t matched = 0;
    for (const Feature &c : candidates) {
        if (c.cameraIndex != 0) continue;
        ++inFirst;
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.stereoCameraIndex, 1);
        const Point expected = truth(0, 0, 1, 0, c.pixel);
        if (!inside(expected, 8.0f)) continue;
        ++checked;
        if (c.stereoStatus == 1 && distance(c.stereoPixel, expected) < 0.2f) ++matched;
    }
    EXPECT_GE(inFirst, 150u);
    EXPECT_GE(matched, checked * 95 / 100);

    // Accept them as tracks and follow them into the next frame set.
    TrackLists previous(2);
    int id = 1;
    for (Feature c : candidates) {
        c.id = id++;
        previous[c.cameraIndex].push_back(c);
    }
    auto second = builder->make(render(1));
    Tracks tracks{Feature{}};
    IndexLists indices(2);
    multi->track(input(second), FrameSets{first, first}, previous, tracks, indices, nullptr);
    ASSERT_EQ(tracks.size(), previous[0].size() + previous[1].size());
    ASSERT_EQ(indices[0].size(), previous[0].size());
    checked = 0;
    std::size_t followed = 0;
    matched = 0;
    for (std::size_t k = 0; k < previous[0].size(); ++k) {
        const Feature &before = previous[0][k];
        const Feature &now = tracks.at(indices[0][k]);
        EXPECT_EQ(now.id, before.id);
        const Point expected = truth(0, 0, 0, 1, before.pixel);
        const Point expectedStereo = truth(0, 0, 1, 1, before.pixel);
        if (!inside(expected, 8.0f) || !inside(expectedStereo, 8.0f) ||
            before.stereoStatus != 1) {
            continue;
        }
        ++checked;
        if (now.status == 1 && distance(now.pixel, expected) < 0.2f) ++followed;
        // A second view already held keeps status 1.
        if (now.stereoStatus == 1 && now.stereoCameraIndex == 1 &&
            distance(now.stereoPixel, expectedStereo) < 0.2f) {
            ++matched;
        }
    }
    EXPECT_GE(checked, 100u);
    EXPECT_GE(followed, checked * 95 / 100);
    EXPECT_GE(matched, checked * 95 / 100);
}

TEST_F(TrackerMulti, NewSecondViewOfAnOldTrackWaitsUnlessUpgraded) {
    makeRig(2);
    fullOverlaps(2);
    auto first = builder->make(render(0));
    auto second = builder->make(render(1));
    TrackLists previous(2);
    // A single-view track and one that had its second view.
    for (int k = 0; k < 2; ++k) {
        Feature f;
        f.id = k + 1;
        f.cameraIndex = 0;
        f.status = 1;
        f.pixel = {150.0f + 30.0f * k, 120.0f};
        f.stereoCameraIndex = k == 0 ? -1 : 1;
        f.stereoStatus = k == 0 ? 0 : 1;
        previous[0].push_back(f);
    }
    const struct {
        bool upgradeA;
        bool upgradeB;
        int expected;
    } cases[] = {{false, false, 3}, {true, false, 3}, {false, true, 3}, {true, true, 2}};
    for (const auto &c : cases) {
        parameters.tracker.monoToStereoTracks = c.upgradeA;
        parameters.tracker.acceptLateStereoMatches = c.upgradeB;
        auto multi = tracker::TrackerMulti::create(*first, &overlaps, parameters);
        Tracks tracks;
        IndexLists indices(2);
        multi->track(input(second), FrameSets{first, first}, previous, tracks, indices, nullptr);
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(tracks[0].stereoStatus, c.expected);
        EXPECT_EQ(tracks[0].stereoCameraIndex, 1);
        EXPECT_EQ(tracks[1].stereoStatus, 1);
        EXPECT_EQ(tracks[0].status, 1);
    }
}

TEST_F(TrackerMulti, WrongStereoMatchIsRejectedByTheEpipolarCheck) {
    makeRig(2);
    fullOverlaps(2);
    parameters.tracker.opticalFlowLevels = 1;
    std::vector<cv::Mat> images = render(0);
    auto before = builder->make(images);
    // Camera 1 also shows camera 0's patch around (200, 120) 25 pixels lower.
    const Point wrongSource{200.0f, 120.0f};
    const Point wrong{190.0f, 145.0f};
    cv::Mat second = images[1].clone();
    images[0](cv::Rect(160, 80, 81, 81)).copyTo(second(cv::Rect(150, 105, 81, 81)));
    auto now = builder->make({images[0], second});

    TrackLists previous(2);
    const std::vector<Point> pixels{{80.0f, 60.0f}, wrongSource, {260.0f, 190.0f}};
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        Feature f;
        f.id = static_cast<int>(k) + 1;
        f.cameraIndex = 0;
        f.status = 1;
        f.pixel = pixels[k];
        f.stereoCameraIndex = 1;
        f.stereoStatus = 1;
        previous[0].push_back(f);
    }
    // Stereo predictions: the true match, except track 2 starts on the copy.
    predictor = [&](const std::vector<Point> &points, const std::vector<int> &ids,
                    const tracker::Frame *, const tracker::Frame *, int temporal, int,
                    std::vector<Point> &out) {
        out = points;
        if (temporal) return;
        for (std::size_t k = 0; k < points.size(); ++k) {
            out[k] = ids[k] == 2 ? wrong : Point{points[k].x - 10.0f, points[k].y};
        }
    };
    auto multi = tracker::TrackerMulti::create(*before, &overlaps, parameters);
    Tracks tracks;
    IndexLists indices(2);
    multi->track(input(now), FrameSets{before, before}, previous, tracks, indices, nullptr);
    ASSERT_EQ(tracks.size(), 3u);
    for (const Feature &t : tracks) EXPECT_EQ(t.status, 1) << t.id;
    EXPECT_EQ(tracks[0].stereoStatus, 1);
    EXPECT_EQ(tracks[2].stereoStatus, 1);
    // The flow did follow the copy; the epipolar check refused it.
    EXPECT_LT(distance(tracks[1].stereoPixel, wrong), 0.2f);
    EXPECT_EQ(tracks[1].stereoStatus, 7);
    EXPECT_EQ(tracks[1].stereoCameraIndex, 1);
}

TEST_F(TrackerMulti, SameSeedSameResults) {
    // Camera 0 overlaps cameras 1 and 2 fully; the pair met first in the
    // shuffled overlap order takes every new feature of camera 0.
    auto frameSet = fullyOverlappingRig(5);
    auto a = tracker::TrackerMulti::create(*frameSet, &overlaps, parameters);
    auto b = tracker::TrackerMulti::create(*frameSet, &overlaps, parameters);

    std::mt19937 generator(5);
    std::vector<std::size_t> order{0, 1, 2, 3};
    std::vector<int> seen;
    for (int call = 0; call < 8; ++call) {
        Tracks fromA;
        Tracks fromB;
        a->detect(input(frameSet), TrackLists(3), fromA, 8, nullptr);
        b->detect(input(frameSet), TrackLists(3), fromB, 8, nullptr);
        a->matchSecondViews(input(frameSet), fromA);
        b->matchSecondViews(input(frameSet), fromB);
        EXPECT_TRUE(sameTracks(fromA, fromB)) << call;
        ASSERT_FALSE(fromA.empty());
        // Cameras 1 and 2 are fully blanked: all features come from camera 0.
        for (const Feature &f : fromA) ASSERT_EQ(f.cameraIndex, 0);

        for (std::size_t k = order.size() - 1; k >= 1; --k) {
            const auto r = static_cast<std::uint32_t>(generator());
            std::swap(order[k], order[r % (k + 1)]);
        }
        // Records 0 and 2 are the pairs (1, 0) and (2, 0).
        int firstStereo = -1;
        for (std::size_t index : order) {
            if (index == 0 || index == 2) {
                firstStereo = index == 0 ? 1 : 2;
                break;
            }
        }
        EXPECT_EQ(fromA[0].stereoCameraIndex, firstStereo) << call;
        seen.push_back(fromA[0].stereoCameraIndex);
    }
    EXPECT_NE(std::count(seen.begin(), seen.end(), 1), 0);
    EXPECT_NE(std::count(seen.begin(), seen.end(), 2), 0);
}

// The driver matches only as many candidates as it may take, in slices: a
// candidate's second view must not depend on the others matched with it, nor
// the overlap order on the number of calls.
TEST_F(TrackerMulti, SecondViewsOfCandidatesMatchedInSlicesAreThoseOfOneCall) {
    auto frameSet = fullyOverlappingRig(9);
    auto whole = tracker::TrackerMulti::create(*frameSet, &overlaps, parameters);
    auto sliced = tracker::TrackerMulti::create(*frameSet, &overlaps, parameters);
    for (int call = 0; call < 4; ++call) {
        Tracks all;
        Tracks inSlices;
        whole->detect(input(frameSet), TrackLists(3), all, 8, nullptr);
        sliced->detect(input(frameSet), TrackLists(3), inSlices, 8, nullptr);
        ASSERT_GT(all.size(), 10u);
        whole->matchSecondViews(input(frameSet), all);
        for (std::size_t begin = 0; begin < inSlices.size(); begin += 3) {
            const std::size_t end = std::min(inSlices.size(), begin + 3);
            Tracks slice(inSlices.begin() + begin, inSlices.begin() + end);
            sliced->matchSecondViews(input(frameSet), slice);
            std::copy(slice.begin(), slice.end(), inSlices.begin() + begin);
        }
        EXPECT_TRUE(sameTracks(all, inSlices)) << call;
        std::size_t matched = 0;
        for (const Feature &c : all) matched += c.stereoStatus == 1;
        EXPECT_GT(matched, all.size() / 2) << call;
    }
}

TEST_F(TrackerMulti, OverlapRectanglesLimitStereoFlowAndDetection) {
    makeRig(2);
    // Tracks of camera 0 left of x = 160 flow into camera 1; camera 1 detects
    // nothing right of x = 100 (the rectangle reaches past the image and is clipped).
    overlaps = {{1, 0, 0.0f, 0.0f, 160.0f, 240.0f}, {0, 1, 100.0f, -20.0f, 400.0f, 300.0f}};
    auto first = builder->make(render(0));
    auto multi = tracker::TrackerMulti::create(*first, &overlaps, parameters);
    Tracks candidates;
    multi->detect(input(first), TrackLists(2), candidates, 8, nullptr);
    multi->matchSecondViews(input(first), candidates);
    std::size_t inSecond = 0;
    for (const Feature &c : candidates) {
        if (c.cameraIndex == 1) {
            ++inSecond;
            EXPECT_LT(c.pixel.x, 100.0f);
            // Never flows back into camera 0.
            EXPECT_EQ(c.stereoCameraIndex, -1);
            EXPECT_EQ(c.stereoStatus, 0);
        } else if (c.pixel.x >= 160.0f) {
            EXPECT_EQ(c.stereoStatus, 6);
        }
    }
    EXPECT_GT(inSecond, 0u);

    // The right edge of the rectangle is outside it.
    TrackLists previous(2);
    for (float x : {159.5f, 160.0f}) {
        Feature f;
        f.id = static_cast<int>(previous[0].size()) + 1;
        f.cameraIndex = 0;
        f.status = 1;
        f.pixel = {x, 120.0f};
        previous[0].push_back(f);
    }
    Tracks tracks;
    IndexLists indices(2);
    multi->track(input(first), FrameSets{first, first}, previous, tracks, indices, nullptr);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].stereoStatus, 3);  // found, new second view: not yet accepted
    EXPECT_EQ(tracks[1].stereoStatus, 6);
}

TEST_F(TrackerMulti, SingleCameraAndCamerasWithoutPreviousFrames) {
    makeRig(1);
    auto first = builder->make(render(0));
    auto second = builder->make(render(1));
    TrackLists previous(1);
    Feature f;
    f.id = 4;
    f.cameraIndex = 0;
    f.status = 1;
    f.pixel = {150.0f, 100.0f};
    previous[0].push_back(f);
    for (const bool keepMono : {true, false}) {
        parameters.tracker.keepMonoTracks = keepMono;
        auto multi = tracker::TrackerMulti::create(*first, nullptr, parameters);
        Tracks tracks;
        IndexLists indices(1);
        multi->track(input(second), FrameSets{first}, previous, tracks, indices, nullptr);
        ASSERT_EQ(tracks.size(), 1u);
        // Without single-view tracks a track without a second view is lost.
        EXPECT_EQ(tracks[0].status, keepMono ? 1 : 0);
        EXPECT_EQ(tracks[0].stereoStatus, 0);
        EXPECT_EQ(indices[0], std::vector<std::size_t>{0});

        // No previous frame set for the camera: nothing is continued.
        indices.assign(1, {});
        multi->track(input(second), FrameSets{nullptr}, previous, tracks, indices, nullptr);
        EXPECT_TRUE(tracks.empty());
        EXPECT_THROW(
            multi->track(input(second), FrameSets{}, previous, tracks, indices, nullptr),
            std::out_of_range);
    }
}

} // namespace
