#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "tests/support/render.hpp"
#include "tracker/masked_fast.hpp"

namespace {

std::vector<cv::KeyPoint> opencvFast(const cv::Mat &image, const cv::Mat &mask, int threshold) {
    cv::Ptr<cv::FastFeatureDetector> fast =
        cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    std::vector<cv::KeyPoint> keypoints;
    fast->detect(image, keypoints, mask);
    return keypoints;
}

// Blank blocks as the tracker's detection mask has them around its tracks.
cv::Mat blockMask(int width, int height, int blocks, int side, std::uint32_t seed) {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    std::mt19937 random(seed);
    for (int b = 0; b < blocks; ++b) {
        const int x = static_cast<int>(random() % static_cast<std::uint32_t>(width));
        const int y = static_cast<int>(random() % static_cast<std::uint32_t>(height));
        mask(cv::Rect(x - side, y - side, 2 * side, 2 * side) & cv::Rect(0, 0, width, height))
            .setTo(cv::Scalar(0));
    }
    return mask;
}

TEST(MaskedFast, SameKeypointsInTheSameOrderAsOpenCvWithTheMask) {
    struct Case {
        int width, height, blocks, side, threshold;
        bool noisy;
    };
    const Case cases[] = {
        {640, 480, 0, 0, 10, false},    // nothing blanked
        {640, 480, 150, 30, 10, true},  // mostly blanked
        {640, 480, 60, 12, 5, true},    // scattered holes, many corners
        {257, 129, 40, 9, 20, false},   // sizes that are no multiple of a cell
        {40, 9, 2, 3, 10, true},        // thinner than the corner test's reach
    };
    for (const Case &c : cases) {
        cv::Mat image = test::texturedImage(c.width, c.height, 3);
        if (c.noisy) {
            cv::Mat noise(image.size(), CV_8UC1);
            cv::randu(noise, 0, 24);
            image += noise;
        }
        const cv::Mat mask = blockMask(c.width, c.height, c.blocks, c.side, 7);
        const std::vector<cv::KeyPoint> expected = opencvFast(image, mask, c.threshold);
        std::vector<cv::KeyPoint> found;
        tracker::detectFastInMask(image, mask, c.threshold, found);
        ASSERT_EQ(found.size(), expected.size()) << c.width << "x" << c.height;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].pt, expected[i].pt) << i;
            EXPECT_EQ(found[i].response, expected[i].response) << i;
            EXPECT_EQ(found[i].size, expected[i].size) << i;
            EXPECT_EQ(found[i].angle, expected[i].angle) << i;
        }
    }
}

TEST(MaskedFast, BlankMaskAndBorderPixels) {
    const cv::Mat image = test::texturedImage(128, 96, 5);
    std::vector<cv::KeyPoint> found;
    tracker::detectFastInMask(image, cv::Mat::zeros(96, 128, CV_8UC1), 10, found);
    EXPECT_TRUE(found.empty());

    // Only the outermost ring allowed: FAST never reports it.
    cv::Mat ring = cv::Mat::ones(96, 128, CV_8UC1);
    ring(cv::Rect(3, 3, 122, 90)).setTo(cv::Scalar(0));
    tracker::detectFastInMask(image, ring, 1, found);
    EXPECT_EQ(found.size(), opencvFast(image, ring, 1).size());
    EXPECT_TRUE(found.empty());

    tracker::detectFastInMask(cv::Mat(), cv::Mat(), 10, found);
    EXPECT_TRUE(found.empty());
}

} // namespace
