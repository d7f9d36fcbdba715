#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/image.hpp"
#include "tracker/tracker.hpp"
#include "tracker/tracker_legacy.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Feature;
using Tracks = std::vector<Feature>;

// One camera or a stereo pair (camera 1 10 cm right of camera 0) moving in
// front of a textured plane. The frames carry no pixels: the images come as
// ready-made tracker images in the frame set's legacy slots. `shown` can
// place the rendered second camera elsewhere than the calibration says.
class TrackerLegacy : public ::testing::Test {
protected:
    void makeRig(int cameraCount) {
        calibrated = test::pinholeRow(cameraCount, 0.1);
        shown = calibrated;
        builder = std::make_unique<test::FrameSetBuilder>(parameters, calibrated);
        builder->beforeConfigure = [this](tracker::FrameSet &set) {
            for (std::size_t k = 0; k < pending.size(); ++k) set.legacyImages[k] = pending[k];
        };
        factory = tracker::Image::Factory::create(parameters);
    }

    // The view of camera k after `frame` steps of the rig.
    test::PinholeView viewAt(const std::vector<test::PinholeView> &views, int camera,
                             int frame) const {
        test::PinholeView view = views[static_cast<std::size_t>(camera)];
        view.worldToCamera =
            view.worldToCamera * test::translationMatrix(-0.012 * frame, -0.005 * frame, 0.0);
        return view;
    }

    std::shared_ptr<tracker::FrameSet> frameSet(int frame) {
        pending.clear();
        std::vector<cv::Mat> noPixels;
        for (int k = 0; k < static_cast<int>(calibrated.size()); ++k) {
            cv::Mat image = test::renderPlaneScene(plane, viewAt(shown, k, frame));
            const auto bitmap = util::Bitmap::createReference(image);
            pending.push_back(factory->createImage(*bitmap, builder->cameras[k], k,
                                                   builder->imuToCameras));
            noPixels.emplace_back();
        }
        return builder->make(noPixels, 0.1 * frame, frame);
    }

    tracker::TrackerInput input(const std::shared_ptr<tracker::FrameSet> &set) const {
        return {set, nullptr, &predictor, nullptr};
    }

    // Where the plane point seen at `pixel` of camera `from` in frame `f0`
    // appears in camera `to` in frame `f1`.
    Eigen::Vector2d truth(int from, int f0, int to, int f1, const Feature::Point &pixel) const {
        Eigen::Vector2d out(-1e9, -1e9);
        test::transferPixel(plane, viewAt(shown, from, f0), viewAt(shown, to, f1),
                            Eigen::Vector2d(pixel.x, pixel.y), out);
        return out;
    }

    static double distance(const Eigen::Vector2d &a, const Feature::Point &b) {
        return (a - Eigen::Vector2d(b.x, b.y)).norm();
    }

    odometry::Parameters parameters;
    test::TexturedPlane plane = test::makePlaneScene(17, 2.0);
    std::vector<test::PinholeView> calibrated;
    std::vector<test::PinholeView> shown;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::unique_ptr<tracker::Image::Factory> factory;
    std::vector<std::shared_ptr<tracker::Image>> pending;
    // (temporal flag, source frame index, target frame index) of each prediction.
    std::vector<std::tuple<int, int, int>> predictions;
    // Predicts no motion.
    tracker::FlowPredictor predictor = [this](const std::vector<Feature::Point> &points,
                                              const std::vector<int> &,
                                              const tracker::Frame *from,
                                              const tracker::Frame *to, int temporal, int,
                                              std::vector<Feature::Point> &out) {
        predictions.emplace_back(temporal, from->getFrameIndex(), to->getFrameIndex());
        out = points;
    };
};

