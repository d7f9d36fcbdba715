/*
 * Checks how a frame set is filled from caller input, linked to camera records and asked for its
 * frame roles and camera overlaps. A fixture owns the pixel buffers, entries, calibration and
 * parameters, and each test gets a fresh one. A typical test adds entries, calls setFromInput (or
 * sizedFrames when no pixels are needed), then configure, and only then reads sizes, extrinsics or
 * frame lists. That order matters, because a frame that configure has not linked throws when its
 * width is read. Frames point into the fixture's buffers without copying, so those buffers must
 * outlive the sets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tests/support/exception_text.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Frame;
using Set = tracker::FrameSet;
using tracker::FrameSetConfig;
using Mode = odometry::ParametersTracker::CameraOverlapMode;
using Frames = std::vector<const Frame *>;

// Both sizes are even, so the depth pair test can halve them exactly to 4x3.
constexpr int FRAME_SET_WIDTH = 8;
constexpr int FRAME_SET_HEIGHT = 6;

// Builds a rigid transform with identity rotation; the offset goes into the first three rows of
// the last column.
Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
    return m;
}

// Caller-side input: small grey and depth images, plus the calibration that
// the public interface would hand to configure.
class FrameSetFromInput : public ::testing::Test {
protected:
    // Entries hold raw pointers into these two buffers, so neither may be resized after addGray or
    // addDepth has run. Each holds 8 * 6 = 48 values, enough for one image of the default size.
    std::vector<unsigned char> gray = std::vector<unsigned char>(FRAME_SET_WIDTH * FRAME_SET_HEIGHT, 7);
    std::vector<std::uint16_t> depth = std::vector<std::uint16_t>(FRAME_SET_WIDTH * FRAME_SET_HEIGHT, 1000);
    std::vector<tervalo::InputFrameSetEntry> entries;
    odometry::Parameters parameters;
    // Maps a frame's position to its camera. It has four entries, so a fifth frame has no camera
    // of its own, which ConfigurationErrors relies on.
    std::vector<std::size_t> frameToCamera{0, 1, 2, 3};
    std::vector<Eigen::Matrix4d> imuToCameras{translation(0, 0, 0), translation(0.1, 0, 0),
                                              translation(0.2, 0, 0), translation(0.3, 0, 0)};
    // Covers camera 0 only; the roles test expects the other camera to get a zero, disabled
    // shutter.
    std::vector<Frame::RollingShutter> rollingShutters{{0.01, true}};
    Set pair;

    // Each call appends an entry over the same grey buffer, so two grey frames share their pixels.
    // A size above 8x6 would describe more data than the buffer holds.
    void addGray(int width = FRAME_SET_WIDTH, int height = FRAME_SET_HEIGHT) {
        tervalo::InputFrameSetEntry entry;
        entry.data = gray.data();
        entry.width = width;
        entry.height = height;
        entry.colorFormat = tervalo::ColorFormat::GRAY;
        entries.push_back(entry);
    }

    void addDepth(int width = FRAME_SET_WIDTH, int height = FRAME_SET_HEIGHT) {
        tervalo::InputFrameSetEntry entry;
        entry.data = reinterpret_cast<const unsigned char *>(depth.data());
        entry.width = width;
        entry.height = height;
        entry.colorFormat = tervalo::ColorFormat::GRAY16;
        entry.hasDepth = true;
        // A raw value of 1000 at this scale stands for a depth of about 1.
        entry.depthScale = 0.001f;
        entries.push_back(entry);
    }

    // The result borrows the entries array. Adding an entry can reallocate it, so call this again
    // after each change instead of keeping the returned value.
    tervalo::InputFrameSet input(double time = 1.5, int frameNumber = 4) const {
        return {entries.data(), entries.size(), time, frameNumber};
    }

    // Passes the fixture's calibration and parameters as they are at the time of the call, so a
    // test must change them beforehand. Passing a current configuration lets an unchanged layout
    // return that same object; with null there is none to reuse.
    std::shared_ptr<const FrameSetConfig>
    configure(Set &set, const std::shared_ptr<const FrameSetConfig> &current = nullptr) {
        return set.configure(current, frameToCamera, imuToCameras, rollingShutters, parameters);
    }

    // Two 640x480 pinhole cameras with f = 320, camera B at imuToB.
    tracker::OverlapRect overlapOf(const Eigen::Matrix4d &imuToB, float distance, bool &found) {
        tracker::Camera::Parameters p;
        // With f = 320 and a half width of 320, the left and right image edges lie 45 degrees from
        // the axis, which the expected values below build on.
        p.focalLengthX = p.focalLengthY = 320.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(p, 640, 480);
        sizedFrames(pair, 2);
        pair.frames[0]->camera = camera;
        pair.frames[1]->camera = camera;
        // Set before configure, which keeps extrinsics given on the frame in preference to
        // imuToCameras. Frame 0 gets none here and takes camera 0's identity transform.
        pair.frames[1]->setExtrinsics(imuToB);
        configure(pair);
        tracker::OverlapRect rect;
        // A negative distance probes at infinity, where only the rotation between the cameras
        // counts. The rectangle is in B's pixels and tells where A's view lands.
        found = tracker::computeCameraOverlap(0, 1, *pair.frames[0], *pair.frames[1], rect,
                                              distance);
        return rect;
    }

    // A frame set of frames with a given size and no image.
    void sizedFrames(Set &set, std::size_t n, int width = 640, int height = 480) {
        set.resize(n);
        set.reset(0.0, 0, nullptr);
        // With no bitmap, configure takes the frame size from these given dimensions, so tests can
        // use 640x480 frames without allocating pixels.
        for (auto &frame : set.frames) {
            frame->setValid(true);
            frame->setGivenWidth(width);
            frame->setGivenHeight(height);
        }
    }
};

// Covers three kinds of entry in one call: grey, without image, and depth. It then refills the
// same set with fewer frames to show that existing Frame objects are reused.
TEST_F(FrameSetFromInput, SetFromInputRecyclesFramesAndReferencesPixels) {
    addGray();
    entries.push_back({});  // no image
    addDepth();
    // Mixes usable and unusable metadata: positive exposure and gain must come through, while a
    // negative gain and a zero exposure must read back as no value.
    entries[0].exposureTimeSeconds = 0.02f;
    entries[0].gain = -1.0f;
    entries[1].exposureTimeSeconds = 0.0f;
    entries[1].gain = 2.0f;
    const std::vector<tervalo::MonocularFeature> features{{5, 1.5f, 2.5f}, {6, 3.0f, 4.0f}};
    entries[0].features = features.data();
    entries[0].featureCount = features.size();

    Set set;
    EXPECT_EQ(set.frameNumber, -1);
    // A limit of -1 takes all the entries; a non-negative limit takes that many from the front.
    set.setFromInput(input(), nullptr, -1);
    ASSERT_EQ(set.frames.size(), 3u);
    EXPECT_EQ(set.time, 1.5);
    EXPECT_EQ(set.inputTime, 1.5);
    EXPECT_EQ(set.frameNumber, 4);
    EXPECT_EQ(set.sequenceNumber, 0);

    const Frame &first = *set.frames[0];
    EXPECT_TRUE(first.isValid());
    ASSERT_TRUE(first.bitmap);
    EXPECT_EQ(first.bitmap->getConstData(), gray.data());  // no copy
    EXPECT_EQ(first.getGivenWidth(), FRAME_SET_WIDTH);
    EXPECT_EQ(first.getExposureTime(), std::optional<float>(0.02f));
    EXPECT_FALSE(first.getGain().has_value());
    ASSERT_EQ(first.monoFeatures.size(), 2u);
    EXPECT_EQ(first.monoFeatures[1].id, 6);
    EXPECT_EQ(first.monoFeatures[1].y, 4.0f);

    // A missing image does not make a frame invalid, so code that needs pixels has to test the
    // bitmap as well as isValid.
    EXPECT_TRUE(set.frames[1]->isValid());
    EXPECT_FALSE(set.frames[1]->bitmap);
    EXPECT_FALSE(set.frames[1]->getExposureTime().has_value());
    EXPECT_EQ(set.frames[1]->getGain(), std::optional<float>(2.0f));

    EXPECT_TRUE(set.frames[2]->isDepth());
    // The scale is a float widened to double, so comparing with the double literal 0.001 would
    // fail.
    EXPECT_EQ(set.frames[2]->getDepthScale(), static_cast<double>(0.001f));
    EXPECT_EQ(set.frames[2]->bitmap->getChannels(), 1);

    // Shrinking from three frames to one must keep the first Frame object, so its address stays
    // the same while its contents are refilled.
    const Frame *kept = set.frames[0].get();
    set.setFromInput(input(2.0, 5), nullptr, 1);
    ASSERT_EQ(set.frames.size(), 1u);
    EXPECT_EQ(set.frames[0].get(), kept);
    EXPECT_EQ(set.frameNumber, 5);
}

// Asking for three frames out of two must throw before the set is modified: it still has one frame
// and number 4, not 9. A null entry array with a non-zero count is refused with a different
// exception type.
TEST_F(FrameSetFromInput, SetFromInputRefusesMoreFramesThanGiven) {
    addGray();
    addGray();
    Set set;
    set.setFromInput(input(), nullptr, 1);
    EXPECT_THROW(set.setFromInput(input(3.0, 9), nullptr, 3), std::out_of_range);
    // Nothing changed.
    EXPECT_EQ(set.frames.size(), 1u);
    EXPECT_EQ(set.frameNumber, 4);

    const tervalo::InputFrameSet broken{nullptr, 2, 0.0, 0};
    EXPECT_THROW(set.setFromInput(broken, nullptr, -1), std::runtime_error);
}

TEST_F(FrameSetFromInput, ExtraData) {
    tervalo::FreakDescriptorRecord records[2];
    // Only the second record is filled and checked, so reading just the first or stepping by a
    // wrong record size would show up.
    records[1].descriptor[63] = 0xAB;
    records[1].x = 3.5f;
    records[1].y = 4.5f;
    records[1].attribute = 90.0f;
    records[1].marker = -1;
    records[1].scale = 7;
    const tervalo::FreakDescriptorList list{records, 2};
    addGray();
    entries[0].extraData = &list;
    entries[0].extraDataType = tervalo::EXTRA_DATA_FREAK_DESCRIPTORS;

    Set set;
    set.setFromInput(input(), nullptr, -1);
    const auto &freak = set.frames[0]->freakFeatures;
    ASSERT_EQ(freak.size(), 2u);
    EXPECT_EQ(freak[1].descriptor[63], 0xAB);
    EXPECT_EQ(freak[1].x, 3.5f);
    EXPECT_EQ(freak[1].y, 4.5f);
    EXPECT_EQ(freak[1].attribute, 90.0f);
    // The integer scale and marker arrive as floats, the marker under the name extra.
    EXPECT_EQ(freak[1].scale, 7.0f);
    EXPECT_EQ(freak[1].extra, -1.0f);

    // An unknown type must produce the warning and also drop the descriptors left by the previous
    // call, since the Frame is reused.
    entries[0].extraDataType = 3;
    // Capture wraps just this one call because the text is compared in full; other output on
    // stderr would break the match.
    testing::internal::CaptureStderr();
    set.setFromInput(input(), nullptr, -1);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warning, "Tervalo WARN: inputFrame.extraData is not nullptr and "
                       "inputFrame.extraDataType is unknown type (3)! Ignoring it\n");
    EXPECT_TRUE(set.frames[0]->freakFeatures.empty());
}

TEST_F(FrameSetFromInput, ClearAndCopy) {
    addGray();
    addGray();
    entries[1].exposureTimeSeconds = 0.01f;
    Set source;
    source.setFromInput(input(), nullptr, -1);
    // Differs from imuToCameras[1], so the check on the copy can tell the frame's own extrinsics
    // from the calibration.
    source.frames[1]->setExtrinsics(translation(1, 2, 3));
    configure(source);
    EXPECT_EQ(source.frames[1]->getWidth(), FRAME_SET_WIDTH);

    Set copy;
    copy.copyFrom(source, nullptr, -1);
    ASSERT_EQ(copy.frames.size(), 2u);
    // The copy shares the bitmap object and duplicates no pixels.
    EXPECT_EQ(copy.frames[1]->bitmap, source.frames[1]->bitmap);
    EXPECT_EQ(copy.frames[1]->getExposureTime(), std::optional<float>(0.01f));
    EXPECT_EQ(copy.time, source.time);
    EXPECT_EQ(copy.frameNumber, source.frameNumber);
    // No record until configured.
    EXPECT_THROW(copy.frames[1]->getWidth(), std::runtime_error);
    configure(copy);
    EXPECT_EQ(copy.frames[1]->getExtrinsics(), translation(1, 2, 3));
    // The limit is checked against the source's two frames, as it is for setFromInput.
    EXPECT_THROW(copy.copyFrom(source, nullptr, 3), std::out_of_range);

    Frame &frame = *copy.frames[1];
    frame.clear();
    EXPECT_FALSE(frame.isValid());
    EXPECT_FALSE(frame.bitmap);
    EXPECT_EQ(frame.getGivenWidth(), -1);
    // Exposure time survives clear, unlike the image, the given size and the link to the camera
    // record. Whoever refills a cleared frame must overwrite it.
    EXPECT_EQ(frame.getExposureTime(), std::optional<float>(0.01f));
    EXPECT_THROW(frame.getWidth(), std::runtime_error);
}

TEST_F(FrameSetFromInput, RolesOfColourAndUndistortedFrames) {
    addGray();
    addGray();
    auto earlier = std::make_shared<Set>();
    earlier->setFromInput(input(), nullptr, -1);
    const auto first = configure(*earlier);
    // configure both stores the configuration in the set and returns it.
    ASSERT_EQ(earlier->config, first);

    Frames out;
    earlier->getOtherCameraFrames(out);
    EXPECT_EQ(out, (Frames{earlier->frames[0].get(), earlier->frames[1].get()}));
    earlier->getPreferredCameraFrames(out);
    // The vector still held two frames from the call before, so an empty result shows that the
    // getter replaces its contents and does not append.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(earlier->hasPreferredCameraFrames());
    earlier->getVioFrames(out);
    // With no preferred frames, the VIO list falls back to the plain camera frames.
    EXPECT_EQ(out, (Frames{earlier->frames[0].get(), earlier->frames[1].get()}));
    EXPECT_EQ(earlier->frames[1]->getExtrinsics(), imuToCameras[1]);
    EXPECT_EQ(earlier->frames[0]->getRollingShutter(), Frame::RollingShutter(0.01, true));
    EXPECT_EQ(earlier->frames[1]->getRollingShutter(), Frame::RollingShutter(0.0, false));

    // The same layout again keeps the published configuration.
    Set same;
    same.setFromInput(input(), first, -1);
    // This compares pointers: the same object must come back, not an equal copy. The new set's
    // frames must still be linked to its records, as the next check shows.
    EXPECT_EQ(configure(same, first), first);
    EXPECT_EQ(same.frames[1]->getWidth(), FRAME_SET_WIDTH);

    // Undistorted copies of both cameras appear at positions 2 and 3.
    Set later;
    later.setFromInput(input(), first, -1);
    later.resize(4);
    for (int k = 2; k < 4; ++k) {
        Frame &frame = *later.frames[k];
        frame.setValid(true);
        frame.bitmap = later.frames[k - 2]->bitmap;
        frame.setUndistorted(true);
        // Frame 2 names frame 0 as its source and frame 3 names frame 1. configure follows this
        // link to find the camera, so frame 3 gets the x offset 0.1 of camera 1 and not the 0.3 of
        // camera 3.
        frame.setSourceIndex(k - 2);
    }
    const auto second = configure(later, first);
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->equals(*first));
    later.getPreferredCameraFrames(out);
    EXPECT_EQ(out, (Frames{later.frames[2].get(), later.frames[3].get()}));
    later.getVioFrames(out);
    EXPECT_EQ(out, (Frames{later.frames[2].get(), later.frames[3].get()}));
    later.getOtherCameraFrames(out);
    EXPECT_EQ(out, (Frames{later.frames[0].get(), later.frames[1].get()}));
    EXPECT_EQ(later.frames[3]->getSourceIndex(), 1);
    EXPECT_TRUE(later.frames[3]->isUndistorted());
    EXPECT_EQ(later.frames[3]->getExtrinsics(), imuToCameras[1]);  // the source's camera

    // The configuration that earlier frame sets share was not touched.
    earlier->getVioFrames(out);
    EXPECT_EQ(out, (Frames{earlier->frames[0].get(), earlier->frames[1].get()}));
    EXPECT_EQ(earlier->frames[1]->getFrameIndex(), 1);
}

TEST_F(FrameSetFromInput, RecordsStayPutWhileAnOwnedConfigurationGrows) {
    // A configuration configured in place (before it is shared) keeps the
    // records that frames of earlier sets point at.
    std::shared_ptr<FrameSetConfig> owned = FrameSetConfig::create();
    Set small;
    sizedFrames(small, 1, 320, 240);
    owned->configure(small, frameToCamera, imuToCameras, rollingShutters, parameters);
    Set large;
    sizedFrames(large, 4);
    // Growing from one camera to four must not move the first record, or the frame in the small
    // set would point at freed memory. The repeats check that configuring again keeps this true.
    for (int round = 0; round < 3; ++round) {
        owned->configure(large, frameToCamera, imuToCameras, rollingShutters, parameters);
    }
    // The small set asked for 320x240 but shares record 0 with the large set, whose later
    // configure wrote 640 into it.
    EXPECT_EQ(small.frames[0]->getWidth(), 640);  // sizes are refreshed in place
    EXPECT_EQ(large.frames[3]->getFrameIndex(), 3);
    EXPECT_EQ(small.frames[0]->getFrameIndex(), 0);
}

// A grey and a depth frame of equal size form an aligned pair; halving the depth image to 4x3
// makes the pair unaligned.
TEST_F(FrameSetFromInput, DepthPairs) {
    addGray();
    addDepth();
    Set aligned;
    aligned.setFromInput(input(), nullptr, -1);
    configure(aligned);
    EXPECT_TRUE(aligned.hasAlignedDepthPair());
    EXPECT_FALSE(aligned.hasUnalignedDepthPair());
    Frames out;
    aligned.getVioFrames(out);
    EXPECT_EQ(out, (Frames{aligned.frames[0].get(), aligned.frames[1].get()}));
    EXPECT_TRUE(aligned.hasAnyTrackableFrames());

    entries[1].width = FRAME_SET_WIDTH / 2;
    entries[1].height = FRAME_SET_HEIGHT / 2;
    Set unaligned;
    unaligned.setFromInput(input(), nullptr, -1);
    configure(unaligned);
    EXPECT_FALSE(unaligned.hasAlignedDepthPair());
    ASSERT_TRUE(unaligned.hasUnalignedDepthPair());
    EXPECT_EQ(unaligned.getUnalignedDepthPair(),
              Set::FramePair(unaligned.frames[0].get(), unaligned.frames[1].get()));
    EXPECT_EQ(unaligned.frames[1]->getWidth(), FRAME_SET_WIDTH / 2);
}

TEST_F(FrameSetFromInput, VioFramePriorities) {
    // Both pairs declared: the aligned one wins.
    addGray();
    addDepth();
    addDepth();
    std::shared_ptr<FrameSetConfig> declared = FrameSetConfig::create();
    declared->setAlignedDepthPair(0, 1);
    declared->setUnalignedDepthPair(0, 2);
    Set pairs;
    pairs.setFromInput(input(), nullptr, -1);
    configure(pairs, declared);
    Frames out;
    pairs.getVioFrames(out);
    EXPECT_EQ(out, (Frames{pairs.frames[0].get(), pairs.frames[1].get()}));

    // Pre-tracked depth frame before the first pre-tracked frame.
    const std::vector<tervalo::MonocularFeature> features{{1, 2.0f, 3.0f}};
    for (auto &entry : entries) {
        entry.features = features.data();
        entry.featureCount = features.size();
    }
    Set preTracked;
    // The limit of 2 leaves out the second depth entry. Without features, this grey and depth
    // input would form an aligned pair, as in DepthPairs.
    preTracked.setFromInput(input(), nullptr, 2);
    configure(preTracked);
    EXPECT_TRUE(preTracked.hasPreTrackedFrame());
    EXPECT_EQ(preTracked.getPreTrackedFrame(), preTracked.frames[0].get());
    EXPECT_FALSE(preTracked.hasAlignedDepthPair());  // no pair with pre-tracked input
    preTracked.getVioFrames(out);
    EXPECT_EQ(out, Frames{preTracked.frames[1].get()});

    // Frames without image never pass the VIO camera filters.
    entries = {};
    addGray();
    addGray();
    Set cameras;
    cameras.setFromInput(input(), nullptr, -1);
    const auto twoCameras = configure(cameras);
    entries[0].data = nullptr;
    Set missing;
    // Uses the configuration made while both images were present and does not configure again, so
    // the roles still name two cameras although the first now has no image.
    missing.setFromInput(input(), twoCameras, -1);
    missing.getVioCameraFrames(out);
    // A camera without a usable image leaves a null in its place, so a position in the list keeps
    // meaning the same camera. Callers must check for null.
    EXPECT_EQ(out, (Frames{nullptr, missing.frames[1].get()}));
    EXPECT_TRUE(missing.hasVioCameraFrames());
    // Drops the only frame with an image. The configuration still names camera 1, whose missing
    // frame must also come out as null.
    missing.resize(1);
    EXPECT_FALSE(missing.hasVioCameraFrames());
    missing.getVioCameraFrames(out);
    EXPECT_EQ(out, (Frames{nullptr, nullptr}));
    EXPECT_FALSE(missing.hasAnyTrackableFrames());

    // Descriptor tracking lists every frame.
    parameters.tracker.recordedFreakDescriptors = true;
    Set listed;
    listed.setFromInput(input(), nullptr, -1);
    configure(listed);
    EXPECT_EQ(listed.getCameraListMode(), 2);
    listed.getVioFrames(out);
    // Frame 0 still has no image here, yet it is listed, in contrast to the camera filter above.
    EXPECT_EQ(out, (Frames{listed.frames[0].get(), listed.frames[1].get()}));
}

TEST_F(FrameSetFromInput, ConfigurationErrors) {
    Set set;
    sizedFrames(set, 1);
    configure(set);
    EXPECT_EQ(set.frames[0]->getWidth(), 640);
    EXPECT_EQ(set.frames[0]->getHeight(), 480);

    // The frame has no bitmap either, so configure has no source for its size.
    set.frames[0]->setGivenHeight(-1);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { configure(set); }),
              "Tervalo error: Missing bitmaps and frame dimensions in Frame.");
    EXPECT_THROW(set.frames[0]->getWidth(), std::runtime_error);  // left unlinked

    sizedFrames(set, 5);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { configure(set); }),
              "Tervalo error: Could not determine camera for frame at index 4.");
    // Index 7 lies beyond the five frames, and this raises out_of_range where the missing camera
    // raised runtime_error.
    set.frames[4]->setSourceIndex(7);
    EXPECT_THROW(configure(set), std::out_of_range);
}

struct OverlapCase {
    int mode;
    float fraction;
    // Rows give both frames, then x0, y0, x1, y1, then i and j. The frame pointers stay null in
    // the table; the test looks up the expected frames through i and j.
    std::vector<tracker::FrameOverlap> expected;  // frames filled in by the test
};

TEST_F(FrameSetFromInput, OverlapRules) {
    // At fraction 0.3 the strip is 0.3 * 640 = 192 wide: columns 0 to 192 for the first frame and
    // 640 - 192 = 448 to 640 for the second. A fraction of 2.0 is capped at the full width, and a
    // zero fraction or the none mode gives no overlaps.
    const std::vector<OverlapCase> cases{
        {int(Mode::OVERLAP_PAIRS), 0.3f,
         {{nullptr, nullptr, 0, 0, 192, 480, 0, 1}, {nullptr, nullptr, 448, 0, 640, 480, 1, 0}}},
        {int(Mode::OVERLAP_PAIRS), 2.0f,
         {{nullptr, nullptr, 0, 0, 640, 480, 0, 1}, {nullptr, nullptr, 0, 0, 640, 480, 1, 0}}},
        {int(Mode::OVERLAP_AUTOMATIC), 0.3f,
         {{nullptr, nullptr, 0, 0, 192, 480, 0, 1}, {nullptr, nullptr, 448, 0, 640, 480, 1, 0}}},
        {int(Mode::OVERLAP_AUTOMATIC), 1.0f,
         {{nullptr, nullptr, 0, 0, 640, 480, 0, 1}, {nullptr, nullptr, 0, 0, 640, 480, 1, 0}}},
        {int(Mode::OVERLAP_NONE), 0.5f, {}},
        {int(Mode::OVERLAP_PAIRS), 0.0f, {}},
    };
    for (const OverlapCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " fraction " << c.fraction);
        // Must be set before configure, since findFrameOverlaps receives only the configured set
        // and no parameters.
        parameters.tracker.cameraOverlapMode = c.mode;
        parameters.tracker.cameraOverlapFraction = c.fraction;
        Set set;
        sizedFrames(set, 2);
        configure(set);
        const Frames frames{set.frames[0].get(), set.frames[1].get()};
        std::vector<tracker::FrameOverlap> overlaps;
        // The result is 2 even in the cases with no overlaps, so it must not be used as the size
        // of the output.
        EXPECT_EQ(tracker::findFrameOverlaps(set, frames, overlaps), 2u);
        // Stops here on a size mismatch, since the loop indexes the expected rows by the same k.
        ASSERT_EQ(overlaps.size(), c.expected.size());
        for (std::size_t k = 0; k < overlaps.size(); ++k) {
            const tracker::FrameOverlap &e = c.expected[k];
            EXPECT_EQ(overlaps[k].frame, frames[e.i]);
            EXPECT_EQ(overlaps[k].otherFrame, frames[e.j]);
            EXPECT_EQ(overlaps[k].i, e.i);
            EXPECT_EQ(overlaps[k].j, e.j);
            EXPECT_FLOAT_EQ(overlaps[k].x0, e.x0);
            EXPECT_FLOAT_EQ(overlaps[k].y0, e.y0);
            EXPECT_FLOAT_EQ(overlaps[k].x1, e.x1);
            EXPECT_FLOAT_EQ(overlaps[k].y1, e.y1);
        }
    }

    // A null entry is skipped and never paired with.
    parameters.tracker.cameraOverlapMode = int(Mode::OVERLAP_FULL);
    parameters.tracker.cameraOverlapFraction = -1.0f;
    Set three;
    sizedFrames(three, 3);
    configure(three);
    std::vector<tracker::FrameOverlap> overlaps;
    tracker::findFrameOverlaps(three, {three.frames[0].get(), nullptr, three.frames[2].get()},
                               overlaps);
    ASSERT_EQ(overlaps.size(), 2u);
    // Indices are positions in the list passed in, nulls included: the third frame stays 2 and is
    // not renumbered to 1.
    EXPECT_EQ(overlaps[0].j, 2u);
    EXPECT_EQ(overlaps[1].i, 2u);
    EXPECT_EQ(overlaps[1].j, 0u);
}

TEST_F(FrameSetFromInput, ConfigurationsDifferingInOneOverlapAreNotEqual) {
    parameters.tracker.cameraOverlapMode = int(Mode::OVERLAP_PAIRS);
    parameters.tracker.cameraOverlapFraction = 0.3f;
    Set set;
    sizedFrames(set, 2);
    const auto a = configure(set);
    const auto b = configure(set);
    EXPECT_TRUE(a->equals(*b));
    // Widens the strip from 192 to 256 pixels and changes nothing else, so equals must compare the
    // stored overlaps too.
    parameters.tracker.cameraOverlapFraction = 0.4f;
    const auto c = configure(set);
    EXPECT_FALSE(a->equals(*c));
    EXPECT_TRUE(FrameSetConfig::copy(*c)->equals(*c));
}

TEST_F(FrameSetFromInput, OverlapOfARotatedCamera) {
    // Camera A looks further right, so that its left edge (45 degrees left of
    // its axis) lands at x = 120 in B.
    const double angle = M_PI / 4 - std::atan(200.0 / 320.0);
    Eigen::Matrix4d imuToB = Eigen::Matrix4d::Identity();
    imuToB.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Starts as the opposite of the expected answer, so the check proves that the call wrote it.
    bool found = false;
    const tracker::OverlapRect rect = overlapOf(imuToB, -1.0f, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(rect.i, 0u);
    EXPECT_EQ(rect.j, 1u);
    EXPECT_NEAR(rect.x0, 120.0f, 1e-3);
    EXPECT_EQ(rect.x1, 640.0f);  // the right edge falls outside B
    EXPECT_EQ(rect.y0, 0.0f);
    EXPECT_EQ(rect.y1, 480.0f);
}

// B faces backwards, so nothing A sees is in front of it. The rectangle is then the whole image
// and not an empty one, which makes found the only sign of a failed search.
TEST_F(FrameSetFromInput, OverlapWithNothingInViewIsTheFullImage) {
    Eigen::Matrix4d imuToB = Eigen::Matrix4d::Identity();
    imuToB.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    bool found = true;
    const tracker::OverlapRect rect = overlapOf(imuToB, 50.0f, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(rect.x0, 0.0f);
    EXPECT_EQ(rect.y0, 0.0f);
    EXPECT_EQ(rect.x1, 640.0f);
    EXPECT_EQ(rect.y1, 480.0f);
}

TEST_F(FrameSetFromInput, OverlapProbeDistance) {
    // B sits 10 units left of A: at infinity A's left edge is B's left edge,
    // at distance d it lands at 320 * 10 * sqrt(2) / d.
    const Eigen::Matrix4d imuToB = translation(10, 0, 0);
    bool found = false;
    EXPECT_NEAR(overlapOf(imuToB, -1.0f, found).x0, 0.0f, 1e-4);
    EXPECT_TRUE(found);
    // The distance runs along the viewing ray. At 45 degrees and d = 50 the edge point is about
    // 35.36 left and 35.36 ahead; shifted by 10 it is 25.36 left, giving x = 320 - 320 * 25.36 /
    // 35.36, about 90.5.
    EXPECT_NEAR(overlapOf(imuToB, 50.0f, found).x0, 320.0 * 10.0 * std::sqrt(2.0) / 50.0, 1e-3);

    // Through configure: the geometric rule fills both directions.
    parameters.tracker.cameraOverlapDepth = 50.0f;
    // The pair still has the cameras and extrinsics from the last overlapOf call; only configure
    // is repeated, to pick up the new depth.
    configure(pair);
    std::vector<tracker::FrameOverlap> overlaps;
    tracker::findFrameOverlaps(pair, {pair.frames[0].get(), pair.frames[1].get()}, overlaps);
    ASSERT_EQ(overlaps.size(), 2u);
    EXPECT_EQ(overlaps[0].i, 0u);
    EXPECT_NEAR(overlaps[0].x0, 320.0 * 10.0 * std::sqrt(2.0) / 50.0, 1e-3);
    EXPECT_EQ(overlaps[1].i, 1u);
    // The opposite direction mirrors the first: B's right edge lands in A at 640 - 90.5, about
    // 549.5.
    EXPECT_NEAR(overlaps[1].x1, 640.0 - 320.0 * 10.0 * std::sqrt(2.0) / 50.0, 1e-3);
}

} // namespace
