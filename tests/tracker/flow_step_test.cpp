/*
 * Tests one optical flow step, the brightness gain measured between two views, and the epipolar
 * check of stereo matches. The flow tests render a textured plane in two views whose true matches
 * follow from the geometry, build image pyramids, run the step and compare the found points with
 * the truth. The gain tests rescale the second view to imitate an exposure change and compare runs
 * with and without compensation. The epipolar tests need only camera geometry, so their frames
 * have no images; statuses are changed in place and have to be set again before each check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/flow_gain.hpp"
#include "tracker/flow_step.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"

namespace {

using Point = tracker::Feature::Point;
using Points = std::vector<Point>;
using DebugMode = odometry::ParametersTracker::OpticalFlowDebugMode;

// A textured plane 2 m ahead of two 320x240 cameras 10 cm apart.
class FlowStep : public ::testing::Test {
protected:
    // The frame set owns both frames, and `source` and `target` are plain pointers into it, so
    // they are valid only while this frame set is held.
    FlowStep() {
        test::PinholeView left;
        pair =
            test::renderPlaneStereoPair(plane, left, test::translationMatrix(-0.1, 0.0, 0.0));
        builder = std::make_unique<test::FrameSetBuilder>(
            parameters, std::vector<test::PinholeView>{pair.views[0], pair.views[1]});
        frameSet = builder->make({pair.images[0], pair.images[1]});
        source = frameSet->frames[0].get();
        target = frameSet->frames[1].get();
    }

    // The pyramids belong to the frames, so this has to run again whenever the frames are
    // replaced, and before any flow.
    void buildPyramids() {
        source->buildPyramid(*factory);
        target->buildPyramid(*factory);
    }

    // Settings are taken from `parameters` at each call, so a test can change them between runs.
    // The result counts the points processed, not those tracked: it stays at the full count even
    // when many matches are lost.
    int run(const tracker::FlowPredictor *predictor, tracker::FlowKind kind,
            odometry::FrameVisualization *visualization) {
        return tracker::runFlowStep({points, found, ids, statuses, *source, *target, 0, 0, *flow,
                                     predictor, parameters.tracker, kind, visualization});
    }

    // The true match of each point in the second camera.
    Point truth(const Point &p) const {
        // Goes from the pixel in the first view through the plane to the second view. The
        // expectation fails the running test if a point has no match there.
        Eigen::Vector2d out;
        EXPECT_TRUE(test::transferPixel(plane, pair.views[0], pair.views[1],
                                        Eigen::Vector2d(p.x, p.y), out));
        return {static_cast<float>(out.x()), static_cast<float>(out.y())};
    }

    // Declared before `factory` and `flow` because members are initialised in declaration order
    // and both are created from it.
    odometry::Parameters parameters;
    test::TexturedPlane plane = test::makePlaneScene(21, 2.0);
    test::PlaneStereoPair pair;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSet> frameSet;
    const tracker::Frame *source = nullptr;
    const tracker::Frame *target = nullptr;
    std::unique_ptr<tracker::ImagePyramid::Factory> factory =
        tracker::ImagePyramid::Factory::create(parameters.tracker);
    std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters.tracker);
    Points points{{100.5f, 60.5f}, {200.25f, 150.75f}, {250.0f, 100.0f}};
    // Chosen to differ from the indices 0 to 2, so that a prediction stored by index instead of by
    // track id would be noticed.
    std::vector<int> ids{7, 8, 9};
    Points found;
    std::vector<int> statuses;
};

TEST_F(FlowStep, PredictionSeedsTheFlowAndIsRecordedByMode) {
    buildPyramids();
    int calls = 0;
    // Predicts the truth shifted by (0.6, -0.4). The shift tells the two outputs apart: the flow
    // has to remove it from `found`, while the recorded prediction has to keep it.
    const tracker::FlowPredictor predictor =
        [&](const Points &in, const std::vector<int> &trackIds, const tracker::Frame *from,
            const tracker::Frame *to, int temporal, int option, Points &out) {
            ++calls;
            EXPECT_EQ(trackIds, ids);
            EXPECT_EQ(from, source);
            EXPECT_EQ(to, target);
            EXPECT_EQ(temporal, 0);
            EXPECT_EQ(option, 0);
            out.clear();
            for (const Point &p : in) out.push_back({truth(p).x + 0.6f, truth(p).y - 0.4f});
        };
    const struct {
        DebugMode mode;
        tracker::FlowKind kind;
        int recordedCamera;  // -1: nothing recorded
    } cases[] = {
        {DebugMode::PRIMARY, tracker::FLOW_KIND_TEMPORAL, 0},
        {DebugMode::PRIMARY, tracker::FLOW_KIND_STEREO, -1},
        {DebugMode::SECONDARY, tracker::FLOW_KIND_TEMPORAL, -1},
        {DebugMode::SECONDARY, tracker::FLOW_KIND_STEREO, 1},
        {DebugMode::SECONDARY, tracker::FLOW_KIND_NEW_STEREO, -1},
        {DebugMode::NONE, tracker::FLOW_KIND_TEMPORAL, -1},
    };
    // The frames are the same in every case, so the recorded camera follows from the debug mode
    // and the flow kind, not from the frames passed in.
    for (const auto &c : cases) {
        parameters.tracker.opticalFlowDebugMode = static_cast<int>(c.mode);
        odometry::FrameVisualization visualization;
        visualization.predictions.resize(2);
        EXPECT_EQ(run(&predictor, c.kind, &visualization), 3);
        for (std::size_t k = 0; k < points.size(); ++k) {
            EXPECT_EQ(statuses[k], 1);
            EXPECT_NEAR(found[k].x, truth(points[k]).x, 0.1);
            EXPECT_NEAR(found[k].y, truth(points[k]).y, 0.1);
        }
        for (int camera = 0; camera < 2; ++camera) {
            const auto &map = visualization.predictions[camera];
            if (camera != c.recordedCamera) {
                EXPECT_TRUE(map.empty()) << static_cast<int>(c.mode) << " " << c.kind;
                continue;
            }
            ASSERT_EQ(map.size(), 3u);
            EXPECT_FLOAT_EQ(map.at(8).x, truth(points[1]).x + 0.6f);
            EXPECT_FLOAT_EQ(map.at(8).y, truth(points[1]).y - 0.4f);
        }
    }
    // One call for each of the six cases: the prediction is made even when the mode records
    // nothing.
    EXPECT_EQ(calls, 6);

    // A missing map for the recorded camera.
    parameters.tracker.opticalFlowDebugMode = static_cast<int>(DebugMode::SECONDARY);
    odometry::FrameVisualization visualization;
    // Only index 0 exists, while stereo flow in this mode records at index 1.
    visualization.predictions.resize(1);
    EXPECT_THROW(run(&predictor, tracker::FLOW_KIND_STEREO, &visualization), std::out_of_range);
}

TEST_F(FlowStep, WithoutPredictionTheFlowStartsAtTheSourcePoints) {
    buildPyramids();
    parameters.tracker.useFlowPrediction = false;
    parameters.tracker.opticalFlowDebugMode = static_cast<int>(DebugMode::PRIMARY);
    odometry::FrameVisualization visualization;
    visualization.predictions.resize(2);
    // Leftovers far outside the 320x240 image: the step has to replace them with the source
    // points, or the flow would start from nowhere useful.
    found.assign(3, Point{1000.0f, 1000.0f});
    // No predictor is needed, and none is called.
    EXPECT_EQ(run(nullptr, tracker::FLOW_KIND_TEMPORAL, &visualization), 3);
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(statuses[k], 1);
        EXPECT_NEAR(found[k].x, truth(points[k]).x, 0.1);
    }
    // The same mode and kind do record when there is a prediction, so an empty map shows that the
    // starting points are not taken for one.
    EXPECT_TRUE(visualization.predictions[0].empty());
}

TEST_F(FlowStep, EmptyPredictorAndMissingPyramidsFail) {
    const tracker::FlowPredictor empty;
    buildPyramids();
    // Calling an empty std::function throws this, and the null predictor on the next line has to
    // end in the same exception. Prediction is still switched on here.
    EXPECT_THROW(run(&empty, tracker::FLOW_KIND_TEMPORAL, nullptr), std::bad_function_call);
    EXPECT_THROW(run(nullptr, tracker::FLOW_KIND_TEMPORAL, nullptr), std::bad_function_call);

    // With prediction off the predictor no longer matters, so the run gets as far as the missing
    // target pyramid.
    parameters.tracker.useFlowPrediction = false;
    target->pyramid.reset();
    try {
        run(nullptr, tracker::FLOW_KIND_TEMPORAL, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        // rfind from position 0 only tests the start of the text, so the rest of the message may
        // change freely.
        EXPECT_EQ(std::string(e.what()).rfind("Tervalo error: x:", 0), 0u) << e.what();
    }
}

// Exact comparison without a tolerance, as it is meant to show that a result was not recomputed or
// altered.
bool samePoints(const Points &a, const Points &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].x != b[k].x || a[k].y != b[k].y) return false;
    }
    return true;
}

// The second view with its brightness scaled, as after an exposure change,
// and a grid of points over the first.
class FlowGainStep : public FlowStep {
protected:
    // With `contrast` below 1 the texture fades into a left-to-right shading
    // ramp, as on a lit wall of plain paint.
    void scaleSecondView(double gain, double contrast = 1.0) {
        // `pair.images` is never changed, so each call scales the original rendering and gains do
        // not accumulate.
        cv::Mat first;
        cv::Mat scaled;
        if (contrast == 1.0) {
            first = pair.images[0];
            pair.images[1].convertTo(scaled, CV_8UC1, gain);
        } else {
            first = shadedView(pair.images[0], contrast, 1.0);
            scaled = shadedView(pair.images[1], contrast, gain);
        }
        // Replacing the set releases this fixture's hold on the old frames, so both pointers are
        // fetched again and the pyramids rebuilt before any run.
        frameSet = builder->make({first, scaled});
        source = frameSet->frames[0].get();
        target = frameSet->frames[1].get();
        buildPyramids();
        parameters.tracker.useFlowPrediction = false;
        points.clear();
        ids.clear();
        // Rows 30 to 210 and columns 40 to 280 in steps of 15 give 13 * 17 = 221 points, the count
        // the tests below rely on.
        for (int y = 30; y <= 210; y += 15) {
            for (int x = 40; x <= 290; x += 15) {
                points.push_back({static_cast<float>(x) + 0.3f, static_cast<float>(y) + 0.6f});
                ids.push_back(static_cast<int>(ids.size()));
            }
        }
    }

    static cv::Mat shadedView(const cv::Mat &image, double contrast, double gain) {
        cv::Mat view(image.rows, image.cols, CV_8UC1);
        for (int y = 0; y < image.rows; ++y) {
            for (int x = 0; x < image.cols; ++x) {
                // The ramp depends on the image column alone, so it stays put between the views
                // while the texture shifts. At column 160 of 320 it is 125; with contrast 0.3 a
                // pixel of 228 adds 30 to make 155, and a gain of 0.92 stores 143.
                const double ramp = 60.0 + 130.0 * x / image.cols;
                const double texture = contrast * (image.at<std::uint8_t>(y, x) - 128.0);
                view.at<std::uint8_t>(y, x) =
                    cv::saturate_cast<std::uint8_t>(gain * (ramp + texture));
            }
        }
        return view;
    }

    // RMS distance of the tracked matches from the truth, and their count.
    std::pair<double, int> matchError() const {
        // Reads `found` and `statuses` of the latest run, so it has to be called before the next
        // one. With nothing tracked the divisor of at least 1 gives an error of 0, so the error
        // means something only together with the count.
        double sum = 0.0;
        int tracked = 0;
        for (std::size_t k = 0; k < points.size(); ++k) {
            if (statuses[k] != tracker::Feature::STATUS_TRACKED) continue;
            const Point t = truth(points[k]);
            sum += std::pow(found[k].x - t.x, 2) + std::pow(found[k].y - t.y, 2);
            ++tracked;
        }
        return {std::sqrt(sum / std::max(1, tracked)), tracked};
    }

    // A threshold of 0 gives the plain flow without compensation. The points are returned as a
    // copy, so a later run does not change them.
    Points runWith(double threshold, tracker::FlowKind kind) {
        parameters.tracker.opticalFlowGainThreshold = threshold;
        found.clear();
        EXPECT_EQ(run(nullptr, kind, nullptr), static_cast<int>(points.size()));
        return found;
    }
};

TEST_F(FlowGainStep, MeasuresTheGainAtTheMatches) {
    for (const double gain : {0.7, 0.93, 1.0, 1.25}) {
        scaleSecondView(gain);
        runWith(0.0, tracker::FLOW_KIND_STEREO);
        Points matches;
        // True matches instead of found ones keep flow errors out of the measured gain.
        for (const Point &p : points) matches.push_back(truth(p));
        const std::vector<int> tracked(points.size(), tracker::Feature::STATUS_TRACKED);
        const tracker::FlowGain measured =
            tracker::measureFlowGain(*source->pyramid, *target->pyramid, points, matches, tracked);
        EXPECT_EQ(measured.points, static_cast<int>(points.size())) << gain;
        EXPECT_NEAR(measured.gain, gain, 0.005) << gain;
        EXPECT_LT(measured.standardError, 0.003) << gain;
        // Only the unchanged view must stay insignificant. The smallest real change, 0.93, is off
        // by 0.07, well beyond both 0.02 and three times the largest error allowed above, 0.009.
        EXPECT_EQ(measured.isSignificant(0.02), gain != 1.0) << gain;

        // Only tracked pairs count; too few of them measure nothing.
        std::vector<int> few(points.size(), tracker::Feature::STATUS_LOST);
        std::fill(few.begin(), few.begin() + 19, tracker::Feature::STATUS_TRACKED);
        const tracker::FlowGain none =
            tracker::measureFlowGain(*source->pyramid, *target->pyramid, points, matches, few);
        // The points are still counted, but the gain falls back to the neutral 1 and is not
        // significant even at a threshold of 0.
        EXPECT_EQ(none.points, 19);
        EXPECT_FALSE(none.isMeasured());
        EXPECT_EQ(none.gain, 1.0);
        EXPECT_FALSE(none.isSignificant(0.0));
    }
}

TEST_F(FlowGainStep, SignificanceNeedsTheThresholdAndThreeStandardErrors) {
    const struct {
        double gain, standardError;
        int points;
        double threshold;
        bool significant;
    } cases[] = {
        {0.9, 0.01, 100, 0.02, true},   {1.1, 0.01, 100, 0.02, true},
        {0.99, 0.001, 100, 0.02, false},  // below the threshold
        {0.9, 0.04, 100, 0.02, false},  // within three standard errors
        {0.9, 0.01, 19, 0.02, false},   // too few points
        {0.9, 0.01, 100, 0.2, false},
    };
    // Both limits apply to the distance from 1: a gain of 0.9 with error 0.04 is 0.1 away, short
    // of 3 * 0.04 = 0.12, and 0.99 is only 0.01 away, short of 0.02 despite its tiny error.
    for (const auto &c : cases) {
        tracker::FlowGain gain;
        gain.gain = c.gain;
        gain.standardError = c.standardError;
        gain.points = c.points;
        EXPECT_EQ(gain.isSignificant(c.threshold), c.significant) << c.gain << " " << c.points;
    }
}

TEST_F(FlowGainStep, FrameToFrameFlowRunsAgainAgainstTheRescaledTarget) {
    const int all = 221;
    // One frame of a ramped exposure change: every plain match is pulled by
    // a few tenths of a pixel.
    scaleSecondView(0.93);
    ASSERT_EQ(static_cast<int>(points.size()), all);
    const Points plain = runWith(0.0, tracker::FLOW_KIND_TEMPORAL);
    const auto [plainError, plainTracked] = matchError();
    EXPECT_EQ(plainTracked, all);
    // Makes sure there is a real error to remove; otherwise the small error after compensation
    // would prove nothing.
    EXPECT_GT(plainError, 0.15);
    runWith(0.02, tracker::FLOW_KIND_TEMPORAL);
    const auto [error, tracked] = matchError();
    EXPECT_EQ(tracked, all);
    EXPECT_LT(error, 0.02);
    // Stereo flow sees no exposure change between its views: it is left alone.
    EXPECT_TRUE(samePoints(runWith(0.02, tracker::FLOW_KIND_STEREO), plain));

    // A large step drives most plain matches out of the image; the
    // compensated flow keeps them all on the truth.
    scaleSecondView(0.7);
    runWith(0.0, tracker::FLOW_KIND_TEMPORAL);
    EXPECT_LT(matchError().second, all / 2);
    runWith(0.02, tracker::FLOW_KIND_TEMPORAL);
    // The count goes first in importance: the error averages tracked points only, so losing the
    // bad ones would also make it small.
    EXPECT_EQ(matchError().second, all);
    EXPECT_LT(matchError().first, 0.05);

    // Without a change the result is the plain flow's, to the bit.
    scaleSecondView(1.0);
    // A gain near 1 is not significant, so the second pass must not run at all; even a harmless
    // one could change the last bits.
    const Points unchanged = runWith(0.0, tracker::FLOW_KIND_TEMPORAL);
    EXPECT_TRUE(samePoints(runWith(0.02, tracker::FLOW_KIND_TEMPORAL), unchanged));
}

TEST_F(FlowGainStep, PlainPaintReadsTheGainAtTheStartingPoints) {
    // Faint texture on a shading ramp: the brightness-constant flow slides
    // each match along the ramp to where the target is as bright as the
    // source, so the read at its matches stays at 1 and shows no step.
    scaleSecondView(0.92, 0.3);
    runWith(0.0, tracker::FLOW_KIND_TEMPORAL);
    // On the ramp alone, column 160 has brightness 125. At gain 0.92 the target is that bright
    // where the ramp is 125 / 0.92 = 135.9, about 27 columns to the right, hence such large errors
    // on matches still counted as tracked.
    EXPECT_GT(matchError().first, 5.0);
    // Uses the matches and statuses left by the plain run above, so no other run may come between.
    const tracker::FlowGain atMatches =
        tracker::measureFlowGain(*source->pyramid, *target->pyramid, points, found, statuses);
    EXPECT_FALSE(atMatches.isSignificant(0.02)) << atMatches.gain;

    // Without a prediction the flow starts at the source points, which are
    // not pulled: their read is the step.
    const tracker::FlowGain atStarts =
        tracker::measureFlowGainAtStarts(*source->pyramid, *target->pyramid, points, points);
    // No statuses are passed in, so every starting point counts. Source and start are the same
    // pixel, where the ramp is equal in both views, so the ratio shows the gain.
    EXPECT_EQ(atStarts.points, static_cast<int>(points.size()));
    EXPECT_NEAR(atStarts.gain, 0.92, 0.01);
    EXPECT_TRUE(atStarts.isSignificant(0.02));

    runWith(0.02, tracker::FLOW_KIND_TEMPORAL);
    const auto [error, tracked] = matchError();
    EXPECT_EQ(tracked, static_cast<int>(points.size()));
    EXPECT_LT(error, 0.5);
}

// Two 640x480 rectified cameras 10 cm apart, frames without images: epipolar
// curves are horizontal lines.
class EpipolarCheck : public ::testing::Test {
protected:
    // Inside this method `second` is a view and hides the status member of the same name.
    void makeFrames(const Eigen::Matrix4d &secondPose) {
        test::PinholeView view;
        view.width = 640;
        view.height = 480;
        view.fx = view.fy = 400.0;
        view.cx = 320.0;
        view.cy = 240.0;
        test::PinholeView second = view;
        second.worldToCamera = secondPose;
        builder = std::make_unique<test::FrameSetBuilder>(
            parameters, std::vector<test::PinholeView>{view, second});
        // Empty images are enough because the check works from poses and camera models alone.
        frameSet = builder->make({cv::Mat(), cv::Mat()});
    }

    // `first` and `second` hold one status per match and are updated in place. `curve` keeps the
    // last curve computed, which a test can inspect afterwards.
    void check(bool keepFirstView, odometry::FrameVisualization *visualization = nullptr) {
        tracker::checkEpipolar(sources, targets, *frameSet->frames[0], *frameSet->frames[1],
                               first, second, curve, parameters, keepFirstView, visualization);
    }

    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSet> frameSet;
    Points sources;
    Points targets;
    std::vector<int> first;
    std::vector<int> second;
    Points curve;
};

TEST_F(EpipolarCheck, RejectsMatchesFartherThanTheScaledTolerance) {
    makeFrames(test::translationMatrix(-0.1, 0.0, 0.0));
    // 5 pixels per 720 of a 480-pixel side: 3.333 pixels.
    sources.assign(6, Point{320.0f, 240.0f});
    targets = {{300.0f, 243.3f}, {300.0f, 243.4f}, {250.0f, 236.7f},
               {300.0f, 250.0f}, {300.0f, 250.0f}, {300.0f, 250.0f}};
    first = {1, 2, 1, 3, 1, 1};
    second = {1, 1, 2, 1, 6, 1};
    odometry::FrameVisualization visualization;
    // Records each rejected match with its curve, in input order: here entries 1 and 5, so the
    // first recorded target is the one at 243.4.
    parameters.tracker.epipolarDebugMode =
        static_cast<int>(odometry::ParametersTracker::EpipolarDebugMode::FAILED);
    check(true, &visualization);
    // Unusable views are not checked.
    EXPECT_EQ(first, (std::vector<int>{1, 2, 1, 3, 1, 1}));
    // The centre pixel maps to x = 320 - 40 / depth and y = 240, so only the vertical offset
    // counts. An offset of 3.3 passes and 3.4 fails. Entries 3 and 4 are 10 pixels off but keep
    // their statuses, because 3 and 6 are not usable.
    EXPECT_EQ(second, (std::vector<int>{1, 7, 2, 1, 6, 7}));
    ASSERT_EQ(visualization.rejectedStereoMatches.curves.size(), 2u);
    EXPECT_FLOAT_EQ(visualization.rejectedStereoMatches.targetPixels[0].y, 243.4f);
    EXPECT_FALSE(visualization.rejectedStereoMatches.curves[0].empty());

    // The previous check overwrote the statuses, so they are set again. Without keepFirstView a
    // rejected match gets status 7 in both views.
    first = {1, 2, 1, 3, 1, 1};
    second = {1, 1, 2, 1, 6, 1};
    check(false);
    EXPECT_EQ(first, (std::vector<int>{1, 7, 1, 3, 1, 7}));
    EXPECT_EQ(second, (std::vector<int>{1, 7, 2, 1, 6, 7}));

    // Off at 0.
    parameters.tracker.maxEpipolarErrorPixels = 0.0f;
    // `first` still holds the previous results. Entry 4 now has status 1 in both views and lies 10
    // pixels off, so it would be rejected if the check still ran.
    second = {1, 1, 1, 1, 1, 1};
    check(false);
    EXPECT_EQ(second, (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

TEST_F(EpipolarCheck, EmptyCurveRejectsTheMatch) {
    // The second camera looks backwards: no point of the ray projects into it.
    Eigen::Matrix4d backwards = Eigen::Matrix4d::Identity();
    // Half a turn about the vertical axis negates z, so everything ahead of the first camera lies
    // behind the second.
    backwards.block<3, 3>(0, 0) =
        Eigen::AngleAxisd(3.14159265358979, Eigen::Vector3d::UnitY()).toRotationMatrix();
    makeFrames(backwards);
    sources = {{320.0f, 240.0f}};
    targets = {{320.0f, 240.0f}};
    first = {1};
    second = {1};
    check(true);
    // With no curve there is nothing to be near, so the match is rejected even though source and
    // target are the same pixel.
    EXPECT_TRUE(curve.empty());
    EXPECT_EQ(second, std::vector<int>{7});
    EXPECT_EQ(first, std::vector<int>{1});
}

} // namespace
