/*
 * Holds the tracker's masked FAST detector and its response sort to reference results. Generated
 * pictures and masks go through OpenCV's own detector in opencvFast, and the same picture, mask
 * and threshold then go to tracker::detectFastInMask; both key point lists must agree in content
 * and order. Further tests repeat this for two code paths, for views into larger images and for
 * changing image sizes, since the detector keeps a buffer between calls. The last test sets
 * sortStrongestFirst against std::stable_sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "tests/support/render.hpp"
#include "tracker/masked_fast.hpp"

namespace {

// Reference result. OpenCV finds corners on the whole image, suppresses those with a neighbour at
// least as strong, and only then drops the ones on zero mask pixels. A corner under a blank pixel
// therefore still suppresses an allowed neighbour, so a detector that skips blank areas has to
// score the pixels next to allowed ones as well.
std::vector<cv::KeyPoint> opencvFast(const cv::Mat &image, const cv::Mat &mask, int threshold) {
    cv::Ptr<cv::FastFeatureDetector> fast =
        cv::FastFeatureDetector::create(threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    std::vector<cv::KeyPoint> keypoints;
    fast->detect(image, keypoints, mask);
    return keypoints;
}

// Blank blocks as the tracker's detection mask has them around its tracks.
cv::Mat blockMask(int width, int height, int blocks, int side, std::uint32_t seed) {
    // Every pixel starts as allowed (1). The generator's raw output is reduced modulo the size
    // because the standard fixes the sequence of mt19937 but not that of its distributions, so a
    // seed gives the same mask everywhere.
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    std::mt19937 random(seed);
    for (int b = 0; b < blocks; ++b) {
        const int x = static_cast<int>(random() % static_cast<std::uint32_t>(width));
        const int y = static_cast<int>(random() % static_cast<std::uint32_t>(height));
        // The random point is the square's centre, so the square can stick out of the image, where
        // taking the submatrix would throw; the intersection cuts it. With x = 10 and side = 30 it
        // spans columns -20 to 39, of which 0 to 39 are blanked.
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
            // The upper bound is exclusive, so the noise is 0 to 23; the 8-bit addition that
            // follows saturates at 255 instead of wrapping.
            cv::randu(noise, 0, 24);
            image += noise;
        }
        const cv::Mat mask = blockMask(c.width, c.height, c.blocks, c.side, 7);
        const std::vector<cv::KeyPoint> expected = opencvFast(image, mask, c.threshold);
        std::vector<cv::KeyPoint> found;
        tracker::detectFastInMask(image, mask, c.threshold, found);
        // Fatal, because the loop below indexes both lists up to found's size.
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
    // 128 - 6 = 122 and 96 - 6 = 90, so a frame 3 pixels wide stays allowed. FAST compares a
    // centre with a circle of radius 3, which does not fit around a pixel of that frame, however
    // low the threshold.
    ring(cv::Rect(3, 3, 122, 90)).setTo(cv::Scalar(0));
    tracker::detectFastInMask(image, ring, 1, found);
    EXPECT_EQ(found.size(), opencvFast(image, ring, 1).size());
    EXPECT_TRUE(found.empty());

    tracker::detectFastInMask(cv::Mat(), cv::Mat(), 10, found);
    EXPECT_TRUE(found.empty());
}

} // namespace

namespace {

enum class FastPicture { FLAT, TEXTURED, NOISE, BINARY };

// cv::randu draws from cv::theRNG(), so its state is set before any noise is drawn to make the
// noise repeatable. The seed must not be 0: from that state the generator yields nothing but
// zeros.
cv::Mat fastPicture(FastPicture kind, int width, int height, std::uint32_t seed) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(128));
    cv::theRNG().state = seed;
    switch (kind) {
    case FastPicture::FLAT:
        break;
    case FastPicture::TEXTURED: {
        image = test::texturedImage(width, height, seed);
        cv::Mat noise(image.size(), CV_8UC1);
        cv::randu(noise, 0, 12);
        image += noise;
        break;
    }
    case FastPicture::NOISE:
        cv::randu(image, 0, 256);
        break;
    case FastPicture::BINARY:
        // Only 0 and 255: the largest scores, and ties between neighbours everywhere.
        cv::randu(image, 0, 2);
        image *= 255;
        break;
    }
    return image;
}

// Allowed pixels scattered one by one, so most allowed corners have blanked neighbours.
cv::Mat sparseFastMask(int width, int height, std::uint32_t seed) {
    cv::Mat mask(height, width, CV_8UC1);
    cv::theRNG().state = seed;
    // Draws 0 to 7, so the comparison below allows about one pixel in eight. It marks them with
    // 255 where blockMask uses 1: any non-zero value has to count as allowed.
    cv::randu(mask, 0, 8);
    return mask == 0;
}

TEST(MaskedFast, BothCodesGiveOpenCvsKeypointsToTheByte) {
    enum class Mask { ALL, BLOCKS, SPARSE };
    struct Case {
        int width, height;
        // Offset of the image inside a larger one (a view with its own row step).
        int left, top;
        FastPicture kind;
        Mask mask;
        std::vector<int> thresholds;
    };
    const std::vector<int> usual = {0, 1, 10, 25};
    // A centre needs 3 pixels on each side, so a row has width - 6 of them: 38 gives 32, 22 gives
    // 16, 7 gives one and 6 none. OpenCV clamps the threshold to 0 to 255, so -4 must act as 0 and
    // 300 as 255. A difference has to exceed the threshold, so black and white pictures can have
    // corners at 254 but none at 255.
    const Case cases[] = {
        {640, 480, 0, 0, FastPicture::TEXTURED, Mask::BLOCKS, usual},
        {640, 480, 0, 0, FastPicture::NOISE, Mask::ALL, {-4, 0, 10, 60, 127}},
        {257, 129, 3, 5, FastPicture::TEXTURED, Mask::SPARSE, usual},
        {101, 67, 1, 2, FastPicture::BINARY, Mask::ALL, {0, 100, 254, 255, 300}},
        {101, 67, 0, 0, FastPicture::BINARY, Mask::SPARSE, {0, 254}},
        {70, 41, 7, 1, FastPicture::NOISE, Mask::SPARSE, usual},  // last 32 columns overlap
        {38, 20, 0, 3, FastPicture::NOISE, Mask::ALL, usual},     // exactly 32 centres a row
        {37, 19, 2, 0, FastPicture::NOISE, Mask::BLOCKS, usual},  // 31 centres a row
        {22, 30, 0, 1, FastPicture::NOISE, Mask::SPARSE, usual},  // exactly 16 centres a row
        {21, 60, 2, 1, FastPicture::NOISE, Mask::ALL, usual},     // 15: one centre at a time
        {40, 9, 0, 0, FastPicture::TEXTURED, Mask::ALL, usual},
        {7, 7, 1, 1, FastPicture::NOISE, Mask::ALL, usual},       // a single centre
        {6, 30, 0, 0, FastPicture::NOISE, Mask::ALL, usual},      // no centre at all
        {30, 5, 0, 0, FastPicture::BINARY, Mask::ALL, usual},
        {120, 90, 0, 0, FastPicture::FLAT, Mask::ALL, usual},
    };
    std::uint32_t seed = 11;
    for (const Case &c : cases) {
        // Even with left = 0 the picture is 5 columns wider and 3 rows taller than the view. The
        // row step then differs from the view's width, and a read past the view's edge meets real
        // pixels that can change the result.
        const cv::Mat whole = fastPicture(c.kind, c.width + c.left + 5, c.height + c.top + 3, ++seed);
        const cv::Mat image = whole(cv::Rect(c.left, c.top, c.width, c.height));
        cv::Mat mask = c.mask == Mask::ALL      ? cv::Mat(c.height, c.width, CV_8UC1, cv::Scalar(1))
                       : c.mask == Mask::BLOCKS ? blockMask(c.width, c.height, 12, 9, seed)
                                                : sparseFastMask(c.width, c.height, seed);
        for (int threshold : c.thresholds) {
            const std::vector<cv::KeyPoint> expected = opencvFast(image, mask, threshold);
            for (tracker::FastCode code : {tracker::FastCode::BEST, tracker::FastCode::PORTABLE}) {
                std::vector<cv::KeyPoint> found;
                tracker::detectFastInMask(image, mask, threshold, found, code);
                // Sizes are compared first so that memcmp stays inside both lists, and empty lists
                // skip it because data() may then be null. A key point is seven 4-byte members
                // without padding, so the bytes also cover octave and class_id, which the first
                // test does not compare.
                const bool same =
                    found.size() == expected.size() &&
                    (found.empty() || std::memcmp(found.data(), expected.data(),
                                                  found.size() * sizeof(cv::KeyPoint)) == 0);
                EXPECT_TRUE(same) << c.width << "x" << c.height << " at " << c.left << "," << c.top
                                  << " threshold " << threshold << " portable "
                                  << (code == tracker::FastCode::PORTABLE) << ": " << found.size()
                                  << " against " << expected.size();
            }
        }
    }
}

TEST(MaskedFast, ScoresOfAnImageOfAnotherSizeStartFromAClearPlane) {
    // The score buffer is kept between calls: a smaller image after a larger
    // one, and the larger one again, must not see the other's scores.
    const cv::Mat large = fastPicture(FastPicture::NOISE, 200, 150, 3);
    const cv::Mat small = fastPicture(FastPicture::BINARY, 90, 60, 4);
    // The black and white picture in the middle brings the highest scores, so any left in the
    // buffer could suppress corners when the large picture returns.
    for (const cv::Mat &image : {large, small, large}) {
        const cv::Mat mask = sparseFastMask(image.cols, image.rows, 5);
        const std::vector<cv::KeyPoint> expected = opencvFast(image, mask, 10);
        std::vector<cv::KeyPoint> found;
        tracker::detectFastInMask(image, mask, 10, found);
        ASSERT_EQ(found.size(), expected.size());
        EXPECT_EQ(std::memcmp(found.data(), expected.data(), found.size() * sizeof(cv::KeyPoint)),
                  0);
    }
}

TEST(MaskedFast, StrongestFirstIsTheStableSortByResponse) {
    // Positions number the key points, so a changed order among equals shows.
    const auto points = [](const std::vector<float> &responses) {
        std::vector<cv::KeyPoint> keypoints;
        for (std::size_t i = 0; i < responses.size(); ++i) {
            keypoints.emplace_back(static_cast<float>(i), 0.0f, 7.0f, -1.0f, responses[i]);
        }
        return keypoints;
    };
    std::mt19937 random(5);
    std::vector<float> manyTies(5000), spread(3000);
    // Only 10 to 13 occur, so about 1250 points share each value; spread draws from the whole
    // range 0 to 255.
    for (float &r : manyTies) r = static_cast<float>(random() % 4 + 10);
    for (float &r : spread) r = static_cast<float>(random() % 256);
    // In the fourth list -0.0 equals 0.0, so the expected order by index is 1, 3, 4, 0, 2, 5; a
    // sort that told the two zeros apart by their bits could break it.
    const std::vector<std::vector<float>> cases = {
        {},
        {7.0f},
        {3.0f, 3.0f, 3.0f, 3.0f},
        {0.0f, 255.0f, 0.0f, 255.0f, 128.0f, -0.0f},
        manyTies,
        spread,
        // Not FAST scores: the plain stable sort must take them.
        {2.5f, 3.0f, 2.5f, 1.0f},
        {300.0f, 12.0f, 300.0f, -4.0f},
    };
    for (const std::vector<float> &responses : cases) {
        std::vector<cv::KeyPoint> expected = points(responses);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                             // Has to be strictly greater: with >= two equal responses would each
                             // precede the other, which std::stable_sort does not permit.
                             return a.response > b.response;
                         });
        std::vector<cv::KeyPoint> found = points(responses);
        tracker::sortStrongestFirst(found);
        ASSERT_EQ(found.size(), expected.size());
        EXPECT_TRUE(found.empty() || std::memcmp(found.data(), expected.data(),
                                                 found.size() * sizeof(cv::KeyPoint)) == 0)
            << responses.size() << " responses";
    }
}

} // namespace
