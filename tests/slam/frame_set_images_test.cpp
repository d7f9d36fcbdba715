// How SLAM and the mapper read the images of a frame set: through the
// tracking frames, the legacy image slots (SLAM only), the colour/depth pair,
// and what each answers for a frame the set does not have.

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "slam/frame_set_images.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"

namespace {

const char *const VECTOR = "invalid vector subscript";
const char *const ARRAY = "invalid array<T, N> subscript";

template <typename F> std::string outOfRange(F &&f) { return test::exceptionText<std::out_of_range>(f); }

TEST(FrameSetImages, MonocularFrameSetWithoutDepth) {
    odometry::Parameters parameters;
    test::FrameSetBuilder builder(parameters, {test::PinholeView{}});
    const auto frameSet = builder.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(7))});
    slam::TrackingFrames scratch;

    EXPECT_EQ(slam::trackingImageCount(*frameSet, scratch), 1u);
    EXPECT_FALSE(slam::hasDepth(*frameSet, scratch));
    EXPECT_EQ(slam::depthSourceOf(*frameSet, scratch), nullptr);

    const cv::Mat *image = slam::trackingImageOf(*frameSet, 0, scratch);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->cols, 320);
    EXPECT_EQ(image->at<unsigned char>(10, 10), 7);
    const util::Bitmap *bitmap = slam::trackingBitmapOf(*frameSet, 0, scratch);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(&bitmap->asMat(), image);
    EXPECT_EQ(slam::sharedTrackingBitmapOf(*frameSet, 0).get(), bitmap);
    // No colour copy: the grey bitmap stands in.
    EXPECT_EQ(slam::colourImageOf(*frameSet, 0, scratch).get(), bitmap);
    EXPECT_NE(slam::trackingCameraOf(*frameSet, 0, scratch), nullptr);

    // Out of range: the tracking-frame list, and the two image slots of trackingImageOf.
    EXPECT_EQ(outOfRange([&] { slam::trackingImageOf(*frameSet, 1, scratch); }), VECTOR);
    EXPECT_EQ(outOfRange([&] { slam::trackingImageOf(*frameSet, 2, scratch); }), ARRAY);
    EXPECT_EQ(outOfRange([&] { slam::trackingCameraOf(*frameSet, 3, scratch); }), VECTOR);
    EXPECT_EQ(slam::sharedTrackingBitmapOf(*frameSet, 3), nullptr);
    // The mapper's look-ups answer null instead.
    EXPECT_EQ(slam::findTrackingFrame(*frameSet, 1, scratch), nullptr);
    EXPECT_EQ(slam::findDepthSource(*frameSet, scratch), nullptr);
}

TEST(FrameSetImages, EveryTrackingCameraBeyondTheTwoSlots) {
    odometry::Parameters parameters;
    test::FrameSetBuilder builder(parameters, test::pinholeRow(3, 0.1));
    const auto frameSet = builder.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(1)),
                                        cv::Mat(240, 320, CV_8UC1, cv::Scalar(2)),
                                        cv::Mat(240, 320, CV_8UC1, cv::Scalar(3))});
    slam::TrackingFrames scratch;
    ASSERT_EQ(slam::trackingImageCount(*frameSet, scratch), 3u);
    const util::Bitmap *third = slam::trackingBitmapOf(*frameSet, 2, scratch);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->asMat().at<unsigned char>(0, 0), 3);
    EXPECT_EQ(slam::sharedTrackingBitmapOf(*frameSet, 2).get(), third);
    EXPECT_EQ(slam::colourImageOf(*frameSet, 2, scratch).get(), third);
    // trackingImageOf keeps to the two slots whatever the frame set holds.
    EXPECT_EQ(outOfRange([&] { slam::trackingImageOf(*frameSet, 2, scratch); }), ARRAY);
    // Camera 2 sits 0.2 m right of camera 0: a point at its origin is at x = 0.2 in camera 0.
    const std::optional<util::SE3> toFirst =
        slam::cameraToFirstTrackingFrame(*frameSet, *slam::findTrackingFrame(*frameSet, 2, scratch), scratch);
    ASSERT_TRUE(toFirst);
    EXPECT_TRUE(toFirst->translation().isApprox(Eigen::Vector3d(0.2, 0, 0), 1e-12)) << toFirst->translation();
}

