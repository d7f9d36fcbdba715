/*
 * Drives the descriptor tracker with hand-made features and checks the tracks it reports. A
 * fixture builds a rig with blank images, places feature lists on the frames and calls the tracker
 * once for each frame set, so positions and descriptor bits are under the test's control. The
 * tracker remembers tracks between calls, so the order of steps and their frame numbers matter,
 * while the shared output holds the latest result. Parameters and overlaps are set before the
 * tracker is created. The cases cover matching in time and between cameras, outlier and mask
 * removal, forgetting, culling, repeatability and errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/descriptor_tracker.hpp"
#include "tracker/frame/frame.hpp"

namespace {

using tracker::Feature;
using tracker::OrbDescriptorFeature;
using Output = tracker::DescriptorTracker::Output;
using FreakFeature = odometry::FreakDescriptorFeature;
using OverlapMode = odometry::ParametersTracker::CameraOverlapMode;

constexpr int DESCRIPTOR_TRACKER_WIDTH = 320;
constexpr int DESCRIPTOR_TRACKER_HEIGHT = 240;

// Two independent random descriptors differ in about half their bits, some 128 of 256. That is far
// above the matching bound of 0.2, or 51 bits, so unrelated features are not expected to match by
// accident.
template <std::size_t Bytes> std::array<std::uint8_t, Bytes> randomDescriptor(std::mt19937 &rng) {
    std::array<std::uint8_t, Bytes> descriptor;
    for (auto &byte : descriptor) byte = static_cast<std::uint8_t>(rng() & 0xff);
    return descriptor;
}

// The descriptor with its first `bits` bits inverted.
template <std::size_t Bytes>
std::array<std::uint8_t, Bytes> flipped(std::array<std::uint8_t, Bytes> descriptor, int bits) {
    // Bits are counted from the lowest bit of byte 0. With bits = 10, b / 8 and b % 8 invert all
    // of byte 0 and then bits 0 and 1 of byte 1, so the Hamming distance to the input is exactly
    // 10. The count must not exceed 8 * Bytes. The parameter is a copy, so the caller's descriptor
    // keeps its value.
    for (int b = 0; b < bits; ++b) descriptor[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
    return descriptor;
}

using OrbDescriptor = std::array<std::uint8_t, 32>;

OrbDescriptorFeature orb(float x, float y, const OrbDescriptor &descriptor) {
    OrbDescriptorFeature feature;
    feature.x = x;
    feature.y = y;
    feature.descriptor = descriptor;
    return feature;
}

// Predicts that each point stays where it was. The distance between a feature and its prediction
// is then simply how far the test moved it.
void identityPrediction(const std::vector<Feature::Point> &points, const std::vector<int> &,
                        const tracker::Frame *, const tracker::Frame *, int, int,
                        std::vector<Feature::Point> &predicted) {
    predicted = points;
}

// Returns a pointer into output.tracks, or nullptr if the id was not reported. It must not be kept
// across a step, because the tracker writes its next result to the same Output.
const Feature *findTrack(const Output &output, int id) {
    for (const Feature &track : output.tracks) {
        if (track.id == id) return &track;
    }
    return nullptr;
}

std::vector<int> ids(const Output &output) {
    std::vector<int> result;
    for (const Feature &track : output.tracks) result.push_back(track.id);
    return result;
}

// A rig of pinhole cameras (camera k BASELINE * k to the right of camera 0)
// over blank images; each step puts the given descriptor features on the
// frames and runs the tracker. The RANSAC checks and the epipolar test are
// off unless a test switches them on.
class DescriptorTracker : public ::testing::Test {
protected:
    // With this spacing, a point 2 m ahead shifts by 10 pixels between neighbouring cameras if the
    // focal length is 200 pixels: 200 * 0.1 / 2 = 10. The stereo test relies on that shift, so
    // changing the baseline means changing its pixel positions.
    static constexpr double BASELINE = 0.1;

    // GoogleTest builds a new fixture for each test, so these settings and the generator seed are
    // fresh each time. A test that needs one of the checks sets it again in its own body, after
    // this has run.
    void SetUp() override {
        parameters.tracker.monoOutlierRejection = false;
        parameters.tracker.stereoPoseRansac = false;
        parameters.tracker.maxEpipolarErrorPixels = 0.0f;
    }

    void makeRig(int cameraCount) {
        const std::vector<test::PinholeView> views = test::pinholeRow(cameraCount, BASELINE);
        builder = std::make_unique<test::FrameSetBuilder>(parameters, views);
        const cv::Mat blank(DESCRIPTOR_TRACKER_HEIGHT, DESCRIPTOR_TRACKER_WIDTH, CV_8UC1, cv::Scalar(0));
        // All views get the same blank image. Nothing needs to be detected in it, since the
        // features are assigned directly to the frames.
        frameSet = builder->make(std::vector<cv::Mat>(views.size(), blank));
        // frames holds plain pointers to objects owned by frameSet. They must be collected again
        // whenever the frame set is replaced, because the old pointers would dangle.
        frames.clear();
        for (const auto &frame : frameSet->frames) frames.push_back(frame.get());
    }

    // In these tests kind 1 reads orbFeatures and kind 2 reads freakFeatures, while culling = true
    // selects the grid variant. A new tracker starts with no memory, and its first track gets id
    // 1.
    std::unique_ptr<tracker::DescriptorTracker> create(int kind = 1, bool culling = true) {
        return tracker::DescriptorTracker::create(kind, culling, overlaps, parameters);
    }

    const Output &step(tracker::DescriptorTracker &tracker, int frameNumber,
                       const std::vector<std::vector<OrbDescriptorFeature>> &features,
                       odometry::FrameVisualization *debug = nullptr) {
        // Every frame is assigned, also those for which the caller gave no list. Otherwise a
        // camera left out of a step would keep its features from the step before and its tracks
        // would go on. The FREAK features are not touched; tests that use them set them and call
        // process() themselves.
        for (std::size_t k = 0; k < frameSet->frames.size(); ++k) {
            frameSet->frames[k]->orbFeatures = k < features.size()
                                                   ? features[k]
                                                   : std::vector<OrbDescriptorFeature>{};
        }
        tracker.process(frames, predictor, frameNumber, output, debug);
        return output;
    }

    odometry::Parameters parameters;
    std::unique_ptr<test::FrameSetBuilder> builder;
    std::shared_ptr<tracker::FrameSet> frameSet;
    // Not owned: the pointers are valid as long as frameSet keeps its frames.
    std::vector<const tracker::Frame *> frames;
    std::vector<tracker::OverlapRect> overlaps;
    tracker::FlowPredictor predictor = identityPrediction;
    Output output;
    // The fixed seed gives each test the same random sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 rng{7};
};

TEST_F(DescriptorTracker, IdsAgesAndDescriptorsOfNewAndContinuedTracks) {
    makeRig(2);
    auto tracker = create();
    const auto a = randomDescriptor<32>(rng);
    const auto b = randomDescriptor<32>(rng);
    const auto c = randomDescriptor<32>(rng);
    const auto d = randomDescriptor<32>(rng);

    // First frame set: new tracks only, ids in camera and feature order.
    step(*tracker, 5, {{orb(10, 10, a), orb(100, 50, b)}, {orb(200, 100, c)}});
    ASSERT_EQ(ids(output), (std::vector<int>{1, 2, 3}));
    const std::vector<int> cameras{0, 0, 1};
    const std::vector<int> featureIndices{0, 1, 0};
    for (std::size_t k = 0; k < 3; ++k) {
        const Feature &track = output.tracks[k];
        EXPECT_EQ(track.cameraIndex, cameras[k]);
        EXPECT_EQ(track.featureIndex, featureIndices[k]);
        EXPECT_EQ(track.status, Feature::STATUS_TRACKED);
        EXPECT_EQ(track.stereoStatus, Feature::STATUS_NONE);
        EXPECT_EQ(track.stereoCameraIndex, -1);
        EXPECT_EQ(track.inputId, -1);
        EXPECT_EQ(track.age, 1u);
        EXPECT_EQ(track.frameNumber, 5);
    }
    ASSERT_EQ(output.descriptors.entryCount(), 3u);
    EXPECT_EQ(output.descriptors.descriptorLength(), 32u);
    // Entry k of the descriptors belongs to track k of the output, so entry 1 must hold the bytes
    // of b. The second view is empty since the track has no stereo match.
    const auto first = output.descriptors.getEntry(1);
    ASSERT_TRUE(first[0]);
    EXPECT_FALSE(first[1]);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), first[0]->descriptor));
    // ORB has no scale: the observation carries size 1.
    EXPECT_FLOAT_EQ(first[0]->key.size, 1.0f);
    EXPECT_FLOAT_EQ(first[0]->key.logScale, -1.0f);

    // Second frame set: the features are found again in another order, one
    // of them slightly moved, and one new feature starts track 4.
    step(*tracker, 6, {{orb(102, 51, b), orb(50, 200, d), orb(10, 10, a)}, {orb(200, 100, c)}});
    ASSERT_EQ(ids(output), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(output.tracks[0].featureIndex, 2);
    EXPECT_EQ(output.tracks[0].age, 2u);
    EXPECT_EQ(output.tracks[1].featureIndex, 0);
    EXPECT_FLOAT_EQ(output.tracks[1].pixel.x, 102.0f);
    EXPECT_FLOAT_EQ(output.tracks[1].pixel.y, 51.0f);
    EXPECT_EQ(output.tracks[1].frameNumber, 6);
    EXPECT_EQ(output.tracks[2].age, 2u);
    EXPECT_EQ(output.tracks[3].age, 1u);
    EXPECT_EQ(output.tracks[3].featureIndex, 1);
    EXPECT_EQ(output.descriptors.entryCount(), 4u);

    // Tracks not matched in a frame set are not reported.
    step(*tracker, 7, {{orb(10, 10, a)}, {}});
    EXPECT_EQ(ids(output), (std::vector<int>{1}));
    EXPECT_EQ(output.tracks[0].age, 3u);
}

TEST_F(DescriptorTracker, FeatureWithoutRayIsIgnored) {
    makeRig(1);
    tracker::Camera::Parameters narrow;
    narrow.focalLengthX = narrow.focalLengthY = 200.0;
    narrow.principalPointX = 159.5;
    narrow.principalPointY = 119.5;
    narrow.model = 1;
    narrow.distortionCoefficients = {0.0, 0.0, 0.0, 0.0};
    narrow.fieldOfView = 60.0f;
    // The replacement camera is installed before the tracker is created. The corner feature lies
    // about 192 pixels from the principal point, nearly a whole focal length of 200, and so
    // outside the 60-degree field of view; the other feature is less than one pixel off the
    // centre.
    frameSet->frames[0]->camera = tracker::Camera::create(narrow, DESCRIPTOR_TRACKER_WIDTH, DESCRIPTOR_TRACKER_HEIGHT);
    auto tracker = create();
    const auto corner = randomDescriptor<32>(rng);
    const auto centre = randomDescriptor<32>(rng);

    for (int frame = 0; frame < 2; ++frame) {
        step(*tracker, frame, {{orb(5, 5, corner), orb(160, 120, centre)}});
        ASSERT_EQ(ids(output), (std::vector<int>{1}));
        // The centre feature is second in the input but is expected at index 0. The index
        // therefore counts the features left after those without a ray are dropped and cannot be
        // used directly on the input list. Pixel x = 160 confirms which feature it is.
        EXPECT_EQ(output.tracks[0].featureIndex, 0);
        EXPECT_FLOAT_EQ(output.tracks[0].pixel.x, 160.0f);
    }
}

TEST_F(DescriptorTracker, HammingBound) {
    struct Case {
        int kind;
        int differingBits;
        bool matched;
    };
    // Default bound 0.2: 51/256 and 102/512 are below it, 52/256 and 103/512 above.
    const Case cases[] = {{1, 51, true}, {1, 52, false}, {2, 102, true}, {2, 103, false}};
    makeRig(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " bits " << c.differingBits);
        auto tracker = create(c.kind);
        // This compiles although a local variable is also called tracker: a name in front of :: is
        // looked up among namespaces, types and templates, so the variable does not hide the
        // namespace.
        tracker::Frame &frame = *frameSet->frames[0];
        if (c.kind == 1) {
            const auto descriptor = randomDescriptor<32>(rng);
            frame.orbFeatures = {orb(100, 100, descriptor)};
            tracker->process(frames, predictor, 0, output, nullptr);
            frame.orbFeatures = {orb(100, 100, flipped(descriptor, c.differingBits))};
        } else {
            FreakFeature feature;
            feature.x = feature.y = 100.0f;
            feature.descriptor = randomDescriptor<64>(rng);
            frame.freakFeatures = {feature};
            tracker->process(frames, predictor, 0, output, nullptr);
            // The position stays the same, so the bit difference alone decides. The flip starts
            // from the descriptor processed one call earlier, which makes the distance exactly
            // differingBits.
            feature.descriptor = flipped(feature.descriptor, c.differingBits);
            frame.freakFeatures = {feature};
        }
        tracker->process(frames, predictor, 1, output, nullptr);
        ASSERT_EQ(output.tracks.size(), 1u);
        // One track is reported either way. On a match it is track 1 continued; otherwise track 1
        // goes unreported and the feature starts track 2.
        EXPECT_EQ(output.tracks[0].id, c.matched ? 1 : 2);
        EXPECT_EQ(output.descriptors.descriptorLength(), c.kind == 1 ? 32u : 64u);
        // The cases share one frame, and the feature lists would otherwise carry over from one
        // descriptor kind to the next.
        frame.orbFeatures.clear();
        frame.freakFeatures.clear();
    }
}

TEST_F(DescriptorTracker, PredictionOutsideImageIsSkipped) {
    // x = width lies outside the image, x = 0 inside.
    struct Case {
        float predictedX;
        int expectedId;
    };
    // The feature itself sits at x = 0 in both frame sets and just the prediction varies. The case
    // of -0.5 is the telling one: it is half a pixel from the feature, so distance cannot explain
    // the missing match. The valid range is 0 up to but not including 320.
    const Case cases[] = {{0.0f, 1}, {float(DESCRIPTOR_TRACKER_WIDTH), 2}, {-0.5f, 2}};
    makeRig(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.predictedX);
        // The lambda refers to an element of cases, so the predictor must not be called once this
        // test body has ended. It sends all points to the same place, whatever their real
        // position.
        predictor = [&c](const std::vector<Feature::Point> &points, const std::vector<int> &,
                         const tracker::Frame *, const tracker::Frame *, int, int,
                         std::vector<Feature::Point> &predicted) {
            predicted.assign(points.size(), Feature::Point{c.predictedX, 50.0f});
        };
        auto tracker = create();
        const auto descriptor = randomDescriptor<32>(rng);
        step(*tracker, 0, {{orb(0, 50, descriptor)}});
        step(*tracker, 1, {{orb(0, 50, descriptor)}});
        ASSERT_EQ(output.tracks.size(), 1u);
        EXPECT_EQ(output.tracks[0].id, c.expectedId);
    }
}

TEST_F(DescriptorTracker, CostDecidesBetweenCandidates) {
    makeRig(1);
    const auto descriptor = randomDescriptor<32>(rng);
    {
        // Equal costs: the candidate the grid returns first wins.
        auto tracker = create();
        // Both candidates of the next step are identical in place and bits, so neither cost can
        // separate them. The one that loses starts track 2, which is why two ids are expected.
        step(*tracker, 0, {{orb(100, 100, descriptor)}});
        step(*tracker, 1, {{orb(100, 100, descriptor), orb(100, 100, descriptor)}});
        ASSERT_EQ(ids(output), (std::vector<int>{1, 2}));
        EXPECT_EQ(output.tracks[0].featureIndex, 0);
    }
    {
        // The nearer candidate wins even with a few more differing bits.
        auto tracker = create();
        step(*tracker, 0, {{orb(100, 100, descriptor)}});
        // The first candidate is 8 pixels away with no differing bit, the second 1 pixel away with
        // 3 of 256 bits different, about 0.012. The second must win, so 7 pixels of extra distance
        // have to weigh more than those bits.
        step(*tracker, 1, {{orb(108, 100, descriptor), orb(101, 100, flipped(descriptor, 3))}});
        ASSERT_EQ(ids(output), (std::vector<int>{1, 2}));
        EXPECT_EQ(output.tracks[0].featureIndex, 1);
    }
    {
        // FREAK: a scale ratio of 2 costs 0.1, more than 10 differing bits.
        auto tracker = create(2);
        FreakFeature feature;
        feature.x = feature.y = 100.0f;
        feature.scale = 2.0f;
        feature.descriptor = randomDescriptor<64>(rng);
        FreakFeature doubled = feature;
        doubled.scale = 4.0f;
        FreakFeature similar = feature;
        similar.descriptor = flipped(feature.descriptor, 10);
        frameSet->frames[0]->freakFeatures = {feature};
        tracker->process(frames, predictor, 0, output, nullptr);
        // The doubled feature has identical bits and comes first, so it would win a tie. The
        // similar one differs in 10 of 512 bits, about 0.02, which is less than the 0.1 for the
        // scale ratio, so index 1 is expected.
        frameSet->frames[0]->freakFeatures = {doubled, similar};
        tracker->process(frames, predictor, 1, output, nullptr);
        ASSERT_EQ(ids(output), (std::vector<int>{1, 2}));
        EXPECT_EQ(output.tracks[0].featureIndex, 1);
        // The observation keeps the feature's scale.
        EXPECT_FLOAT_EQ(output.descriptors.getEntry(0)[0]->key.size, 2.0f);
    }
}

TEST_F(DescriptorTracker, ForgetsTracksAfterCameraTrailLength) {
    parameters.odometry.cameraTrailLength = 20;
    makeRig(1);
    auto tracker = create();
    const auto kept = randomDescriptor<32>(rng);
    const auto lost = randomDescriptor<32>(rng);
    step(*tracker, 0, {{orb(50, 50, kept), orb(200, 150, lost)}});
    EXPECT_EQ(tracker->trackCount(), 2u);
    // The second feature was last matched in frame 0. At frame 20 the gap equals the limit of 20
    // and the track stays; at frame 21 the gap is 21 and it goes. trackCount() includes remembered
    // tracks that the output no longer lists.
    for (int frame = 1; frame <= 20; ++frame) step(*tracker, frame, {{orb(50, 50, kept)}});
    // Last matched 20 frame sets ago: still remembered.
    EXPECT_EQ(tracker->trackCount(), 2u);
    step(*tracker, 21, {{orb(50, 50, kept)}});
    // 21 frame sets ago: forgotten; the matched track lives on.
    EXPECT_EQ(tracker->trackCount(), 1u);
    ASSERT_EQ(ids(output), (std::vector<int>{1}));
    EXPECT_EQ(output.tracks[0].age, 22u);

    // Frame numbers may jump; a track is judged by its own last frame number.
    step(*tracker, 41, {{}});
    EXPECT_EQ(tracker->trackCount(), 1u);
    step(*tracker, 42, {{}});
    EXPECT_EQ(tracker->trackCount(), 0u);
}

TEST_F(DescriptorTracker, StereoMatchesFollowTheEpipolarCurve) {
    parameters.tracker.maxEpipolarErrorPixels = 5.0f;
    // Camera 0 alone starts tracks here and camera 1 serves for stereo matches. That is why two
    // ids are expected below although the two cameras carry four features.
    parameters.tracker.descriptorCameraCount = 1;
    parameters.tracker.descriptorDetectionCellFraction = 0.5f;
    parameters.tracker.epipolarDebugMode =
        int(odometry::ParametersTracker::EpipolarDebugMode::FAILED);
    parameters.tracker.opticalFlowDebugMode =
        int(odometry::ParametersTracker::OpticalFlowDebugMode::SECONDARY);
    // The rectangle spans the full 320 x 240 image, so the overlap leaves no part of it out.
    overlaps = {{1, 0, 0.0f, 0.0f, float(DESCRIPTOR_TRACKER_WIDTH), float(DESCRIPTOR_TRACKER_HEIGHT)}};
    makeRig(2);
    auto tracker = create();
    const auto onCurve = randomDescriptor<32>(rng);
    const auto offCurve = randomDescriptor<32>(rng);
    // Ten of 256 bits are about 0.04, well below the bound of 0.2, so the pair still matches. The
    // difference is there so that the check of the two views can tell which camera each descriptor
    // came from.
    const auto onCurveSecond = flipped(onCurve, 10);
    odometry::FrameVisualization debug;

    // A point 2 m ahead of camera 0 is 10 pixels further left in camera 1.
    step(*tracker, 0,
         {{orb(159.5f, 119.5f, onCurve), orb(60, 60, offCurve)},
          {orb(60, 90, offCurve), orb(149.5f, 119.5f, onCurveSecond)}},
         &debug);
    ASSERT_EQ(ids(output), (std::vector<int>{1, 2}));
    const Feature &stereo = output.tracks[0];
    EXPECT_EQ(stereo.stereoCameraIndex, 1);
    EXPECT_EQ(stereo.stereoStatus, Feature::STATUS_TRACKED);
    EXPECT_EQ(stereo.stereoFeatureIndex, 1);
    EXPECT_FLOAT_EQ(stereo.stereoPixel.x, 149.5f);
    EXPECT_EQ(output.tracks[1].stereoStatus, Feature::STATUS_NONE);
    EXPECT_EQ(output.tracks[1].stereoCameraIndex, -1);

    // Each view carries its own camera's descriptor.
    const auto views = output.descriptors.getEntry(0);
    ASSERT_TRUE(views[0] && views[1]);
    EXPECT_TRUE(std::equal(onCurve.begin(), onCurve.end(), views[0]->descriptor));
    EXPECT_TRUE(std::equal(onCurveSecond.begin(), onCurveSecond.end(), views[1]->descriptor));
    EXPECT_FALSE(output.descriptors.getEntry(1)[1]);

    // The rejected pair is recorded with its pixel in camera 0 as source, its pixel in camera 1 as
    // target, and a curve. The accepted pair must not appear, so the size is 1.
    ASSERT_EQ(debug.rejectedStereoMatches.sourcePixels.size(), 1u);
    EXPECT_FLOAT_EQ(debug.rejectedStereoMatches.sourcePixels[0].y, 60.0f);
    EXPECT_FLOAT_EQ(debug.rejectedStereoMatches.targetPixels[0].y, 90.0f);
    EXPECT_FALSE(debug.rejectedStereoMatches.curves[0].empty());
    // Stereo predictions are recorded for the second camera, by track id.
    ASSERT_EQ(debug.predictions.size(), 2u);
    EXPECT_TRUE(debug.predictions[0].empty());
    // Both tracks have a prediction in camera 1, including track 2, whose match is then refused.
    // The value is looked up by track id and not by position in the list.
    ASSERT_EQ(debug.predictions[1].size(), 2u);
    EXPECT_FLOAT_EQ(debug.predictions[1].at(2).x, 60.0f);

    // The next frame set continues the stereo track in both cameras.
    step(*tracker, 1,
         {{orb(159.5f, 119.5f, onCurve)}, {orb(149.5f, 119.5f, onCurveSecond)}});
    ASSERT_EQ(ids(output), (std::vector<int>{1}));
    EXPECT_EQ(output.tracks[0].stereoStatus, Feature::STATUS_TRACKED);
    EXPECT_EQ(output.tracks[0].age, 2u);
    EXPECT_EQ(output.tracks[0].stereoFeatureIndex, 0);
}

TEST_F(DescriptorTracker, RansacOutlierIsDroppedForGood) {
    parameters.tracker.monoOutlierRejection = true;
    parameters.tracker.descriptorDetectionCellFraction = 0.5f;
    makeRig(1);
    auto tracker = create();
    std::vector<OrbDescriptorFeature> features;
    for (int k = 0; k < 20; ++k) {
        // Twenty features along a slanted line from (20, 30) to (286, 201). They keep still and so
        // agree on one motion, which leaves the feature added next as the single outlier.
        features.push_back(orb(20.0f + 14.0f * k, 30.0f + 9.0f * k, randomDescriptor<32>(rng)));
    }
    features.push_back(orb(150, 60, randomDescriptor<32>(rng)));
    step(*tracker, 0, {features});
    ASSERT_EQ(output.tracks.size(), 21u);

    // The scene stands still but feature 21 jumps 15 pixels.
    features.back().x += 15.0f;
    step(*tracker, 1, {features});
    ASSERT_EQ(output.tracks.size(), 20u);
    EXPECT_EQ(findTrack(output, 21), nullptr);
    // The outlier is missing from the output but still counted in the tracker's memory. The total
    // stays at 21, so its feature has not started a new track in this frame set either.
    EXPECT_EQ(tracker->trackCount(), 21u);

    // Its feature is not matched again: it starts a new track.
    step(*tracker, 2, {features});
    ASSERT_EQ(output.tracks.size(), 21u);
    EXPECT_EQ(findTrack(output, 21), nullptr);
    ASSERT_NE(findTrack(output, 22), nullptr);
    EXPECT_EQ(findTrack(output, 22)->age, 1u);
}

TEST_F(DescriptorTracker, MaskedTrackIsDropped) {
    // The rectangle covers the left half of the image, up to x = 160. The feature at x = 40 is
    // inside and the one at x = 200 is outside.
    parameters.tracker.trackerMaskRectangles = {0.0, 0.0, 0.5, 1.0};
    makeRig(1);
    auto tracker = create();
    const std::vector<OrbDescriptorFeature> features{orb(40, 40, randomDescriptor<32>(rng)),
                                                     orb(200, 40, randomDescriptor<32>(rng))};
    step(*tracker, 0, {features});
    EXPECT_EQ(ids(output), (std::vector<int>{1, 2}));
    // Continued tracks inside the mask end.
    step(*tracker, 1, {features});
    EXPECT_EQ(ids(output), (std::vector<int>{2}));
    step(*tracker, 2, {features});
    EXPECT_EQ(ids(output), (std::vector<int>{2, 3}));
}

// Two cameras; camera 0 sees `singleView + twoView` features, camera 1 the
// last `twoView` of them, so they become two-view tracks.
struct CullingCase {
    // The tracker's culling flag: true for culling by grid cells, false for the simple variant.
    // Both must arrive at the same counts.
    bool grid;
    int singleView;
    int twoView;
    // Upper limit for the number of reported tracks. A negative value means no limit, and 0
    // removes all tracks.
    int target;
    int overlapMode;
    int expectedSingleView;
    int expectedTwoView;
};

TEST_F(DescriptorTracker, CullingCounts) {
    const int automatic = int(OverlapMode::OVERLAP_AUTOMATIC);
    const int none = int(OverlapMode::OVERLAP_NONE);
    // In automatic mode single-view tracks are held to a quarter of the target. For 150 + 300
    // tracks and a target of 400 that share is 100, so 50 single-view tracks go and 100 + 300
    // remain. With 50 + 380 the single-view tracks are below their share, so the excess of 30
    // comes from the two-view ones, leaving 350. With mode none the share does not apply, and all
    // 50 surplus tracks are two-view ones.
    const CullingCase cases[] = {
        {true, 150, 300, 400, automatic, 100, 300},
        {true, 50, 380, 400, automatic, 50, 350},
        {true, 150, 300, 400, none, 150, 250},
        {true, 150, 300, -1, automatic, 150, 300},
        {false, 150, 300, 400, automatic, 100, 300},
        {false, 50, 380, 400, automatic, 50, 350},
        {false, 150, 300, 400, none, 150, 250},
        {false, 150, 300, -1, automatic, 150, 300},
        {true, 150, 300, 0, automatic, 0, 0},
        {false, 150, 300, 0, automatic, 0, 0},
    };
    parameters.tracker.descriptorCameraCount = 1;
    overlaps = {{1, 0, 0.0f, 0.0f, float(DESCRIPTOR_TRACKER_WIDTH), float(DESCRIPTOR_TRACKER_HEIGHT)}};
    makeRig(2);
    for (const CullingCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "grid " << c.grid << " single " << c.singleView
                                        << " two " << c.twoView << " target " << c.target
                                        << " mode " << c.overlapMode);
        // Both limits get the same value, so the expected counts hold whichever of the two the
        // tracker applies to this frame set.
        parameters.tracker.maxDescriptorTracks = c.target;
        parameters.tracker.maxKeyFrameDescriptorTracks = c.target;
        parameters.tracker.cameraOverlapMode = c.overlapMode;
        auto tracker = create(1, c.grid);
        std::vector<OrbDescriptorFeature> first;
        std::vector<OrbDescriptorFeature> second;
        const int total = c.singleView + c.twoView;
        for (int k = 0; k < total; ++k) {
            // Places the features in rows of 30, with 10.5 pixels between columns and 15 between
            // rows; k / 30 is an integer division. For 450 features the last is at (308.5, 214),
            // still inside the image.
            const auto feature = orb(4.0f + 10.5f * static_cast<float>(k % 30),
                                     4.0f + 15.0f * static_cast<float>(k / 30),
                                     randomDescriptor<32>(rng));
            first.push_back(feature);
            // The same feature, with the same pixel, goes to camera 1. That position is accepted
            // as a stereo match because the epipolar test is switched off in SetUp.
            if (k >= c.singleView) second.push_back(feature);
        }
        step(*tracker, 0, {first, second});
        int singleView = 0;
        int twoView = 0;
        for (const Feature &track : output.tracks) {
            ASSERT_EQ(track.status, Feature::STATUS_TRACKED);
            (track.stereoStatus == Feature::STATUS_TRACKED ? twoView : singleView)++;
        }
        EXPECT_EQ(singleView, c.expectedSingleView);
        EXPECT_EQ(twoView, c.expectedTwoView);
        // Culling has to remove descriptor entries together with their tracks, or entry k would no
        // longer belong to track k.
        EXPECT_EQ(output.descriptors.entryCount(), output.tracks.size());
    }
}

TEST_F(DescriptorTracker, MonoCullingLimitsOnlyTheTotal) {
    // With one camera every track is single-view: the single-view share must
    // not cap them, only the target does.
    makeRig(1);
    parameters.tracker.cameraOverlapMode = int(OverlapMode::OVERLAP_AUTOMATIC);
    for (bool grid : {true, false}) {
        SCOPED_TRACE(grid);
        parameters.tracker.maxDescriptorTracks = 400;
        parameters.tracker.maxKeyFrameDescriptorTracks = 400;
        auto tracker = create(1, grid);
        std::vector<OrbDescriptorFeature> features;
        // 450 features against a target of 400: exactly 50 must go. A quarter share for
        // single-view tracks would leave 100 instead.
        for (int k = 0; k < 450; ++k) {
            features.push_back(orb(4.0f + 10.5f * static_cast<float>(k % 30),
                                   4.0f + 15.0f * static_cast<float>(k / 30),
                                   randomDescriptor<32>(rng)));
        }
        step(*tracker, 0, {features});
        EXPECT_EQ(output.tracks.size(), 400u);
    }
}

TEST_F(DescriptorTracker, CullingTakesTheYoungestTracks) {
    // Three culling cells: A and B end up with 5 tracks (3 old, 2 new), C
    // with 2 new ones; 4 of 12 must go.
    parameters.tracker.cameraOverlapMode = int(OverlapMode::OVERLAP_NONE);
    parameters.tracker.maxDescriptorTracks = 8;
    parameters.tracker.maxKeyFrameDescriptorTracks = 8;
    makeRig(1);
    const float cellA[2] = {22.0f, 20.0f};
    const float cellB[2] = {296.0f, 220.0f};
    const float cellC[2] = {160.0f, 100.0f};
    std::vector<OrbDescriptorFeature> old;
    std::vector<OrbDescriptorFeature> fresh;
    for (const float *cell : {cellA, cellB}) {
        for (int k = 0; k < 3; ++k) {
            // The three old features of a cell lie 6 pixels apart and 5 above its centre, and the
            // new ones 5 below it. They stay close enough together to share a culling cell while
            // remaining distinct positions.
            old.push_back(orb(cell[0] - 6 + 6 * k, cell[1] - 5, randomDescriptor<32>(rng)));
        }
    }
    for (const float *cell : {cellA, cellB, cellC}) {
        for (int k = 0; k < 2; ++k) {
            fresh.push_back(orb(cell[0] - 3 + 6 * k, cell[1] + 5, randomDescriptor<32>(rng)));
        }
    }
    std::vector<OrbDescriptorFeature> all = old;
    // Old features come first and the new ones follow in the order A, B, C. Tracks 1 to 6 are
    // therefore continued, and the new ones get ids 7 and 8 in A, 9 and 10 in B, 11 and 12 in C.
    all.insert(all.end(), fresh.begin(), fresh.end());

    for (const bool grid : {true, false}) {
        SCOPED_TRACE(grid);
        auto tracker = create(1, grid);
        step(*tracker, 0, {old});
        ASSERT_EQ(ids(output), (std::vector<int>{1, 2, 3, 4, 5, 6}));
        step(*tracker, 1, {all});
        ASSERT_EQ(output.tracks.size(), 8u);
        // Four tracks must go and six are new, so all old ones survive in both variants. Simple
        // culling may pick any four of the new ones, which is why ids 11 and 12 are checked for
        // the grid variant alone.
        for (int id = 1; id <= 6; ++id) EXPECT_NE(findTrack(output, id), nullptr) << id;
        if (grid) {
            // The crowded cells A and B lose their new tracks, C keeps both.
            EXPECT_NE(findTrack(output, 11), nullptr);
            EXPECT_NE(findTrack(output, 12), nullptr);
        }
    }
}

TEST_F(DescriptorTracker, SameSeedSameTracks) {
    // Simple culling chooses among equally young tracks by the generator.
    parameters.tracker.cameraOverlapMode = int(OverlapMode::OVERLAP_NONE);
    parameters.tracker.maxKeyFrameDescriptorTracks = 10;
    makeRig(1);
    // The features are generated once, before any run, so the runs differ in nothing but the seed.
    std::vector<std::vector<OrbDescriptorFeature>> sequence(4);
    for (auto &features : sequence) {
        for (int k = 0; k < 8; ++k) {
            features.push_back(orb(static_cast<float>(rng() % DESCRIPTOR_TRACKER_WIDTH),
                                   static_cast<float>(rng() % DESCRIPTOR_TRACKER_HEIGHT), randomDescriptor<32>(rng)));
        }
    }
    const auto run = [&](int seed) {
        // The seed has to be set before create(), since each run gets its own tracker. Running the
        // same seed twice therefore starts from the same state.
        parameters.odometry.rngSeed = seed;
        auto tracker = create(1, false);
        std::vector<std::vector<int>> result;
        std::vector<OrbDescriptorFeature> features;
        for (std::size_t frame = 0; frame < sequence.size(); ++frame) {
            // The features add up over the steps: 8, 16, 24 and 32. The first frame set stays
            // below the limit of 10 and the later ones exceed it, so culling has to choose in each
            // of those.
            features.insert(features.end(), sequence[frame].begin(), sequence[frame].end());
            step(*tracker, static_cast<int>(frame), {features});
            result.push_back(ids(output));
        }
        return result;
    };
    std::set<std::vector<std::vector<int>>> distinct;
    for (int seed = 0; seed < 6; ++seed) {
        const auto result = run(seed);
        EXPECT_EQ(run(seed), result);
        for (const auto &frameIds : result) EXPECT_LE(frameIds.size(), 10u);
        distinct.insert(result);
    }
    // Six seeds must give at least two different histories. Without this, a tracker that ignored
    // the seed would also pass the equality check above.
    EXPECT_GT(distinct.size(), 1u);
}

TEST_F(DescriptorTracker, FollowsOpenCvOrbFeaturesOfAShiftedImage) {
    // Otherwise single-view tracks, all of them here, are held to a quarter of the target.
    parameters.tracker.cameraOverlapMode = int(OverlapMode::OVERLAP_NONE);
    makeRig(1);
    const cv::Mat image = test::texturedImage(DESCRIPTOR_TRACKER_WIDTH, DESCRIPTOR_TRACKER_HEIGHT, 3);
    const cv::Ptr<cv::ORB> detector = cv::ORB::create(300);
    const auto describe = [&](const cv::Mat &picture) {
        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat descriptors;
        detector->detectAndCompute(picture, cv::noArray(), keyPoints, descriptors);
        std::vector<OrbDescriptorFeature> features;
        for (int k = 0; k < descriptors.rows; ++k) {
            OrbDescriptor descriptor;
            // OpenCV stores one ORB descriptor in each row, 32 bytes long, which is the size of
            // the array. If nothing is detected, rows is 0 and the list stays empty.
            std::copy_n(descriptors.ptr<std::uint8_t>(k), descriptor.size(), descriptor.begin());
            features.push_back(orb(keyPoints[k].pt.x, keyPoints[k].pt.y, descriptor));
        }
        return features;
    };
    auto tracker = create();
    step(*tracker, 0, {describe(image)});
    const std::size_t initial = output.tracks.size();
    // Stops the test if too few tracks exist, because the shares checked at the end would say
    // little about a handful of them.
    ASSERT_GT(initial, 100u);
    std::map<int, Feature::Point> before;
    for (const Feature &track : output.tracks) before[track.id] = track.pixel;

    step(*tracker, 1, {describe(test::shiftedImage(image, 3.0, -2.0))});
    // The detector picks a somewhat different set of key points in the
    // shifted image, and coarse pyramid levels place them less precisely.
    std::size_t continued = 0;
    std::size_t displacedRight = 0;
    for (const Feature &track : output.tracks) {
        const auto previous = before.find(track.id);
        // Tracks started in the second frame set have no earlier position and are left out of both
        // counts.
        if (previous == before.end()) continue;
        ++continued;
        const float dx = track.pixel.x - previous->second.x;
        const float dy = track.pixel.y - previous->second.y;
        // Accepts dx between 1.5 and 4.5 and dy between -3.5 and -0.5. A track that stayed in
        // place has dx = dy = 0 and fails both conditions, so an unshifted match does not count.
        if (std::abs(dx - 3.0f) < 1.5f && std::abs(dy + 2.0f) < 1.5f) ++displacedRight;
    }
    EXPECT_GT(continued, initial / 2);
    // The product is formed before the integer division: for 95 continued tracks the bound is 855
    // / 10 = 85, so at least 86 must have moved with the image.
    EXPECT_GT(displacedRight, continued * 9 / 10);
}

TEST_F(DescriptorTracker, Errors) {
    makeRig(1);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { create(0); }),
              "Tervalo error: Unknown FrameDescriptorKind.");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { create(3); }),
              "Tervalo error: Unknown FrameDescriptorKind.");

    auto tracker = create();
    // Leaves an empty std::function, which throws std::bad_function_call when called. In the
    // second step a track from the first one needs a prediction, so the exception shows exactly
    // when the predictor is first used.
    predictor = nullptr;
    // Nothing asks for predictions in the first frame set of one camera.
    step(*tracker, 0, {{orb(10, 10, randomDescriptor<32>(rng))}});
    EXPECT_THROW(step(*tracker, 1, {{orb(10, 10, randomDescriptor<32>(rng))}}),
                 std::bad_function_call);

    // More tracked cameras than frames means all of them.
    parameters.tracker.descriptorCameraCount = 5;
    // The predictor is a fixture member and would still be empty here. A new tracker is created as
    // well, because the camera count has changed and the earlier one was interrupted by the
    // exception.
    predictor = identityPrediction;
    auto clamped = create();
    step(*clamped, 0, {{orb(10, 10, randomDescriptor<32>(rng))}});
    EXPECT_EQ(output.tracks.size(), 1u);
}

} // namespace