TEST_F(TrackerLegacy, StereoAndTemporalModes) {
    for (const bool temporal : {false, true}) {
        parameters.tracker.legacySecondCameraTemporalFlow = temporal;
        makeRig(2);
        auto tracker = tracker::Tracker::create(parameters);
        predictions.clear();
        std::map<int, std::pair<int, Feature::Point>> anchors;
        std::size_t views = 0;
        std::size_t far = 0;
        std::size_t stereo = 0;
        for (int frame = 0; frame < 10; ++frame) {
            Tracks output;
            tracker->process(input(frameSet(frame)), output);
            if (frame >= 2) {
                EXPECT_GE(output.size(), 150u) << frame;
            }
            for (const Feature &f : output) {
                ASSERT_TRUE(f.isAlive());
                ASSERT_EQ(f.cameraIndex, 0);
                const auto [f0, p0] =
                    anchors.emplace(f.id, std::make_pair(frame, f.pixel)).first->second;
                ++views;
                if (distance(truth(0, f0, 0, frame, p0), f.pixel) > 1.0) ++far;
                if (!Feature::isUsable(f.stereoStatus)) continue;
                ASSERT_EQ(f.stereoCameraIndex, 1);
                ++views;
                ++stereo;
                if (distance(truth(0, frame, 1, frame, f.pixel), f.stereoPixel) > 1.0) ++far;
            }
        }
        EXPECT_GT(stereo * 3, views) << temporal;
        EXPECT_LT(far * 100, views) << far << " of " << views << " temporal " << temporal;

        // The second image follows the first image (stereo, frame 0 to 1) or
        // its own previous image (frame 1 to 1, over time).
        std::size_t stereoFlows = 0;
        std::size_t secondOverTime = 0;
        for (const auto &[flag, from, to] : predictions) {
            if (flag == 0) {
                EXPECT_EQ(from, 0);
                EXPECT_EQ(to, 1);
                ++stereoFlows;
            } else if (from == 1) {
                EXPECT_EQ(to, 1);
                ++secondOverTime;
            }
        }
        EXPECT_EQ(stereoFlows > 0, !temporal);
        EXPECT_EQ(secondOverTime > 0, temporal);
    }
}

// Previous second views placed 20 pixels off the stereo match: over time the
// second image follows them, in stereo mode it finds the match again.
TEST_F(TrackerLegacy, SecondViewSource) {
    makeRig(2);
    const auto previous = frameSet(0);
    const auto current = frameSet(1);
    for (const bool temporal : {false, true}) {
        parameters.tracker.legacySecondCameraTemporalFlow = temporal;
        auto backEnd = tracker::TrackerLegacy::create(2, parameters);
        Tracks previousTracks;
        backEnd->detect(input(previous), {}, previousTracks, 10, nullptr);
        ASSERT_GE(previousTracks.size(), 100u);
        for (std::size_t k = 0; k < previousTracks.size(); ++k) {
            Feature &f = previousTracks[k];
            f.id = static_cast<int>(k);
            f.stereoPixel = {f.stereoPixel.x + 20.0f, f.stereoPixel.y};
        }
        Tracks tracks = previousTracks;
        backEnd->track(input(current), previous, previousTracks, tracks, nullptr);
        std::size_t near = 0;
        std::size_t second = 0;
        for (std::size_t k = 0; k < tracks.size(); ++k) {
            const Feature &f = tracks[k];
            if (!Feature::isUsable(f.stereoStatus)) continue;
            ++second;
            const Eigen::Vector2d expected =
                temporal ? truth(1, 0, 1, 1, previousTracks[k].stereoPixel)
                         : truth(0, 1, 1, 1, f.pixel);
            near += distance(expected, f.stereoPixel) < 1.0;
        }
        EXPECT_GT(second * 10, tracks.size() * 8) << temporal;
        EXPECT_GT(near * 10, second * 9) << near << " of " << second << " temporal " << temporal;
    }
}

// The second camera is shown 5 cm below the first camera while the
// calibration puts it 10 cm to the right: every stereo match lies off its
// epipolar curve.
TEST_F(TrackerLegacy, EpipolarCheckSwitch) {
    makeRig(2);
    shown[1].worldToCamera = test::translationMatrix(0.0, -0.05, 0.0);
    const auto previous = frameSet(0);
    const auto current = frameSet(1);
    struct Case {
        bool temporal;
        bool keepMono;
        float threshold;
        // Most new candidates and continued tracks get these statuses.
        int detectStatus;
        int detectStereoStatus;
        int trackStereoStatus;
    };
    const Case cases[] = {
        {false, true, 5.0f, 1, 7, 7},
        {false, true, 0.0f, 1, 1, 1},
        {false, true, -1.0f, 1, 1, 1},
        {false, false, 5.0f, 3, 0, 0},
        // Tracked over time the second view is not checked; new candidates are.
        {true, true, 5.0f, 1, 7, 1},
    };
    for (const Case &c : cases) {
        parameters.tracker.legacySecondCameraTemporalFlow = c.temporal;
        parameters.tracker.keepMonoTracks = c.keepMono;
        parameters.tracker.maxEpipolarErrorPixels = c.threshold;
        auto backEnd = tracker::TrackerLegacy::create(2, parameters);
        Tracks candidates;
        backEnd->detect(input(previous), {}, candidates, 10, nullptr);
        ASSERT_GE(candidates.size(), 100u);
        std::size_t matching = 0;
        for (const Feature &f : candidates) {
            matching += f.status == c.detectStatus && f.stereoStatus == c.detectStereoStatus;
        }
        EXPECT_GT(matching * 10, candidates.size() * 9) << c.threshold << " " << c.temporal;

        // Continue tracks that had a good second view in the previous frame set.
        parameters.tracker.maxEpipolarErrorPixels = 0.0f;
        Tracks previousTracks;
        backEnd->detect(input(previous), {}, previousTracks, 10, nullptr);
        parameters.tracker.maxEpipolarErrorPixels = c.threshold;
        for (std::size_t k = 0; k < previousTracks.size(); ++k) {
            previousTracks[k].id = static_cast<int>(k);
        }
        Tracks tracks = previousTracks;
        backEnd->track(input(current), previous, previousTracks, tracks, nullptr);
        matching = 0;
        for (const Feature &f : tracks) matching += f.stereoStatus == c.trackStereoStatus;
        EXPECT_GT(matching * 10, tracks.size() * 9) << c.threshold << " " << c.temporal;
    }
}

