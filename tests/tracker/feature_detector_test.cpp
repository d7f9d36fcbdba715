/*
 * Checks the feature detector and the dynamic thresholds against results worked out independently
 * in the tests. Detector tests hand detectOnImage an image, a mask and already existing points,
 * then compare the returned points with a plain OpenCV detection, or the exported debug mask with
 * one painted by hand. With the adaptive setting a detector carries its FAST threshold from call
 * to call, so that test repeats calls on one detector while the others build one per setting. The
 * threshold tests feed measurements to update and compare the result with powers computed
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/dynamic_threshold.hpp"
#include "tracker/feature_detector.hpp"

namespace {

using Point = tracker::Feature::Point;
using Points = std::vector<Point>;

// Images, masks and detectors here share this size, and some point coordinates sit on its edges,
// such as x = 320, so changing it means recomputing expected values.
constexpr int W = 320;
constexpr int H = 240;

// A zero in `mask` forbids corners at that pixel. `camera` is the index in debugImages at which
// the detector exports its working mask.
std::unique_ptr<tracker::FeatureDetector> makeDetector(const odometry::ParametersTracker &settings,
                                                       const cv::Mat *mask = nullptr,
                                                       std::size_t camera = 0) {
    return tracker::FeatureDetector::create(W, H, settings, mask, camera);
}

TEST(FeatureDetector, OnlyExactDetectorNamesAreAccepted) {
    const cv::Mat image = test::texturedImage(W, H, 1);
    for (const char *name : {"FAST", "GFTT"}) {
        odometry::ParametersTracker settings;
        settings.featureDetector = name;
        Points out;
        makeDetector(settings)->detectOnImage(image, out, {}, 0, nullptr);
        EXPECT_FALSE(out.empty()) << name;
    }
    for (const char *name : {"fast", "ORB", ""}) {
        odometry::ParametersTracker settings;
        settings.featureDetector = name;
        // Creation itself throws, before any image is seen, and the message ends with the name
        // exactly as given.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { makeDetector(settings); }),
                  std::string("Tervalo error: invalid feature detector ") + name);
    }
}

TEST(FeatureDetector, ExistingPointsBlankBlocksOfTheWorkingMask) {
    odometry::ParametersTracker settings;
    // Makes the detector export its working mask, through which this test sees the blanked blocks.
    // The image used is flat and has no corners, so the mask is all there is to check.
    settings.detectionMaskDebug = true;
    // The given mask forbids the top-left corner.
    cv::Mat base(H, W, CV_8UC1, cv::Scalar(1));
    base(cv::Rect(0, 0, 20, 10)).setTo(0);
    auto detector = makeDetector(settings, &base, 1);
    odometry::FrameVisualization visualization;
    visualization.debugImages.resize(2);
    const cv::Mat flat(H, W, CV_8UC1, cv::Scalar(90));
    Points out;

    // Points on the image border (x = 0, x = columns) blank nothing; the last
    // row and column are never blanked.
    const Points existing{{100.7f, 50.2f}, {0.0f, 30.0f}, {320.0f, 30.0f}, {315.5f, 235.5f}};
    detector->detectOnImage(flat, out, existing, 10, &visualization);
    cv::Mat expected = base.clone();
    // Coordinates are floored and a block reaches d to either side with an exclusive end: (100.7,
    // 50.2) with d = 10 clears columns 90 to 109 and rows 40 to 59.
    expected(cv::Range(40, 60), cv::Range(90, 110)).setTo(0);
    // (315.5, 235.5) would clear columns 305 to 324 and rows 225 to 244, but the exclusive ends
    // are clamped to 319 and 239.
    expected(cv::Range(225, 239), cv::Range(305, 319)).setTo(0);
    const cv::Mat &exported = visualization.debugImages[1];
    ASSERT_EQ(exported.size(), expected.size());
    EXPECT_EQ(cv::countNonZero(exported != expected), 0);
    EXPECT_TRUE(visualization.debugImages[0].empty());

    // The next call starts again from the given mask; distance 0 blanks nothing.
    detector->detectOnImage(flat, out, existing, 0, &visualization);
    EXPECT_EQ(cv::countNonZero(visualization.debugImages[1] != base), 0);

    // The detector was created for camera 1, so a list that holds only index 0 has to raise an
    // error.
    visualization.debugImages.resize(1);
    EXPECT_THROW(detector->detectOnImage(flat, out, existing, 10, &visualization),
                 std::out_of_range);
}

TEST(FeatureDetector, AtMostMaxTracksPointsOutsideMasksAndApart) {
    const cv::Mat image = test::texturedImage(W, H, 2);
    const Points existing{{160.0f, 120.0f}, {40.5f, 200.5f}};
    const int d = 8;
    cv::Mat base(H, W, CV_8UC1, cv::Scalar(1));
    base(cv::Rect(200, 0, 120, 240)).setTo(0);
    // Follows the blocks of the working mask: centres are floored as there, so (40.5, 200.5) is
    // tested around (40, 200).
    const auto nearExisting = [&](const Point &p) {
        for (const Point &e : existing) {
            if (std::abs(p.x - std::floor(e.x)) < d && std::abs(p.y - std::floor(e.y)) < d) {
                return true;
            }
        }
        return false;
    };
    for (const char *name : {"FAST", "GFTT"}) {
        odometry::ParametersTracker settings;
        settings.featureDetector = name;
        settings.maxTrackedFeatures = 200;
        settings.gfttMinDistance = 1.0;
        Points out;
        makeDetector(settings)->detectOnImage(image, out, {}, 0, nullptr);
        // Blurred noise has far more corners than that.
        EXPECT_EQ(out.size(), 200u) << name;

        makeDetector(settings, &base)->detectOnImage(image, out, existing, d, nullptr);
        ASSERT_FALSE(out.empty()) << name;
        EXPECT_LE(out.size(), 200u) << name;
        for (const Point &p : out) {
            EXPECT_LT(p.x, 200.0f) << name;
            EXPECT_FALSE(nearExisting(p)) << name << " " << p.x << "," << p.y;
        }
        // Spacing by d among the new points is checked for FAST alone; GFTT runs with the minimum
        // distance of 1 set above.
        if (std::string(name) != "FAST") continue;
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (std::size_t j = i + 1; j < out.size(); ++j) {
                const float dx = out[i].x - out[j].x;
                const float dy = out[i].y - out[j].y;
                EXPECT_GE(dx * dx + dy * dy, static_cast<float>(d * d));
            }
        }
    }
}

// The FAST detection written out plainly: OpenCV's corners under the mask,
// strongest first, each kept unless a kept one is closer than d.
Points plainFast(const cv::Mat &image, const cv::Mat &mask, int threshold, int d,
                 std::size_t limit) {
    // Non-maximum suppression must be on: without it OpenCV leaves the responses at zero and the
    // sort below would have nothing to order by.
    cv::Ptr<cv::FastFeatureDetector> fast =
        cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    std::vector<cv::KeyPoint> keypoints;
    fast->detect(image, keypoints, mask);
    // Stable, so corners of equal response stay in OpenCV's detection order. Ties decide which of
    // two close corners survives, and the caller compares results index by index.
    std::stable_sort(keypoints.begin(), keypoints.end(),
                     [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                         return a.response > b.response;
                     });
    Points kept;
    for (const cv::KeyPoint &k : keypoints) {
        // The limit counts kept corners, not candidates, so corners dropped for spacing do not use
        // it up.
        if (kept.size() >= limit) break;
        bool near = false;
        for (const Point &p : kept) {
            const float dx = p.x - k.pt.x, dy = p.y - k.pt.y;
            // The comparison is strict: with d = 5 a corner offset by (3, 4) has squared distance
            // 25 and stays, while one offset by (3, 3) has 18 and is dropped.
            near = near || (d > 0 && dx * dx + dy * dy < static_cast<float>(d * d));
        }
        if (!near) kept.push_back({k.pt.x, k.pt.y});
    }
    return kept;
}

TEST(FeatureDetector, FastPointsAreThoseOfThePlainDetection) {
    cv::Mat image = test::texturedImage(W, H, 9);
    cv::Mat noise(image.size(), CV_8UC1);
    // The upper bound is exclusive, so this adds 0 to 29, and the sum saturates at 255.
    cv::randu(noise, 0, 30);
    image += noise;
    // Distances around the grid's cell borders, and a limit that cuts.
    for (const int d : {0, 1, 2, 5, 16, 40}) {
        for (const int maxTracks : {200, 1000}) {
            odometry::ParametersTracker settings;
            settings.featureDetector = "FAST";
            settings.maxTrackedFeatures = maxTracks;
            cv::Mat mask(H, W, CV_8UC1, cv::Scalar(1));
            mask(cv::Rect(W / 2, 0, W / 2, H / 3)).setTo(cv::Scalar(0));
            Points out;
            makeDetector(settings, &mask)->detectOnImage(image, out, {}, d, nullptr);
            const Points expected =
                plainFast(image, mask, settings.fastThreshold, d, static_cast<std::size_t>(maxTracks));
            // The sizes must agree before `expected` is indexed. Points are then compared exactly
            // and in order, so the detector also has to return them strongest first.
            ASSERT_EQ(out.size(), expected.size()) << d << " " << maxTracks;
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i].x, expected[i].x) << i;
                EXPECT_EQ(out[i].y, expected[i].y) << i;
            }
        }
    }
}

TEST(FeatureDetector, AdaptiveFastThresholdFollowsTheCornerCount) {
    const cv::Mat image = test::texturedImage(W, H, 3, 1.0);
    odometry::ParametersTracker settings;
    // Every corner is returned, and far more are found than the target of 10.
    settings.maxTrackedFeatures = 100000;
    settings.adaptiveFastThreshold = true;
    settings.adaptiveFastTargetFactor = 0.0001f;
    // Counts the corners at a fixed threshold with a fresh detector, which gives a reference free
    // of adaptive state.
    const auto countAt = [&](int threshold) {
        odometry::ParametersTracker fixed = settings;
        fixed.adaptiveFastThreshold = false;
        fixed.fastThreshold = threshold;
        Points out;
        makeDetector(fixed)->detectOnImage(image, out, {}, 0, nullptr);
        return out.size();
    };
    auto adaptive = makeDetector(settings);
    Points out;
    // The detector must be the same one throughout, since the steps add up inside it. The rounded
    // threshold is 11 after three to seven steps, so the check below does not hinge on whether a
    // call steps before or after detecting.
    for (int call = 0; call < 5; ++call) adaptive->detectOnImage(image, out, {}, 0, nullptr);
    adaptive->detectOnImage(image, out, {}, 0, nullptr);
    // Five steps up: round(10 * 1.02^5) = round(11.04) = 11.
    EXPECT_EQ(out.size(), countAt(11));
    // Shows that the counts differ between the two thresholds; otherwise a detector stuck at 10
    // would pass the check above.
    EXPECT_LT(countAt(11), countAt(10));
}

// Each threshold is a scale times a base raised to an exponent that update moves and clamps. Cases
// with more calls than the range needs test the clamp: at half an exponent per step up, "tracker
// ceiling" reaches 5 after ten of its twelve calls.
TEST(DynamicThreshold, StepsTowardsTheTargetWithinTheExponentRange) {
    odometry::ParametersTracker tracker;
    odometry::ParametersOdometry odometry;
    // Every case owns its own threshold, so steps taken in one do not carry into another.
    struct Case {
        const char *name;
        std::unique_ptr<tracker::DynamicThreshold> threshold;
        float measurement;
        int calls;
        double expected;
    };
    Case cases[] = {
        // 640 x 480: scale 480 * 0.0667 = 32.016; down by 1.3, at most 5 times.
        {"tracker down", tracker::DynamicThreshold::createForTracker(640, 480, tracker), 10.0f, 1,
         32.016 / 1.3},
        {"tracker floor", tracker::DynamicThreshold::createForTracker(640, 480, tracker), 10.0f,
         8, 32.016 * std::pow(1.3, -5.0)},
        // At the target the step is up, by half an exponent.
        {"tracker up", tracker::DynamicThreshold::createForTracker(640, 480, tracker), 200.0f, 1,
         32.016 * std::sqrt(1.3)},
        {"tracker ceiling", tracker::DynamicThreshold::createForTracker(480, 640, tracker),
         300.0f, 12, 32.016 * std::pow(1.3, 5.0)},
        {"fast", tracker::DynamicThreshold::createForFast(tracker), 150.0f, 1, 10.0 / 1.02},
        {"fast five", tracker::DynamicThreshold::createForFast(tracker), 150.0f, 5,
         10.0 * std::pow(1.02, -5.0)},
        {"fast ceiling", tracker::DynamicThreshold::createForFast(tracker), 500.0f, 40,
         10.0 * std::pow(1.02, 30.0)},
        {"flow", tracker::DynamicThreshold::createForFlow(tracker), 0.9f, 1, 0.001 / 1.1},
        {"flow floor", tracker::DynamicThreshold::createForFlow(tracker), 0.9f, 25,
         0.001 * std::pow(1.1, -20.0)},
        {"flow at target", tracker::DynamicThreshold::createForFlow(tracker), 0.95f, 1,
         0.001 * 1.1},
        {"odometry at target", tracker::DynamicThreshold::createForOdometry(odometry), 1.0f, 1,
         2.5 * 1.02},
        {"odometry floor", tracker::DynamicThreshold::createForOdometry(odometry), 0.5f, 60,
         2.5 * std::pow(1.02, -50.0)},
    };
    // By reference, because a case holds a unique_ptr and cannot be copied.
    for (Case &c : cases) {
        float last = 0.0f;
        for (int k = 0; k < c.calls; ++k) last = c.threshold->update(c.measurement);
        // The tolerance is relative because expected values range from about 0.00015 for the flow
        // floor to about 119 for the tracker ceiling.
        EXPECT_NEAR(last, c.expected, 1e-5 * c.expected) << c.name;
        EXPECT_EQ(c.threshold->value(), last) << c.name;
    }
    // The FAST example: one step keeps 10 after rounding, five give 9.
    EXPECT_EQ(std::round(cases[4].threshold->value()), 10.0f);
    EXPECT_EQ(std::round(cases[5].threshold->value()), 9.0f);
}

TEST(DynamicThreshold, ValueDoesNotStep) {
    odometry::ParametersTracker tracker;
    auto threshold = tracker::DynamicThreshold::createForFast(tracker);
    EXPECT_FLOAT_EQ(threshold->value(), 10.0f);
    EXPECT_FLOAT_EQ(threshold->value(), 10.0f);
    // A measurement of 0 lies below the target and steps down once from 10. Had the two reads
    // above stepped as well, the result would differ from 10 / 1.02.
    threshold->update(0.0f);
    EXPECT_FLOAT_EQ(threshold->value(), 10.0f / 1.02f);
}

} // namespace
