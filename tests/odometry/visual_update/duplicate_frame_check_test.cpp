/*
 * Checks DuplicateFrameCheck, which compares the images of each frame set with earlier ones and
 * returns whether the set should go on to the tracker. A set in which no camera changed is held
 * back until a time limit passes. When only one camera is frozen the set passes, but that camera's
 * observations leave the track store, or its image leaves the set if missing camera frames are
 * allowed. The check carries state from call to call and its first calls only record, so the tests
 * that expect a comparison warm it up first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "odometry/visual_update/duplicate_frame_check.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/tracker_control.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/image_pyramid.hpp"

namespace {

using Image = std::vector<unsigned char>;

constexpr int WIDTH = 128;
constexpr int HEIGHT = 96;

// Counts the resets, which happen when a frozen camera's observations are removed; the other calls
// do nothing.
class CountingTrackerControl : public odometry::TrackerControl {
public:
    void apply(const odometry::OpticalFlowPredictorCallbacks &, std::shared_ptr<tracker::FrameSet>,
               const Input &, Output &) override {}
    void removeTrack(int) override {}
    void resetStationarityReference() override { ++resets; }
    void setDebugPublisher(odometry::DebugPublisher *) override {}
    int resets = 0;
};

// The seed fixes the image, so equal seeds give equal pixels. Two different seeds differ by about
// 85 grey levels per pixel on average, far above the default threshold of 0.1.
Image textured(unsigned seed) {
    std::mt19937 rng(seed);
    Image image(WIDTH * HEIGHT);
    for (auto &pixel : image) pixel = static_cast<unsigned char>(rng() & 0xff);
    return image;
}

Image flat(unsigned char value) { return Image(WIDTH * HEIGHT, value); }

class DuplicateFrameCheck : public ::testing::Test {
protected:
    // Some tests change these settings after creating the check and expect the next call to follow
    // them, so the object must outlive the check.
    odometry::Parameters parameters;
    CountingTrackerControl trackerControl;
    // The frame sets refer to these pixels; they live as long as the test.
    std::vector<std::unique_ptr<Image>> pixels;

    // A frame set of one grey image per camera, configured as a stereo rig.
    std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<Image> &images, double time) {
        std::vector<tervalo::InputFrameSetEntry> entries;
        for (const Image &image : images) {
            // Each image gets its own heap copy. When the outer vector grows it moves only the
            // pointers, so the pixel addresses given to earlier frame sets stay valid.
            pixels.push_back(std::make_unique<Image>(image));
            tervalo::InputFrameSetEntry entry;
            entry.data = pixels.back()->data();
            entry.width = WIDTH;
            entry.height = HEIGHT;
            entry.colorFormat = tervalo::ColorFormat::GRAY;
            entries.push_back(entry);
        }
        auto set = std::make_shared<tracker::FrameSet>();
        set->setFromInput({entries.data(), entries.size(), time, 0}, nullptr, -1);
        std::vector<std::size_t> frameToCamera;
        std::vector<Eigen::Matrix4d> imuToCameras;
        for (std::size_t i = 0; i < images.size(); ++i) {
            // Image i belongs to camera i, which lets the tests use the position in the image list
            // as the camera index in observations.
            frameToCamera.push_back(i);
            imuToCameras.push_back(Eigen::Matrix4d::Identity());
        }
        set->configure(nullptr, frameToCamera, imuToCameras, {}, parameters);
        return set;
    }

    // Runs the calls that only record and size, so that the next call compares.
    void warmUp(odometry::DuplicateFrameCheck &check, odometry::EKFStateIndex &store,
                const std::vector<Image> &images, double time) {
        // Identical images pass three times here because nothing is compared yet. Each call builds
        // a new set with its own pixel copies, so later matches rest on content and not on shared
        // memory.
        EXPECT_TRUE(check.check(frameSet(images, time - 0.02), store, trackerControl));
        EXPECT_TRUE(check.check(frameSet(images, time - 0.01), store, trackerControl));
        EXPECT_TRUE(check.check(frameSet(images, time), store, trackerControl));
    }
};

TEST_F(DuplicateFrameCheck, IdenticalConsecutiveFrameSets) {
    odometry::EKFStateIndex store(parameters);
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const std::vector<Image> a{textured(1), textured(2)}, b{textured(3), textured(4)};
    warmUp(*check, store, a, 0.0);
    EXPECT_FALSE(check->check(frameSet(a, 0.1), store, trackerControl));
    EXPECT_TRUE(check->check(frameSet(b, 0.2), store, trackerControl));
    // The limit runs from the last change at 0.2 s, not from the previous call: 0.3 and 0.45 are
    // 0.1 s and 0.25 s later, both within 0.3 s.
    EXPECT_FALSE(check->check(frameSet(b, 0.3), store, trackerControl));
    EXPECT_FALSE(check->check(frameSet(b, 0.45), store, trackerControl));
    // More than 0.3 s since the last change: let through, and counted as a change.
    EXPECT_TRUE(check->check(frameSet(b, 0.55), store, trackerControl));
    EXPECT_FALSE(check->check(frameSet(b, 0.6), store, trackerControl));
    // Both cameras froze and changed together, so neither was singled out as stale.
    EXPECT_EQ(trackerControl.resets, 0);
}

TEST_F(DuplicateFrameCheck, FrozenRigWithoutTimeLimit) {
    // Zero switches the time limit off; otherwise the set at 100 s would be let through.
    parameters.tracker.duplicateFrameMaxGapSeconds = 0.0;
    odometry::EKFStateIndex store(parameters);
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const std::vector<Image> a{textured(1)};
    warmUp(*check, store, a, 0.0);
    for (const double t : {0.1, 1.0, 100.0}) {
        EXPECT_FALSE(check->check(frameSet(a, t), store, trackerControl)) << t;
    }
}

TEST_F(DuplicateFrameCheck, NoiseBelowTheThresholdIsNoChange) {
    odometry::EKFStateIndex store(parameters);
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const Image base = textured(7);
    warmUp(*check, store, {base}, 0.0);
    // A mean absolute difference of 0.05 is below the default 0.1.
    Image noisy = base;
    // Flipping the lowest bit changes a pixel by exactly 1. Every 20th of 12288 pixels makes 615
    // changes, and 615 / 12288 is about 0.05.
    for (std::size_t i = 0; i < noisy.size(); i += 20) noisy[i] ^= 1;
    EXPECT_FALSE(check->check(frameSet({noisy}, 0.1), store, trackerControl));
    parameters.tracker.duplicateFrameMaxDifference = 0.0;
    EXPECT_TRUE(check->check(frameSet({noisy}, 0.15), store, trackerControl));
}

TEST_F(DuplicateFrameCheck, BlankImagesCountAsUnchanged) {
    parameters.tracker.duplicateFrameBlankCheck = true;
    odometry::EKFStateIndex store(parameters);
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    warmUp(*check, store, {flat(100)}, 0.0);
    // The grey level moves by 50, far over the difference threshold, so only the blank check can
    // hold this set back.
    EXPECT_FALSE(check->check(frameSet({flat(150)}, 0.1), store, trackerControl));
    EXPECT_TRUE(check->check(frameSet({textured(9)}, 0.2), store, trackerControl));
    parameters.tracker.duplicateFrameBlankCheck = false;
    // Only 0.05 s after the last change, so it is the disabled blank check and not the time limit
    // that lets this set through.
    EXPECT_TRUE(check->check(frameSet({flat(150)}, 0.25), store, trackerControl));
}

TEST_F(DuplicateFrameCheck, FrozenRightCamera) {
    odometry::EKFStateIndex store(parameters);
    // Writes straight into the newest frame's entry, as if the tracks had already been collected;
    // a second index of -1 means no second camera and so no stereo depth.
    auto observe = [&](int trackId, int first, int second) {
        odometry::FrameObservation o;
        o.cameraIndices = {first, second};
        o.hasStereoDepth = second >= 0;
        store.frameEntries()[0].observations[trackId] = o;
    };
    observe(1, 0, 1);   // stereo
    observe(2, 1, -1);  // right camera only
    observe(3, 0, -1);  // left camera only
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const Image right = textured(50);
    warmUp(*check, store, {textured(10), right}, 0.0);
    // The right image already repeated during the warm-up, yet no observation may be removed
    // before comparing starts.
    EXPECT_EQ(store.frameEntries()[0].observations.size(), 3u);

    EXPECT_TRUE(check->check(frameSet({textured(11), right}, 0.1), store, trackerControl));
    const odometry::ObservationMap &kept = store.frameEntries()[0].observations;
    // Track 2 had only the frozen camera and disappears, track 1 shrinks to a left-camera
    // observation without depth, and track 3 is unaffected.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_FALSE(kept.contains(2));
    EXPECT_EQ(kept.at(1).cameraIndices, (std::array<int, 2>{0, -1}));
    EXPECT_FALSE(kept.at(1).hasStereoDepth);
    EXPECT_EQ(trackerControl.resets, 1);
}

TEST_F(DuplicateFrameCheck, StaleCameraTimeout) {
    parameters.tracker.duplicateFrameCameraGapSeconds = 0.25;
    odometry::EKFStateIndex store(parameters);
    store.frameEntries()[0].observations[2].cameraIndices = {1, -1};
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const Image right = textured(50);
    warmUp(*check, store, {textured(10), right}, 0.0);
    // The right image was last new during the warm-up, between -0.02 s and 0.0 s. At 0.2 s it is
    // at most 0.22 s old, under the 0.25 s timeout; at 0.3 s it is over it.
    EXPECT_TRUE(check->check(frameSet({textured(11), right}, 0.2), store, trackerControl));
    EXPECT_TRUE(store.frameEntries()[0].observations.contains(2));
    EXPECT_TRUE(check->check(frameSet({textured(12), right}, 0.3), store, trackerControl));
    EXPECT_FALSE(store.frameEntries()[0].observations.contains(2));

    // A negative timeout never removes anything.
    parameters.tracker.duplicateFrameCameraGapSeconds = -1.0;
    // The observation was removed at 0.3 s, so it is put back to show that even 5 s without a
    // change leaves it alone.
    store.frameEntries()[0].observations[2].cameraIndices = {1, -1};
    EXPECT_TRUE(check->check(frameSet({textured(13), right}, 5.0), store, trackerControl));
    EXPECT_TRUE(store.frameEntries()[0].observations.contains(2));
}

TEST_F(DuplicateFrameCheck, StaleFramesAreClearedWhenCamerasMayBeMissing) {
    parameters.tracker.allowMissingCameraFrames = true;
    odometry::EKFStateIndex store(parameters);
    store.frameEntries()[0].observations[2].cameraIndices = {1, -1};
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const Image right = textured(50);
    warmUp(*check, store, {textured(10), right}, 0.0);
    // The set is kept in a variable because the check edits it in place, and the frames are
    // inspected afterwards.
    const auto set = frameSet({textured(11), right}, 0.1);
    EXPECT_TRUE(check->check(set, store, trackerControl));
    // The tracker sees no image for the frozen camera; the track store is untouched.
    EXPECT_FALSE(set->frames[1]->bitmap);
    EXPECT_TRUE(set->frames[0]->bitmap);
    EXPECT_TRUE(store.frameEntries()[0].observations.contains(2));
    EXPECT_EQ(trackerControl.resets, 0);
}

TEST_F(DuplicateFrameCheck, CameraListModeAlwaysPasses) {
    parameters.tracker.orbFrameDescriptors = true;
    odometry::EKFStateIndex store(parameters);
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    const std::vector<Image> a{textured(1)};
    // In the normal mode the fourth to sixth sets would be rejected as repeats. All six lie within
    // 0.05 s, so the time limit cannot explain their passing.
    for (int k = 0; k < 6; ++k) {
        EXPECT_TRUE(check->check(frameSet(a, 0.01 * k), store, trackerControl)) << k;
    }
}

TEST_F(DuplicateFrameCheck, PyramidsAreLeftForTheTracker) {
    odometry::EKFStateIndex store(parameters);
    const auto check = odometry::DuplicateFrameCheck::create(parameters);
    warmUp(*check, store, {textured(1)}, 0.0);
    const auto set = frameSet({textured(2)}, 0.1);
    EXPECT_TRUE(check->check(set, store, trackerControl));
    // Stops the test here if there is no pyramid, since the next check dereferences it.
    ASSERT_TRUE(set->frames[0]->pyramid);
    // Four image levels with their derivative images.
    EXPECT_EQ(set->frames[0]->pyramid->levels().size(), 8u);
}

} // namespace
