/*
 * Checks image comparison, quarter-turn rotation and intensity matching on small matrices whose
 * results can be worked out by hand, and on generated textures where they cannot. Each test builds
 * its own images and shares no state with the others. The matching tests measure mean and
 * deviation with OpenCV before and after the call, then compare them with the values that the
 * requested strength should give. The pyramid test goes through the factory, because that
 * comparison works on built levels and not on raw images.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/image_comparison.hpp"
#include "tracker/frame/image_intensity.hpp"
#include "tracker/frame/image_pyramid.hpp"

namespace {

TEST(ImageComparison, ExactEqualityPerChannelAndAcrossTypes) {
    cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat otherColour = colour.clone();
    // The change is one step, from 3 to 4, in the last channel of the last pixel, so a comparison
    // that reads one channel or stops early would miss it.
    otherColour.at<cv::Vec3b>(3, 3)[2] = 4;
    EXPECT_TRUE(tracker::imagesEqual(colour, colour.clone(), 0.0));
    EXPECT_FALSE(tracker::imagesEqual(colour, otherColour, 0.0));
    // A negative tolerance must not turn into acceptance: images that differ stay unequal.
    EXPECT_FALSE(tracker::imagesEqual(colour, otherColour, -1.0));
    // Images of different types are different images, not an error.
    const cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(100));
    EXPECT_FALSE(tracker::imagesEqual(grey, cv::Mat(10, 10, CV_16UC1, cv::Scalar(100)), 1.0));
    // With a tolerance of 1e9 no 8-bit difference could matter, so the extra row alone has to make
    // the images unequal.
    EXPECT_FALSE(tracker::imagesEqual(grey, cv::Mat(11, 10, CV_8UC1, cv::Scalar(100)), 1e9));
}

TEST(ImageComparison, PyramidsDifferWhenOnlyFineDetailChanged) {
    odometry::Parameters parameters;
    auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
    // The deduced return type is a value, so the vector of levels is copied and outlives the
    // temporary pyramid.
    const auto pyramid = [&](const cv::Mat &image) { return factory->build(image)->levels(); };
    const cv::Mat texture = test::texturedImage(64, 48, 3);
    const std::vector<cv::Mat> a = pyramid(texture);

    // Equal coarsest levels are not enough: the full images must agree as well.
    // A fine checkerboard ripple vanishes in the coarsest level.
    cv::Mat ripple;
    // Signed 16-bit pixels keep the ripple from wrapping: 3 - 10 stays -7 here, and the conversion
    // back to 8 bits saturates it to 0.
    texture.convertTo(ripple, CV_16SC1);
    for (int y = 0; y < ripple.rows; ++y) {
        // The sign alternates like a chessboard, so direct neighbours get opposite offsets and the
        // smoothing before each halving averages them out.
        for (int x = 0; x < ripple.cols; ++x) ripple.at<short>(y, x) += (x + y) % 2 ? 10 : -10;
    }
    ripple.convertTo(ripple, CV_8UC1);
    const std::vector<cv::Mat> rippled = pyramid(ripple);
    // Levels come in pairs of image and derivatives, so the last entry but one is the coarsest
    // image. This is asserted because the checks below prove nothing unless the coarsest images
    // agree.
    ASSERT_TRUE(tracker::imagesEqual(a[a.size() - 2], rippled[rippled.size() - 2], 1.0));
    EXPECT_TRUE(tracker::pyramidsDiffer(a, rippled, 1.0, 0.1, false));
    // Textured: its gradients pass a small threshold.
    EXPECT_TRUE(tracker::pyramidsDiffer(a, rippled, 1.0, 0.1, true));
}

TEST(ImageComparison, RotateImageByQuarterTurns) {
    // 2 rows, 3 columns.
    const cv::Mat source = (cv::Mat_<unsigned char>(2, 3) << 1, 2, 3, 4, 5, 6);
    const cv::Mat clockwise = (cv::Mat_<unsigned char>(3, 2) << 4, 1, 5, 2, 6, 3);
    const cv::Mat half = (cv::Mat_<unsigned char>(2, 3) << 6, 5, 4, 3, 2, 1);
    const cv::Mat counter = (cv::Mat_<unsigned char>(3, 2) << 3, 6, 2, 5, 1, 4);
    // The sizes are compared first, since cv::norm raises an error for matrices of different
    // shapes.
    const auto same = [](const cv::Mat &a, const cv::Mat &b) {
        return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0.0;
    };
    struct Case {
        int turns;
        const cv::Mat &expected;
    };
    // Turns count modulo 4 in both directions: 5 acts as 1, and -1 as 3. The C++ remainder of -1
    // by 4 is -1, so negative turns need their own cases.
    for (const Case &c : {Case{0, source}, Case{1, clockwise}, Case{2, half}, Case{3, counter},
                          Case{4, source}, Case{-1, counter}, Case{-2, half}, Case{5, clockwise}}) {
        SCOPED_TRACE(c.turns);
        cv::Mat out;
        tracker::rotateImage(source, out, c.turns);
        EXPECT_TRUE(same(out, c.expected));
        // In place, also for non-square images.
        cv::Mat inPlace = source.clone();
        // Source and destination are the same matrix here, and an odd turn changes its shape from
        // 2x3 to 3x2, so the pixels must be read before the storage is replaced.
        tracker::rotateImage(inPlace, inPlace, c.turns);
        EXPECT_TRUE(same(inPlace, c.expected));
    }
}

TEST(ImageComparison, MatchIntensity) {
    const cv::Mat reference = test::texturedImage(40, 30, 1);
    cv::Mat image;
    // The scaling squeezes 0..255 into about 60..137, which gives the image a much lower contrast
    // than the reference and so leaves something to match.
    test::texturedImage(40, 30, 2).convertTo(image, CV_8UC1, 0.3, 60.0);
    const cv::Mat original = image.clone();

    cv::Mat unchanged = image.clone();
    // Strength 0 must leave every pixel exactly as it was, without even a rounding step.
    tracker::matchIntensity(reference, unchanged, 0.0);
    EXPECT_EQ(cv::norm(unchanged, original, cv::NORM_INF), 0.0);

    cv::Scalar referenceMean, referenceDeviation, mean, deviation;
    cv::meanStdDev(reference, referenceMean, referenceDeviation);
    cv::Mat matched = image.clone();
    tracker::matchIntensity(reference, matched, 1.0);
    cv::meanStdDev(matched, mean, deviation);
    // The tolerance of one grey level leaves room for rounding to whole pixel values and for
    // clamping.
    EXPECT_NEAR(mean[0], referenceMean[0], 1.0);
    EXPECT_NEAR(deviation[0], referenceDeviation[0], 1.0);

    // Half strength: the deviation moves half the distance.
    cv::Scalar before;
    cv::Scalar beforeDeviation;
    cv::meanStdDev(original, before, beforeDeviation);
    cv::Mat halfWay = image.clone();
    tracker::matchIntensity(reference, halfWay, 0.5);
    cv::meanStdDev(halfWay, mean, deviation);
    const double halfDeviation = (beforeDeviation[0] + referenceDeviation[0]) / 2.0;
    EXPECT_NEAR(deviation[0], halfDeviation, 1.0);
    // The mean moves half way from the contrast-scaled mean.
    const double scaledMean = before[0] * halfDeviation / beforeDeviation[0];
    // The contrast is scaled about zero, not about the mean. With mean 100 and deviation 10
    // against a reference of 120 and 30, half strength gives deviation 20, a scaled mean of 200
    // and a final mean of 160.
    EXPECT_NEAR(mean[0], (scaledMean + referenceMean[0]) / 2.0, 1.0);
}

TEST(ImageComparison, MatchMeanAndDeviation) {
    // Values 10 and 30: mean 20, deviation 10. Target mean 100, deviation 40:
    // scale 4, so 10 -> 60 and 30 -> 140.
    const cv::Mat source = (cv::Mat_<unsigned char>(1, 2) << 10, 30);
    cv::Mat destination;
    tracker::matchMeanAndDeviation(source, destination, 100.0, 40.0, 1.0);
    ASSERT_EQ(destination.size(), source.size());
    EXPECT_EQ(destination.at<unsigned char>(0, 0), 60);
    EXPECT_EQ(destination.at<unsigned char>(0, 1), 140);

    // Results are clamped to 0..255.
    tracker::matchMeanAndDeviation(source, destination, 128.0, 500.0, 1.0);
    // The scale is 500 / 10 = 50 and the offset 128 - 50 * 20 = -872, so 10 becomes -372 and 30
    // becomes 628, both outside the range.
    EXPECT_EQ(destination.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(destination.at<unsigned char>(0, 1), 255);

    // A flat image has no contrast to stretch: only its mean moves.
    const cv::Mat flat(3, 3, CV_8UC1, cv::Scalar(50));
    cv::Mat moved;
    tracker::matchMeanAndDeviation(flat, moved, 80.0, 20.0, 1.0);
    // The deviation of a flat image is 0, so a scale of 20 / 0 must not be formed; the pixels move
    // from 50 to 80.
    EXPECT_EQ(cv::norm(moved, cv::Mat(3, 3, CV_8UC1, cv::Scalar(80)), cv::NORM_INF), 0.0);

    // A destination of another size takes the source's.
    cv::Mat small(1, 1, CV_8UC1, cv::Scalar(0));
    // Even at strength 0, where no value changes, the destination has to be given the 3x3 shape.
    tracker::matchMeanAndDeviation(flat, small, 80.0, 20.0, 0.0);
    EXPECT_EQ(small.size(), flat.size());
    EXPECT_THROW(tracker::matchMeanAndDeviation(cv::Mat(2, 2, CV_8UC3), small, 1.0, 1.0, 1.0),
                 std::runtime_error);
    // An empty source is accepted and empties the destination, which still held 3x3 pixels from
    // the call before.
    tracker::matchMeanAndDeviation(cv::Mat(0, 0, CV_8UC1), small, 1.0, 1.0, 1.0);
    EXPECT_TRUE(small.empty());
}

} // namespace