TEST_F(TrackerLegacy, DebugRecords) {
    makeRig(2);
    const auto previous = frameSet(0);
    const auto current = frameSet(1);
    odometry::FrameVisualization visualization;
    visualization.predictions.resize(2);
    using Epipolar = odometry::ParametersTracker::EpipolarDebugMode;
    parameters.tracker.epipolarDebugMode = static_cast<int>(Epipolar::DETECTED);
    parameters.tracker.opticalFlowDebugMode =
        static_cast<int>(odometry::ParametersTracker::OpticalFlowDebugMode::SECONDARY);
    auto backEnd = tracker::TrackerLegacy::create(2, parameters);

    // New features: the curves of their usable stereo matches.
    Tracks previousTracks;
    backEnd->detect(input(previous), {}, previousTracks, 10, &visualization);
    EXPECT_EQ(visualization.debugImages.size(), 2u);
    std::size_t usable = 0;
    for (const Feature &f : previousTracks) usable += Feature::isUsable(f.stereoStatus);
    ASSERT_GT(usable, 100u);
    const tracker::EpipolarCurves &curves = visualization.epipolarCurves;
    ASSERT_EQ(curves.sourcePixels.size(), usable);
    ASSERT_EQ(curves.curves.size(), usable);
    for (const auto &curve : curves.curves) EXPECT_GE(curve.size(), 2u);

    // Tracked features: the stereo predictions by track id, and the curves of
    // every feature the first image kept.
    parameters.tracker.epipolarDebugMode = static_cast<int>(Epipolar::TRACKED);
    visualization.epipolarCurves = {};
    for (std::size_t k = 0; k < previousTracks.size(); ++k) {
        previousTracks[k].id = static_cast<int>(100 + k);
    }
    Tracks tracks = previousTracks;
    backEnd->track(input(current), previous, previousTracks, tracks, &visualization);
    EXPECT_TRUE(visualization.predictions[0].empty());
    EXPECT_EQ(visualization.predictions[1].size(), tracks.size());
    EXPECT_EQ(visualization.predictions[1].begin()->first, 100);
    usable = 0;
    for (const Feature &f : tracks) usable += f.isAlive();
    EXPECT_EQ(curves.sourcePixels.size(), usable);
}

TEST_F(TrackerLegacy, OneCameraTracksSingleViews) {
    parameters.tracker.keepMonoTracks = false;
    makeRig(1);
    auto tracker = tracker::Tracker::create(parameters);
    for (int frame = 0; frame < 4; ++frame) {
        Tracks output;
        tracker->process(input(frameSet(frame)), output);
        if (frame >= 2) {
            EXPECT_GE(output.size(), 150u);
        }
        for (const Feature &f : output) {
            EXPECT_TRUE(f.isAlive());
            EXPECT_EQ(f.stereoStatus, 0);
            EXPECT_EQ(f.stereoCameraIndex, -1);
        }
    }

    // A one-camera back end leaves a second image alone.
    makeRig(2);
    auto backEnd = tracker::TrackerLegacy::create(1, parameters);
    Tracks candidates;
    backEnd->detect(input(frameSet(0)), {}, candidates, 10, nullptr);
    ASSERT_FALSE(candidates.empty());
    for (const Feature &f : candidates) {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.stereoStatus, 0);
        EXPECT_EQ(f.stereoCameraIndex, -1);
    }

    // The track record holds two views at most.
    EXPECT_THROW(tracker::TrackerLegacy::create(0, parameters), std::out_of_range);
    EXPECT_THROW(tracker::TrackerLegacy::create(3, parameters), std::out_of_range);

    // Legacy frame sets cannot lack a camera.
    parameters.tracker.allowMissingCameraFrames = true;
    auto refusing = tracker::Tracker::create(parameters);
    Tracks output;
    EXPECT_THROW(refusing->process(input(frameSet(1)), output), std::runtime_error);
}

} // namespace
