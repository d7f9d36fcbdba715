// How SLAM reads the images of a frame set through its tracking frames.

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

#include "config/parameters.hpp"
#include "slam/frame_set_images.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "util/bitmap.hpp"

namespace {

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
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { slam::trackingImageOf(*frameSet, 1, scratch); }),
              "invalid vector subscript");
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { slam::trackingImageOf(*frameSet, 2, scratch); }),
              "invalid array<T, N> subscript");
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { slam::trackingCameraOf(*frameSet, 3, scratch); }),
              "invalid vector subscript");
    EXPECT_EQ(slam::sharedTrackingBitmapOf(*frameSet, 3), nullptr);
}

} // namespace
