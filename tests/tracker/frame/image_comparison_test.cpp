#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame/image_comparison.hpp"
#include "tracker/frame/image_pyramid.hpp"

namespace {

TEST(ImageComparison, ImagesEqualWithinTolerance) {
    const cv::Mat a(10, 10, CV_8UC1, cv::Scalar(100));
    for (const int differing : {49, 50}) {
        cv::Mat b = a.clone();
        for (int i = 0; i < differing; ++i) b.at<unsigned char>(i / 10, i % 10) += 1;
        // The sum of differences must stay below 10 * 10 * 0.5 = 50.
        EXPECT_EQ(tracker::imagesEqual(a, b, 0.5), differing < 50) << differing;
        EXPECT_FALSE(tracker::imagesEqual(a, b, 0.0));
    }
    EXPECT_TRUE(tracker::imagesEqual(a, a, 0.0));
    EXPECT_TRUE(tracker::imagesEqual(a, a.clone(), 0.0));
    EXPECT_FALSE(tracker::imagesEqual(a, cv::Mat(10, 11, CV_8UC1, cv::Scalar(100)), 1e9));
}

TEST(ImageComparison, ToleranceDecisionIsTheFullSumsAtEveryLayout) {
    // Byte images of one and three channels, whole and as views into a larger
    // buffer (rows not contiguous), with differences spread or in one row; at
    // tolerances just below, at and above the mean difference, the answer must
    // be that of the full L1 norm.
    cv::RNG rng(3);
    for (const int type : {CV_8UC1, CV_8UC3}) {
        for (const bool view : {false, true}) {
            for (const bool oneRow : {false, true}) {
                SCOPED_TRACE(testing::Message() << type << " " << view << " " << oneRow);
                cv::Mat bufferA(40, 50, type);
                rng.fill(bufferA, cv::RNG::UNIFORM, 0, 256);
                cv::Mat bufferB = bufferA.clone();
                const cv::Rect part = view ? cv::Rect(3, 5, 31, 27) : cv::Rect(0, 0, 50, 40);
                cv::Mat a = bufferA(part);
                cv::Mat b = bufferB(part);
                cv::Mat changed = oneRow ? b.row(b.rows - 1) : b;
                cv::Mat noise(changed.size(), type);
                rng.fill(noise, cv::RNG::UNIFORM, 0, 9);
                cv::add(changed, noise, changed);
                const double sum = cv::norm(a, b, cv::NORM_L1);
                ASSERT_GT(sum, 0.0);
                const double mean = sum / (static_cast<double>(a.rows) * a.cols);
                for (const double tolerance : {mean * 0.999, mean, mean * 1.001}) {
                    EXPECT_EQ(tracker::imagesEqual(a, b, tolerance),
                              sum < static_cast<double>(a.rows) * a.cols * tolerance)
                        << tolerance;
                }
            }
        }
    }
}

TEST(ImageComparison, PyramidsDiffer) {
    odometry::Parameters parameters;
    const auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
    cv::Mat textured(96, 128, CV_8UC1);
    cv::randu(textured, 0, 255);
    const auto a = factory->build(textured);
    const auto same = factory->build(textured.clone());
    const auto flat = factory->build(cv::Mat(96, 128, CV_8UC1, cv::Scalar(7)));
    const auto flatter = factory->build(cv::Mat(96, 128, CV_8UC1, cv::Scalar(9)));
    EXPECT_FALSE(tracker::pyramidsDiffer(a->levels(), a->levels(), 0.1, 0.1, false));
    EXPECT_FALSE(tracker::pyramidsDiffer(a->levels(), same->levels(), 0.0, 0.1, false));
    EXPECT_TRUE(tracker::pyramidsDiffer(a->levels(), flat->levels(), 0.1, 0.1, false));
    // A constant image has no gradient: with the blank check it counts as unchanged.
    EXPECT_FALSE(tracker::pyramidsDiffer(flat->levels(), flatter->levels(), 0.1, 0.1, true));
    EXPECT_TRUE(tracker::pyramidsDiffer(flat->levels(), flatter->levels(), 0.1, 0.0, true));
    EXPECT_TRUE(tracker::pyramidsDiffer(flat->levels(), a->levels(), 0.1, 0.1, true));
}

} // namespace