// Legacy slot 0 holds its own image (value 50) beside tracking frames of value 7 and 8.
TEST(FrameSetImages, LegacySlotsForSlamTrackingFramesForTheMapper) {
    odometry::Parameters parameters;
    auto factory = tracker::Image::Factory::create(parameters);
    test::FrameSetBuilder builder(parameters, test::pinholeRow(2, 0.1));
    const cv::Mat slotPixels(240, 320, CV_8UC1, cv::Scalar(50));
    const auto slotBitmap = util::Bitmap::createReference(slotPixels);
    std::shared_ptr<tracker::Image> slotImage =
        factory->createImage(*slotBitmap, builder.cameras[0], 0, builder.imuToCameras);
    builder.beforeConfigure = [&](tracker::FrameSet &set) { set.legacyImages[0] = slotImage; };
    const auto frameSet = builder.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(7)),
                                        cv::Mat(240, 320, CV_8UC1, cv::Scalar(8))});
    slam::TrackingFrames scratch;

    // SLAM: slot 0 stands for camera 0, and only one slot is set.
    EXPECT_EQ(slam::trackingImageCount(*frameSet, scratch), 1u);
    EXPECT_EQ(slam::trackingBitmapOf(*frameSet, 0, scratch)->asMat().at<unsigned char>(0, 0), 50);
    EXPECT_EQ(slam::trackingImageOf(*frameSet, 0, scratch)->at<unsigned char>(0, 0), 50);
    EXPECT_EQ(slam::sharedTrackingBitmapOf(*frameSet, 0)->asMat().at<unsigned char>(0, 0), 50);
    // An empty slot 1: trackingImageOf falls back to the tracking frames, the others refuse it.
    EXPECT_EQ(slam::trackingImageOf(*frameSet, 1, scratch)->at<unsigned char>(0, 0), 8);
    EXPECT_EQ(outOfRange([&] { slam::trackingBitmapOf(*frameSet, 1, scratch); }), ARRAY);
    EXPECT_EQ(outOfRange([&] { slam::trackingBitmapOf(*frameSet, 2, scratch); }), ARRAY);
    EXPECT_EQ(slam::sharedTrackingBitmapOf(*frameSet, 1), nullptr);
    // A grey slot image has neither colour original nor depth.
    EXPECT_EQ(slam::colourImageOf(*frameSet, 0, scratch), nullptr);
    EXPECT_FALSE(slam::hasDepth(*frameSet, scratch));
    EXPECT_EQ(slam::depthSourceOf(*frameSet, scratch), nullptr);

    // The mapper: the tracking frames only.
    const tracker::Frame *first = slam::findTrackingFrame(*frameSet, 0, scratch);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bitmap->asMat().at<unsigned char>(0, 0), 7);
    EXPECT_EQ(slam::colourImageOfFrame(*first), first->bitmap);
    EXPECT_EQ(slam::findDepthSourceFrame(*frameSet, scratch), first);
}

TEST(FrameSetImages, EmptyFrameSet) {
    tracker::FrameSet frameSet;
    slam::TrackingFrames scratch;
    // SLAM: every accessor that needs tracking frame i refuses; the shared bitmap is null.
    EXPECT_EQ(slam::trackingImageCount(frameSet, scratch), 0u);
    EXPECT_EQ(outOfRange([&] { slam::trackingBitmapOf(frameSet, 0, scratch); }), VECTOR);
    EXPECT_EQ(outOfRange([&] { slam::trackingImageOf(frameSet, 0, scratch); }), VECTOR);
    EXPECT_EQ(outOfRange([&] { slam::trackingCameraOf(frameSet, 0, scratch); }), VECTOR);
    EXPECT_EQ(outOfRange([&] { slam::colourImageOf(frameSet, 0, scratch); }), VECTOR);
    EXPECT_EQ(outOfRange([&] { slam::depthSourceOf(frameSet, scratch); }), VECTOR);
    EXPECT_EQ(outOfRange([&] { slam::hasDepth(frameSet, scratch); }), VECTOR);
    EXPECT_EQ(slam::sharedTrackingBitmapOf(frameSet, 0), nullptr);
    // The mapper: nothing, no error.
    EXPECT_EQ(slam::findTrackingFrame(frameSet, 0, scratch), nullptr);
    EXPECT_EQ(slam::findDepthSourceFrame(frameSet, scratch), nullptr);
    EXPECT_EQ(slam::findDepthSource(frameSet, scratch), nullptr);
}

// A grey image and a 16-bit depth image of the same size form an aligned pair.
TEST(FrameSetImages, ColourDepthPairWithoutDepthFrame) {
    odometry::Parameters parameters;
    test::FrameSetBuilder builder(parameters, test::pinholeRow(2, 0.0));
    builder.editEntry = [](std::size_t k, tervalo::InputFrameSetEntry &entry) { entry.hasDepth = k == 1; };
    const auto frameSet = builder.make({cv::Mat(240, 320, CV_8UC1, cv::Scalar(7)),
                                        cv::Mat(240, 320, CV_16UC1, cv::Scalar(1000))});
    ASSERT_TRUE(frameSet->hasAlignedDepthPair());
    slam::TrackingFrames scratch;
    // Nothing has attached a depth frame to the depth member yet.
    EXPECT_TRUE(slam::hasDepth(*frameSet, scratch));
    EXPECT_EQ(slam::depthSourceOf(*frameSet, scratch), nullptr);
    EXPECT_EQ(slam::findDepthSourceFrame(*frameSet, scratch), frameSet->getAlignedDepthPair().second);

    auto depth = std::shared_ptr<tracker::DepthFrame>(tracker::DepthFrame::create(parameters));
    for (auto &frame : frameSet->frames) {
        if (frame.get() == frameSet->getAlignedDepthPair().second) frame->depthFrame = depth;
    }
    EXPECT_EQ(slam::depthSourceOf(*frameSet, scratch), depth);
    EXPECT_EQ(slam::findDepthSource(*frameSet, scratch), depth);
}

} // namespace
