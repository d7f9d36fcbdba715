/*
 * Checks the descriptor code from the image pyramid up to the matching of map points, mainly by
 * comparing it with OpenCV, with rules written out again in the tests, or with numbers worked out
 * by hand. The usual path is a parameter set, a `Descriptors` back end made from it, a detector
 * made by that back end, and a `CameraDescriptors` store which the detector fills and `utils()`
 * then matches. Small helpers build detectors, corner pictures, descriptor bytes and a fake map,
 * so that a test states only what differs. Each test makes its own stores and back ends, but
 * random pictures come from OpenCV's global generator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tracker/descriptors/map_descriptor_queries.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptor_properties.hpp"
#include "tracker/descriptors/descriptor_utils.hpp"
#include "tracker/descriptors/descriptors.hpp"
#include "tracker/descriptors/orb_blur.hpp"
#include "tracker/descriptors/orb_kernels.hpp"
#include "tracker/descriptors/slam_image_pyramid.hpp"

namespace {

using slam::CameraDescriptors;
using Kind = odometry::ParametersSlam::SlamDescriptorType;

// The prefix is compared literally, so these tests depend on its exact spelling, including the
// colon and the letter after it; the text that follows is not checked.
const std::string INTERNAL_ERROR = "Tervalo error: x:";

// Searching backwards from position 0 can only match at position 0, so this is a "starts with"
// test: a text that holds the prefix further on gives false.
bool isInternalError(const std::string &text) { return text.rfind(INTERNAL_ERROR, 0) == 0; }

// Changes only the descriptor kind and leaves the other settings at their defaults. The setting is
// a plain int, hence the cast; tests that want a number outside the kinds set the field
// themselves.
odometry::Parameters parametersOfKind(Kind kind) {
    odometry::Parameters parameters;
    parameters.slam.slamDescriptorType = int(kind);
    return parameters;
}

// One ORB store of an image with the own detector.
struct OrbRun {
    // Member order matters. The copy of the parameters is initialised first because the back end
    // and the detector are created from it, and the detector, declared last, is destroyed before
    // the back end that made it.
    odometry::Parameters parameters;
    std::unique_ptr<slam::Descriptors> descriptors;
    std::unique_ptr<slam::Descriptors::Detector> detector;

    OrbRun(int width, int height, int budget, const odometry::Parameters &given = {})
        : parameters(given), descriptors(slam::Descriptors::create(parameters)),
          detector(descriptors->createDetector(width, height, budget, 0.0f, parameters)) {}

    // Each call fills a fresh store while the detector is reused, so a test can run several images
    // through one detector and compare the results. A null mask means that the whole image may
    // give keypoints.
    CameraDescriptors run(const cv::Mat &image, const cv::Mat *mask = nullptr) {
        CameraDescriptors store;
        detector->detectAndCompute(image, store, mask);
        return store;
    }
};

// Gives one octave per descriptor of keypoint `k`, not per keypoint: a merged keypoint yields
// several entries. The ORB back ends keep the octave in an observation's `first`.
std::vector<std::int32_t> octavesOf(const CameraDescriptors &store, std::size_t k) {
    std::vector<std::int32_t> octaves;
    for (const CameraDescriptors::Observation &o : store.getObservations(k)) {
        octaves.push_back(o.first);
    }
    return octaves;
}

// ---- Pyramid ---------------------------------------------------------------

TEST(Descriptors, PyramidLevelSizes) {
    odometry::ParametersSlam settings;
    auto pyramid = slam::ImagePyramid::create(640, 480, settings);
    // The sizes are 640 and 480 divided by 1.2 to the power of the level, each rounded to the
    // nearest whole pixel from the full size and not from the level before. Level 3 divides by
    // 1.728: 370.37 by 277.78 becomes 370 by 278.
    const std::vector<std::pair<int, int>> expected = {{640, 480}, {533, 400}, {444, 333},
                                                       {370, 278}, {309, 231}, {257, 193},
                                                       {214, 161}, {179, 134}};
    // Stops the test on a wrong count, since the loop below asks for as many levels as there are
    // expected sizes.
    ASSERT_EQ(pyramid->levelCount(), expected.size());
    pyramid->build(test::texturedImage(640, 480, 3));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pyramid->level(i).cols, expected[i].first) << i;
        EXPECT_EQ(pyramid->level(i).rows, expected[i].second) << i;
        EXPECT_EQ(pyramid->level(i).type(), CV_8UC1);
    }
    // Eight levels have the indices 0 to 7, so 8 is the first one past the end and must throw
    // rather than read beyond the levels.
    EXPECT_THROW(pyramid->level(8), std::out_of_range);

    // With no levels there is nowhere to put the image. Creation and build stand in one statement,
    // so the check holds whichever of the two throws.
    settings.orbPyramidLevels = 0;
    EXPECT_THROW(slam::ImagePyramid::create(640, 480, settings)->build(cv::Mat(480, 640, CV_8UC1)),
                 std::out_of_range);
}

TEST(Descriptors, PyramidLevelsAreBilinearResizesAndVisualizeStacksThem) {
    odometry::ParametersSlam settings;
    // Two levels at a factor of 2 halve 64x48 exactly to 32x24, so the expected level can be made
    // with a single resize and no rounding of sizes is involved.
    settings.orbPyramidLevels = 2;
    settings.orbScaleFactor = 2.0f;
    auto pyramid = slam::ImagePyramid::create(64, 48, settings);
    const cv::Mat image = test::texturedImage(64, 48, 5);
    pyramid->build(image);
    cv::Mat half;
    cv::resize(image, half, cv::Size(32, 24), 0.0, 0.0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(pyramid->level(0), image, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(pyramid->level(1), half, cv::NORM_INF), 0.0);

    // The debug picture has the size of level 0, with level 1 drawn over its top left corner. The
    // three rectangles checked below, 32x24, 32x48 and 32x24, together cover the whole 64x48
    // picture, so a stray pixel anywhere would be noticed.
    cv::Mat shown;
    pyramid->visualize(shown);
    ASSERT_EQ(shown.size(), image.size());
    EXPECT_EQ(cv::norm(shown(cv::Rect(0, 0, 32, 24)), half, cv::NORM_INF), 0.0);
    EXPECT_EQ(
        cv::norm(shown(cv::Rect(32, 0, 32, 48)), image(cv::Rect(32, 0, 32, 48)), cv::NORM_INF),
        0.0);
    EXPECT_EQ(
        cv::norm(shown(cv::Rect(0, 24, 32, 24)), image(cv::Rect(0, 24, 32, 24)), cv::NORM_INF),
        0.0);

    // The own ORB detector shows its pyramid the same way.
    odometry::Parameters parameters;
    parameters.slam = settings;
    OrbRun orb(64, 48, 100, parameters);
    // `visualize` takes no image, so the detector has to process one first; it then shows the
    // pyramid left by that run.
    orb.run(image);
    cv::Mat fromDetector;
    orb.detector->visualize(fromDetector);
    EXPECT_EQ(cv::norm(fromDetector, shown, cv::NORM_INF), 0.0);
}

// ---- ORB building blocks ---------------------------------------------------

TEST(Descriptors, PatchHalfWidthsAndLevelBudgets) {
    // Entry v is how far the round patch reaches sideways in row v. The shape is symmetric about
    // its diagonal: rows 0 to 3 reach 15 columns, so row 15 reaches 3, and rows 0 to 6 reach at
    // least 14, so row 14 reaches 6. Only the first 16 of the 17 entries are compared.
    const std::array<int, 17> widths = slam::orbPatchHalfWidths();
    const std::vector<int> expectedWidths = {15, 15, 15, 15, 14, 14, 14, 13,
                                             13, 12, 11, 10, 9,  8,  6,  3};
    EXPECT_EQ(std::vector<int>(widths.begin(), widths.begin() + 16), expectedWidths);

    odometry::ParametersSlam settings;
    auto pyramid = slam::ImagePyramid::create(640, 480, settings);
    std::vector<std::pair<int, int>> sizes;
    // The sizes are read from a pyramid that was created but never given an image, so level sizes
    // have to be known from creation on.
    for (std::size_t i = 0; i < pyramid->levelCount(); ++i) {
        sizes.emplace_back(pyramid->level(i).cols, pyramid->level(i).rows);
    }
    // The numbers fit a split by level area, with each share rounded down and the rest given to
    // level 0. The areas add up to 950532 pixels, so level 0 gets 500 * 307200 / 950532 = 161.59,
    // thus 161; the rounded shares sum to 497, and the 3 left over make it 164.
    EXPECT_EQ(slam::orbLevelBudgets(sizes, 500),
              (std::vector<int>{164, 112, 77, 54, 37, 26, 18, 12}));
    EXPECT_EQ(slam::orbLevelBudgets(sizes, 0), std::vector<int>(8, 0));
    // A single level receives the whole budget, so nothing is lost to rounding.
    EXPECT_EQ(slam::orbLevelBudgets({{640, 480}}, 37), std::vector<int>{37});
}

// The sampling table and the orientation equal OpenCV's ORB: with OpenCV's
// round-to-nearest sampling our table reproduces its descriptors bit for bit.
TEST(Descriptors, SamplingPatternAndOrientationAgreeWithOpenCvOrb) {
    const cv::Mat image = test::texturedImage(320, 240, 11, 2.0);
    // One level only: the keypoints then lie in the pixels of `image` itself, and the patch can be
    // sampled there without any scaling.
    cv::Ptr<cv::ORB> orb = cv::ORB::create(300, 1.2f, 1);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat expected;
    orb->detectAndCompute(image, cv::noArray(), keyPoints, expected);
    // Also gives the flip limits below some meaning: with more than 100 keypoints the limit per
    // test is at least 5 and not 0.
    ASSERT_GT(keyPoints.size(), 100u);

    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    const auto &pattern = slam::orbSamplingPattern();
    const std::array<int, 17> widths = slam::orbPatchHalfWidths();
    // OpenCV blurs its pyramid in place, which can differ from our blur by one
    // grey level, so a test between two nearly equal values may flip now and
    // then; a wrong table entry would flip that test for about half of them.
    std::array<std::size_t, 256> flips{};
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        const cv::KeyPoint &k = keyPoints[i];
        const int x = cvRound(k.pt.x);
        const int y = cvRound(k.pt.y);
        // Both angles are in degrees. The orientation is taken from the unblurred image, while the
        // comparisons below read the blurred one.
        EXPECT_NEAR(slam::orbIntensityAngle(image, x, y, widths), k.angle, 1e-3f) << i;
        const float a = k.angle * static_cast<float>(CV_PI / 180.0);
        const float c = std::cos(a);
        const float s = std::sin(a);
        // Rotates the pattern offset (px, py) by the keypoint's angle and then rounds it to the
        // nearest pixel. The row comes first in `at`, so the y part of the rotation is the first
        // argument.
        const auto value = [&](int px, int py) {
            return blurred.at<std::uint8_t>(y + cvRound(px * s + py * c),
                                            x + cvRound(px * c - py * s));
        };
        const std::uint8_t *theirs = expected.ptr(static_cast<int>(i));
        for (int t = 0; t < 256; ++t) {
            const auto &p = pattern[t];
            const bool ours = value(p[0], p[1]) < value(p[2], p[3]);
            // Bit t of a descriptor is bit t % 8, counted from the lowest, of byte t / 8: test 10
            // is bit 2 of byte 1. The shift binds tighter than the `&`, so the wanted bit is moved
            // down before it is masked.
            flips[t] += ours != static_cast<bool>(theirs[t / 8] >> (t % 8) & 1);
        }
    }
    std::size_t total = 0;
    for (int t = 0; t < 256; ++t) {
        // Two limits work together. A wrong table entry shows up as many flips in one test, so
        // each test may flip for at most 5% of the keypoints; with 300 keypoints that is 15. The
        // sum below bounds small differences spread over the tests to 0.2% of the comparisons,
        // fewer than 153 of 76800.
        EXPECT_LE(flips[t], keyPoints.size() / 20) << "test " << t;
        total += flips[t];
    }
    EXPECT_LT(total, keyPoints.size() * 256 / 500);
}

// ---- Own ORB detector ------------------------------------------------------

// The descriptor's bits are the pattern's tests at the rotated offsets, each
// offset rounded by adding 0.5 in double and truncating: checked against that
// rule written out per sample, at every whole degree and at angles between.
TEST(Descriptors, DescribeSamplesTheRotatedPatternAsRounded) {
    // The patch is centred at (32, 32), which leaves 32 pixels to the left and above and 31 to the
    // right and below for the rotated offsets. The rule below reads without a border check of its
    // own.
    cv::Mat image(64, 64, CV_8UC1);
    cv::randu(image, 0, 256);
    const auto &pattern = slam::orbSamplingPattern();
    // The products are formed in float on purpose: an offset close to a rounding edge could land
    // on another pixel if the rotation were computed in a wider type.
    const auto sample = [&](float c, float s, int px, int py) {
        const float column = float(px) * c - float(py) * s;
        const float row = float(px) * s + float(py) * c;
        // The cast cuts towards zero, so negative offsets do not round to nearest: -1.2 becomes
        // -0.7 and then 0, where nearest would be -1. For positive offsets the two agree, as 1.2
        // becomes 1.7 and then 1.
        return image.at<std::uint8_t>(32 + int(double(row) + 0.5), 32 + int(double(column) + 0.5));
    };
    for (int step = 0; step < 720; ++step) {
        // Steps are half degrees from 0 up to 359.5, and each third one is moved by 0.123: steps
        // 0, 1, 2 and 3 give 0.123, 0.5, 1 and 1.623 degrees.
        const float angle = 0.5f * float(step) + (step % 3 == 0 ? 0.123f : 0.0f);
        const float c = std::cos(angle * 0.017453292f);
        const float s = std::sin(angle * 0.017453292f);
        std::array<std::uint8_t, 32> expected{};
        for (int t = 0; t < 256; ++t) {
            if (sample(c, s, pattern[t][0], pattern[t][1]) < sample(c, s, pattern[t][2], pattern[t][3])) {
                expected[std::size_t(t / 8)] |= std::uint8_t(1u << (t % 8));
            }
        }
        std::array<std::uint8_t, 32> described{};
        slam::orbDescribe(image, 32, 32, angle, described.data());
        // Stops at the first angle that differs, since one wrong rounding rule would otherwise
        // report hundreds of failures.
        ASSERT_EQ(described, expected) << "angle " << angle;
    }
}

// The levels' blur must be OpenCV's to the byte, on both codes: the level
// sizes of a 640x480 pyramid, rows shorter than the 16 lanes or with a last
// chunk that overlaps, images thinner than the mirrored border (which then
// mirrors more than once), and the extremes of 0/255 pictures.
TEST(Descriptors, LevelBlurIsOpenCvsGaussianToTheByte) {
    enum class Picture { NOISE, BINARY, TEXTURED };
    struct Case {
        int width, height;
        Picture picture;
    };
    // The 7x7 kernel reaches 3 pixels beyond the centre. In a row of 3 pixels, index -3 mirrors to
    // 3, which is still outside, and then to 1; in a row of one pixel each index ends at 0. A
    // width of 33 leaves one pixel after two chunks of 16, and 17 leaves one after a single chunk.
    const Case cases[] = {
        {640, 480, Picture::TEXTURED}, {533, 400, Picture::NOISE}, {179, 134, Picture::BINARY},
        {33, 20, Picture::NOISE},      {16, 16, Picture::BINARY},  {15, 9, Picture::NOISE},
        {17, 3, Picture::NOISE},       {3, 17, Picture::BINARY},   {1, 1, Picture::NOISE},
        {2, 5, Picture::NOISE},        {64, 1, Picture::BINARY},
    };
    // Fixes the state of OpenCV's global generator, so the random pictures are the same in each
    // run, whichever tests ran before.
    cv::theRNG().state = 21;
    for (const Case &c : cases) {
        cv::Mat image(c.height, c.width, CV_8UC1);
        if (c.picture == Picture::TEXTURED) {
            image = test::texturedImage(c.width, c.height, 4);
        } else {
            // The upper bound of `randu` is exclusive: 256 gives the values 0 to 255, and 2 gives
            // 0 or 1, which the next line stretches to 0 or 255.
            cv::randu(image, 0, c.picture == Picture::NOISE ? 256 : 2);
            if (c.picture == Picture::BINARY) image *= 255;
        }
        cv::Mat expected;
        cv::GaussianBlur(image, expected, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
        // Both codes are held against the same OpenCV result, so they must also agree with each
        // other, and a machine's choice of code cannot change the descriptors.
        for (const slam::BlurCode code : {slam::BlurCode::BEST, slam::BlurCode::PORTABLE}) {
            cv::Mat blurred;
            slam::orbBlur(image, blurred, code);
            ASSERT_EQ(blurred.size(), expected.size());
            bool same = true;
            // Compares row by row and only `cols` bytes of each, because the rows of a `cv::Mat`
            // need not follow each other without gaps.
            for (int y = 0; y < image.rows; ++y) {
                same = same && std::memcmp(blurred.ptr(y), expected.ptr(y), std::size_t(image.cols)) == 0;
            }
            EXPECT_TRUE(same) << c.width << "x" << c.height << " portable " << (code == slam::BlurCode::PORTABLE);
        }
    }
    // A view reads only its own pixels: the same as its copy.
    cv::Mat whole(60, 90, CV_8UC1);
    cv::randu(whole, 0, 256);
    // The view has real neighbours on all four sides within `whole`. OpenCV's filters read such
    // neighbours unless told to isolate the view, whereas this blur must mirror at the view's own
    // edge; the clone has no neighbours to read.
    const cv::Mat view = whole(cv::Rect(7, 5, 70, 41));
    cv::Mat fromView, fromCopy;
    slam::orbBlur(view, fromView);
    slam::orbBlur(view.clone(), fromCopy);
    EXPECT_EQ(cv::countNonZero(fromView != fromCopy), 0);
}

// Runs the whole detector and ties it to the budgets worked out for the same sizes and the same
// total of 500. A budget is an upper limit: a level with too few corners may stay below it.
TEST(Descriptors, LevelBudgetsBoundTheKeyPointsOfEachLevel) {
    OrbRun orb(640, 480, 500);
    const CameraDescriptors store = orb.run(test::texturedImage(640, 480, 21, 2.0));
    const std::vector<int> budgets = {164, 112, 77, 54, 37, 26, 18, 12};
    std::vector<int> perLevel(8, 0);
    ASSERT_EQ(store.descriptorLength(), 32u);
    for (std::size_t k = 0; k < store.size(); ++k) {
        const std::vector<std::int32_t> octaves = octavesOf(store, k);
        // Merging is off by default: one descriptor per keypoint.
        ASSERT_EQ(octaves.size(), 1u);
        ASSERT_GE(octaves[0], 0);
        ASSERT_LT(octaves[0], 8);
        ++perLevel[octaves[0]];
        const CameraDescriptors::KeyPoint &p = store.getKeyPoint(k);
        // The own detector leaves these optional fields unset, unlike the OpenCV back end, so code
        // that reads them has to look at `present` first.
        EXPECT_FALSE(p.response.present || p.size.present || p.angle.present);
        // Positions are in pixels of the full image, also for keypoints of higher levels. The
        // margin is 19 pixels on each side: 640 - 19 = 621 and 480 - 19 = 461 are the first values
        // outside.
        EXPECT_TRUE(p.x >= 19.0f && p.x < 621.0f && p.y >= 19.0f && p.y < 461.0f) << k;
    }
    for (int level = 0; level < 8; ++level)
        EXPECT_LE(perLevel[level], budgets[level]) << level;
    // A richly textured image fills most of the budget.
    EXPECT_GT(perLevel[0], 100);
    EXPECT_GT(store.size(), 300u);
}

TEST(Descriptors, ImageWithoutCornersGivesAnEmptyStore) {
    OrbRun orb(160, 120, 100);
    CameraDescriptors store;
    // The store starts with a keypoint in it, so the test also shows that a detection replaces the
    // old contents even when it finds nothing.
    store.addKeyPoint({});
    orb.detector->detectAndCompute(cv::Mat(120, 160, CV_8UC1, cv::Scalar(80)), store, nullptr);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.descriptorLength(), 0u);
}

// A bright quadrant whose only corner lies at (cx, cy); `flip` makes the
// bright part the top-left one. Blurred, so that one pixel has the strongest
// corner score.
cv::Mat cornerImage(int width, int height, int cx, int cy, bool flip) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(40));
    // Both rectangles contain (cx, cy) as their corner pixel, hence the `+ 1`: with cx = 60 the
    // flipped one covers columns 0 to 60, the other one columns 60 to the right edge.
    const cv::Rect bright =
        flip ? cv::Rect(0, 0, cx + 1, cy + 1) : cv::Rect(cx, cy, width - cx, height - cy);
    image(bright).setTo(200);
    // A kernel size of 0x0 lets OpenCV derive the size from the sigma of 1.
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.0);
    return image;
}

TEST(Descriptors, BorderRuleKeepsKeyPointsNineteenPixelsInside) {
    constexpr int W = 120;
    constexpr int H = 100;
    odometry::Parameters parameters;
    // With a single level the one corner can give only one keypoint, so a store size of 1 or 0
    // tells directly whether it was kept.
    parameters.slam.orbPyramidLevels = 1;
    OrbRun orb(W, H, 10, parameters);
    for (const bool flip : {false, true}) {
        // Where the detector puts the corner relative to the drawn one.
        const CameraDescriptors centred = orb.run(cornerImage(W, H, 60, 50, flip));
        ASSERT_EQ(centred.size(), 1u);
        // The detector may find the blurred corner a little beside the drawn one, and differently
        // for each orientation. The offset is measured here once, far from the borders, and taken
        // off again when the corner is drawn for a case.
        const int dx = static_cast<int>(centred.getKeyPoint(0).x + 0.5f) - 60;
        const int dy = static_cast<int>(centred.getKeyPoint(0).y + 0.5f) - 50;
        // Rounded keypoint positions: the first and last kept ones, and their
        // neighbours outside.
        const std::vector<std::pair<std::pair<int, int>, bool>> cases = {
            {{19, 50}, true},     {{18, 50}, false},    {{60, 19}, true},
            {{60, 18}, false},    {{W - 20, 50}, true}, {{W - 19, 50}, false},
            {{60, H - 20}, true}, {{60, H - 19}, false}};
        // A position p is kept when 19 <= p < size - 19. For the width of 120 the last kept column
        // is 100 and the first dropped one is 101; for the height of 100 the last kept row is 80.
        for (const auto &[position, kept] : cases) {
            const auto [x, y] = position;
            // Draws the corner at the wanted position minus the measured offset, so the detected
            // keypoint, and not the drawn corner, lands on (x, y).
            const CameraDescriptors store = orb.run(cornerImage(W, H, x - dx, y - dy, flip));
            ASSERT_EQ(store.size(), kept ? 1u : 0u) << x << ", " << y << " flip " << flip;
            if (kept) {
                EXPECT_EQ(store.getKeyPoint(0).x, static_cast<float>(x));
                EXPECT_EQ(store.getKeyPoint(0).y, static_cast<float>(y));
            }
        }
    }
}

// Uses one image with one corner that both levels detect, first with merging off to learn the two
// positions, then with a radius above their distance and with one just below it.
TEST(Descriptors, NearbyDescriptorsOfDifferentLevelsMergeWithinTheRadius) {
    constexpr int W = 200;
    constexpr int H = 160;
    const cv::Mat image = cornerImage(W, H, 100, 80, false);
    odometry::Parameters parameters;
    parameters.slam.orbPyramidLevels = 2;

    // Off (default radius): one keypoint per level, the level-1 one scaled to level 0.
    const CameraDescriptors apart = OrbRun(W, H, 10, parameters).run(image);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_EQ(octavesOf(apart, 0), std::vector<std::int32_t>{0});
    EXPECT_EQ(octavesOf(apart, 1), std::vector<std::int32_t>{1});
    const float dx = apart.getKeyPoint(1).x - apart.getKeyPoint(0).x;
    const float dy = apart.getKeyPoint(1).y - apart.getKeyPoint(0).y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    // Both limits are needed later: the distance must be below the radius of 3 for the two to
    // join, and above 0 so that a radius of 0.99 times the distance is still positive and too
    // small.
    ASSERT_GT(distance, 0.0f);
    ASSERT_LT(distance, 3.0f);
    // A level-1 position is multiplied by the scale factor and not rounded afterwards, so its x
    // has a fraction.
    EXPECT_NE(std::fmod(apart.getKeyPoint(1).x, 1.0f), 0.0f);

    // On: the level-1 descriptor joins the level-0 keypoint, which keeps its position.
    parameters.slam.orbTrackedFeatureRadius = 3.0f;
    const CameraDescriptors joined = OrbRun(W, H, 10, parameters).run(image);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined.descriptorCount(), 2u);
    EXPECT_EQ(joined.getKeyPoint(0).x, apart.getKeyPoint(0).x);
    EXPECT_EQ(joined.getKeyPoint(0).y, apart.getKeyPoint(0).y);
    const CameraDescriptors::ObservationRange range = joined.getObservations(0);
    for (std::size_t i = 0; i < 2; ++i) {
        const CameraDescriptors::Observation ours = range.at(i);
        // Descriptor i of the merged keypoint is compared with the only descriptor of separate
        // keypoint i. This fixes the order, level 0 before level 1, and shows that merging alters
        // neither the octave, the second value nor the bytes.
        const CameraDescriptors::Observation theirs = apart.getObservations(i).at(0);
        EXPECT_EQ(ours.first, theirs.first);
        EXPECT_EQ(ours.second, theirs.second);
        EXPECT_EQ(std::memcmp(ours.descriptor, theirs.descriptor, 32), 0);
    }

    // A radius at or below the distance keeps them apart.
    parameters.slam.orbTrackedFeatureRadius = distance * 0.99f;
    EXPECT_EQ(OrbRun(W, H, 10, parameters).run(image).size(), 2u);
}

// The mask is given once, at the size of the image, and has to hold for the smaller levels too,
// where its border falls between pixels.
TEST(Descriptors, MaskInImagePixelsAppliesToEveryLevel) {
    constexpr int W = 320;
    constexpr int H = 240;
    const cv::Mat image = test::texturedImage(W, H, 8, 2.0);
    cv::Mat mask(H, W, CV_8UC1, cv::Scalar(255));
    // A mask value of 0 forbids keypoints: columns 160 to 319 are closed, columns 0 to 159 stay
    // open.
    mask(cv::Rect(W / 2, 0, W / 2, H)).setTo(0);
    OrbRun orb(W, H, 300);
    const CameraDescriptors store = orb.run(image, &mask);
    ASSERT_GT(store.size(), 50u);
    std::vector<bool> levelSeen(8, false);
    for (std::size_t k = 0; k < store.size(); ++k) {
        // One pixel of slack beyond column 160, since a pixel of a higher level covers more than
        // one pixel of the full image and its scaled position cannot follow the edge exactly.
        EXPECT_LT(store.getKeyPoint(k).x, W / 2.0f + 1.0f) << k;
        levelSeen[octavesOf(store, k)[0]] = true;
    }
    // Without keypoints from these levels, the loop above would have tested the mask on level 0
    // alone.
    EXPECT_TRUE(levelSeen[1] && levelSeen[2]);
    // An empty mask is no mask.
    EXPECT_EQ(orb.run(image, &static_cast<const cv::Mat &>(cv::Mat())).size(),
              orb.run(image).size());

    // A mask of another size is refused rather than scaled, and the message names the mask first,
    // each as width x height. The next mask has the right size, so there only the pixel type can
    // be at fault.
    const cv::Mat small(H / 2, W / 2, CV_8UC1, cv::Scalar(255));
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { orb.run(image, &small); }),
              "Tervalo error: Descriptor mask of 160x120 for an image of 320x240.");
    const cv::Mat wide(H, W, CV_16UC1, cv::Scalar(1));
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { orb.run(image, &wide); }),
              "Tervalo error: Descriptor mask is not 8-bit grey.");
}

// Fraction of the keypoints of `second` with a counterpart in `first` (a
// keypoint within `tolerance` of their true position) that match one.
double correctMatchFraction(const CameraDescriptors &first, const CameraDescriptors &second,
                            const Eigen::Matrix3d &secondToFirst, double tolerance) {
    odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters);
    std::vector<cv::DMatch> matches;
    // In the matches, `trainIdx` is a keypoint of the first store and `queryIdx` one of the
    // second. The arguments therefore must not be swapped, or the positions below would be looked
    // up in the wrong store.
    descriptors->utils().matchDescriptors(first, second, matches);
    const auto truePosition = [&](std::size_t k) {
        const CameraDescriptors::KeyPoint &p = second.getKeyPoint(k);
        // Applies the 3x3 transform to the point in homogeneous form; the division by the third
        // component also allows transforms with perspective.
        const Eigen::Vector3d h = secondToFirst * Eigen::Vector3d(p.x, p.y, 1.0);
        return Eigen::Vector2d(h.x() / h.z(), h.y() / h.z());
    };
    const auto near = [&](const Eigen::Vector2d &position, std::size_t k) {
        const CameraDescriptors::KeyPoint &p = first.getKeyPoint(k);
        return (Eigen::Vector2d(p.x, p.y) - position).norm() < tolerance;
    };
    int matchable = 0;
    int correct = 0;
    // The matcher returns a nearest neighbour for each descriptor, however far away it is. Poor
    // matches are therefore still in the list, and what counts as matchable has to be decided here
    // by position.
    EXPECT_EQ(matches.size(), second.descriptorCount());
    for (const cv::DMatch &match : matches) {
        const Eigen::Vector2d position = truePosition(match.queryIdx);
        bool hasCounterpart = false;
        for (std::size_t k = 0; k < first.size() && !hasCounterpart; ++k) {
            hasCounterpart = near(position, k);
        }
        // A keypoint whose true position was not detected in the first image has no right answer,
        // so it counts neither for nor against the matcher.
        if (!hasCounterpart) continue;
        ++matchable;
        if (near(position, match.trainIdx)) ++correct;
    }
    EXPECT_GT(matchable, 100);
    // The check above reports a failure but does not stop, so the division still has to be
    // protected from a count of zero.
    return matchable > 0 ? double(correct) / matchable : 0.0;
}

TEST(Descriptors, MatchesAnImageWithItselfAndItsRotation) {
    constexpr int W = 640;
    constexpr int H = 480;
    const cv::Mat image = test::texturedImage(W, H, 31, 2.5);
    OrbRun orb(W, H, 500);
    const CameraDescriptors original = orb.run(image);
    // The same store on both sides with a tolerance of half a pixel: a keypoint should find
    // itself. The limit is below 1 because a tie goes to the earlier keypoint, which may lie
    // elsewhere.
    EXPECT_GE(correctMatchFraction(original, original, Eigen::Matrix3d::Identity(), 0.5), 0.9);

    // 30 degrees about the image centre.
    const double angle = 30.0 * M_PI / 180.0;
    // Moves the image centre to the origin. Pixels have whole coordinates from 0 to 639, so the
    // centre is at 319.5 and not at 320.
    Eigen::Matrix3d toCentre = Eigen::Matrix3d::Identity();
    toCentre.block<2, 1>(0, 2) = Eigen::Vector2d(-(W - 1) / 2.0, -(H - 1) / 2.0);
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    rotation.block<2, 2>(0, 0) << std::cos(angle), -std::sin(angle), std::sin(angle),
        std::cos(angle);
    // Read from right to left: centre to the origin, rotation, and back. `rotate` takes original
    // positions to rotated ones, so its inverse is passed below to bring the rotated keypoints
    // back.
    const Eigen::Matrix3d rotate = toCentre.inverse() * rotation * toCentre;
    const CameraDescriptors rotated = orb.run(test::warpedImage(image, rotate));
    // Without orientation (angles forced to 0) this falls to about 3%.
    EXPECT_GE(correctMatchFraction(original, rotated, rotate.inverse(), 3.0), 0.6);
}

// ---- Properties and factories ----------------------------------------------

TEST(Descriptors, PropertiesOfEachKind) {
    struct Case {
        Kind kind;
        std::size_t bytes;
        float maxScaleRatio;
        float maxDistance;
    };
    const std::vector<Case> cases = {
        {Kind::ORB, 32, 2.4f, 25.6f},          {Kind::OPENCV_ORB, 32, 2.4f, 25.6f},
        {Kind::OPENCV_SIFT, 512, 10.0f, 1e5f}, {Kind::FLOAT256, 1024, 10.0f, 0.6f},
        {Kind::FLOAT128_A, 512, 10.0f, 0.6f},  {Kind::FLOAT128_D, 512, 10.0f, 0.6f},
        {Kind::ONNX, 1024, 10.0f, 0.6f}};
    for (const Case &c : cases) {
        const odometry::Parameters parameters = parametersOfKind(c.kind);
        auto properties = slam::DescriptorProperties::create(parameters.slam);
        EXPECT_EQ(properties->descriptorBytes(), c.bytes) << int(c.kind);
        EXPECT_FLOAT_EQ(properties->maxScaleRatio(), c.maxScaleRatio) << int(c.kind);
        // The distance limit is asked for with a ratio of 0.1. For the binary kinds this is a
        // share of the bits: 32 bytes have 256 bits, and a tenth of them is 25.6.
        EXPECT_FLOAT_EQ(properties->maxDistance(c.bytes, 0.1f), c.maxDistance) << int(c.kind);
        EXPECT_EQ(properties->maxViewAngleDegrees(), 60.0f);
    }
    // The setting is an int and can hold a number that is no kind; such a number has to raise an
    // internal error and not fall back to a default.
    for (const int kind : {-1, 9}) {
        odometry::Parameters parameters;
        parameters.slam.slamDescriptorType = kind;
        EXPECT_TRUE(isInternalError(test::exceptionText<std::runtime_error>(
            [&] { slam::DescriptorProperties::create(parameters.slam); })));
    }
    for (const Kind kind : {Kind::ORB, Kind::OPENCV_ORB}) {
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                      slam::DescriptorProperties::createFloat32(parametersOfKind(kind).slam);
                  }),
                  "Tervalo error: DescriptorsPropertiesFloat32 does not support ORB");
    }
}

TEST(Descriptors, HammingAndSquaredEuclideanDistances) {
    auto orb = slam::DescriptorProperties::create(parametersOfKind(Kind::ORB).slam);
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    EXPECT_EQ(orb->distance(a.data(), b.data(), 4), 0.0f);
    // The bytes add 8, 2 and 1 differing bits, 11 in total. A word is 8 bytes, so byte 0 is in
    // word 0, byte 13 in word 1 and byte 31 in word 3; with one word only the 8 bits of byte 0
    // remain.
    b[0] = 0xFF;
    b[31] = 0x81;
    b[13] = 0x10;
    EXPECT_EQ(orb->distance(a.data(), b.data(), 4), 11.0f);
    // Only `words` words count.
    EXPECT_EQ(orb->distance(a.data(), b.data(), 1), 8.0f);
    a.fill(0xFF);
    b.fill(0x00);
    EXPECT_EQ(orb->distance(a.data(), b.data(), 4), 256.0f);

    auto sift = slam::DescriptorProperties::create(parametersOfKind(Kind::OPENCV_SIFT).slam);
    std::array<float, 128> x{};
    std::array<float, 128> y{};
    // The float distance is the sum of squares with no root taken: (3 - 1)^2 + 2^2 = 8. A word
    // holds two floats, so 64 words are the 128 floats, and a single word leaves out element 127
    // and gives 4.
    x[0] = 3.0f;
    y[0] = 1.0f;
    y[127] = -2.0f;
    const auto *xb = reinterpret_cast<const std::uint8_t *>(x.data());
    const auto *yb = reinterpret_cast<const std::uint8_t *>(y.data());
    EXPECT_EQ(sift->distance(xb, yb, 64), 8.0f);
    EXPECT_EQ(sift->distance(xb, yb, 1), 4.0f);
}

// The nearest of a list: the first at the least distance, for both kinds;
// an empty list names none.
TEST(Descriptors, NearestIsTheFirstAtTheLeastDistance) {
    std::array<std::array<std::uint8_t, 32>, 4> binary{};
    // Against the query of zeros the distances are 128, 3, 2 and 2 bits. Entries 2 and 3 tie and
    // the earlier one must win; with only the first two entries in the search, entry 1 wins with
    // 3.
    binary[0].fill(0x0F);
    binary[1][5] = 0x07;
    binary[2][9] = 0x03;
    binary[3][30] = 0x30;
    const std::array<std::uint8_t, 32> query{};
    const std::uint8_t *list[] = {binary[0].data(), binary[1].data(), binary[2].data(), binary[3].data()};
    auto orb = slam::DescriptorProperties::create(parametersOfKind(Kind::ORB).slam);
    // A value the search never returns, so an index that was left unwritten cannot pass for a
    // result. Without a candidate the result is -1 together with an infinite distance.
    std::ptrdiff_t index = -7;
    EXPECT_EQ(orb->nearest(query.data(), list, 4, 4, index), 2.0f);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(orb->nearest(query.data(), list, 2, 4, index), 3.0f);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(orb->nearest(query.data(), list, 0, 4, index), std::numeric_limits<float>::infinity());
    EXPECT_EQ(index, -1);

    auto sift = slam::DescriptorProperties::create(parametersOfKind(Kind::OPENCV_SIFT).slam);
    std::array<std::array<float, 128>, 2> rows{};
    // Both rows are at the squared distance 4 from the origin, on opposite sides, so only the
    // order of the list decides.
    rows[0][3] = 2.0f;
    rows[1][3] = -2.0f;
    const std::array<float, 128> origin{};
    const std::uint8_t *floats[] = {reinterpret_cast<const std::uint8_t *>(rows[0].data()),
                                    reinterpret_cast<const std::uint8_t *>(rows[1].data())};
    EXPECT_EQ(sift->nearest(reinterpret_cast<const std::uint8_t *>(origin.data()), floats, 2, 64, index), 4.0f);
    EXPECT_EQ(index, 0);
}

// The descriptors' first `headWords` words one after another in `heads`,
// their other words in `tails`.
template <std::size_t N>
slam::DescriptorBlock splitBlock(const std::vector<std::array<std::uint8_t, N>> &list, std::size_t words,
                                 std::size_t headWords, std::vector<std::uint8_t> &heads,
                                 std::vector<std::uint8_t> &tails) {
    heads.clear();
    tails.clear();
    for (const auto &d : list) {
        // Cuts each descriptor after `headWords` words of 8 bytes: with 4 words and 2 head words,
        // bytes 0 to 15 go to the heads and 16 to 31 to the tails. Bytes beyond `words` are left
        // out.
        heads.insert(heads.end(), d.begin(), d.begin() + 8 * headWords);
        tails.insert(tails.end(), d.begin() + 8 * headWords, d.begin() + 8 * words);
    }
    // The block is made from the vectors' data pointers, so `heads` and `tails` must outlive it
    // and stay unchanged while it is in use; the next call with the same vectors replaces its
    // contents.
    return {heads.data(), tails.data(), words, headWords};
}

// A bounded search answers as the full one whenever the nearest is below the
// bound, and names none otherwise, whatever the bound: descriptors at spread
// distances (with ties, and with the differing bits all in the first or all
// in the last half) searched in every word count the matcher uses.
TEST(Descriptors, NearestBelowAgreesWithNearest) {
    std::mt19937 random(7);
    std::array<std::uint8_t, 32> query{};
    for (std::uint8_t &byte : query) byte = std::uint8_t(random());
    // The list starts as copies of the query, and the flips below set the distances. The same bit
    // can be hit twice, so a descriptor's distance may be less than its number of flips.
    std::vector<std::array<std::uint8_t, 32>> list(60, query);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Draws 0 to 89 flips. Where i % 3 is 0 they fall in bits 0 to 127, where it is 1 in bits
        // 128 to 255, and otherwise anywhere, so in some descriptors the first half alone says
        // nothing about the distance.
        const int flips = int(random() % 90);
        for (int f = 0; f < flips; ++f) {
            // Every third descriptor differs only in one half.
            const int bit = i % 3 == 0 ? int(random() % 128) : i % 3 == 1 ? 128 + int(random() % 128)
                                                                       : int(random() % 256);
            list[i][std::size_t(bit / 8)] ^= std::uint8_t(1u << (bit % 8));
        }
    }
    // Puts in a certain tie, after the flips so that it stays one: entry 41 must never be returned
    // in place of entry 17.
    list[41] = list[17];
    std::vector<const std::uint8_t *> pointers;
    for (const auto &d : list) pointers.push_back(d.data());
    std::vector<std::uint8_t> heads;
    std::vector<std::uint8_t> tails;
    auto orb = slam::DescriptorProperties::create(parametersOfKind(Kind::ORB).slam);
    // With one or two words, the descriptors changed only in their second half are at distance 0,
    // so these rounds are full of ties.
    for (const std::size_t words : {std::size_t(4), std::size_t(2), std::size_t(1)}) {
        // Takes lists of 0, 7, 14 and so on up to 56 entries. The empty list makes `least`
        // infinite, and no bound may then yield an index.
        for (std::size_t count = 0; count <= list.size(); count += 7) {
            std::ptrdiff_t full = -1;
            const float least = orb->nearest(query.data(), pointers.data(), count, words, full);
            // The bounds lie around the true least distance on purpose. The comparison is strict,
            // so `least` itself finds nothing while half a bit more finds it; NaN compares false
            // with each distance and also finds nothing.
            for (const float bound : {0.0f, 0.5f, least - 1.0f, least, least + 0.5f, least + 1.0f, 300.0f,
                                      std::numeric_limits<float>::infinity(), std::nanf("")}) {
                SCOPED_TRACE(testing::Message() << "words " << words << " count " << count << " bound " << bound);
                std::ptrdiff_t index = -7;
                const float distance = orb->nearestBelow(query.data(), pointers.data(), count, words, bound, index);
                if (full >= 0 && least < bound) {
                    EXPECT_EQ(index, full);
                    EXPECT_EQ(distance, least);
                } else {
                    EXPECT_EQ(index, -1);
                    EXPECT_EQ(distance, std::numeric_limits<float>::infinity());
                }
                // A block of the same descriptors, from any start, answers alike.
                const slam::DescriptorBlock block = splitBlock(list, words, orb->blockHeadWords(words), heads, tails);
                // The second start shows that entries before `begin` are ignored: the reference
                // search simply receives a shorter list.
                for (const std::size_t begin : {std::size_t(0), std::size_t(3)}) {
                    if (begin > count) continue;
                    std::ptrdiff_t listed = -7;
                    const float expected =
                        orb->nearestBelow(query.data(), pointers.data() + begin, count - begin, words, bound, listed);
                    std::ptrdiff_t found = -7;
                    EXPECT_EQ(orb->nearestBelowInBlock(query.data(), block, begin, count, bound, found), expected);
                    // The reference counts from `begin`, because its list starts there, while the
                    // block search counts from the start of the block. A listed 4 with a begin of
                    // 3 must come back as 7, and -1 must stay -1 without the shift.
                    EXPECT_EQ(found, listed < 0 ? -1 : listed + std::ptrdiff_t(begin)) << "begin " << begin;
                }
            }
        }
    }
    EXPECT_EQ(orb->blockHeadWords(4), 2u);

    auto sift = slam::DescriptorProperties::create(parametersOfKind(Kind::OPENCV_SIFT).slam);
    std::array<std::array<float, 128>, 3> rows{};
    // The squared distances are 4, 1 and 1. A bound of 1.5 lets entries 1 and 2 through and the
    // earlier wins; a bound of exactly 1 lets none through.
    rows[0][3] = 2.0f;
    rows[1][3] = -1.0f;
    rows[2][3] = 1.0f;
    const std::array<float, 128> origin{};
    const std::uint8_t *floats[] = {reinterpret_cast<const std::uint8_t *>(rows[0].data()),
                                    reinterpret_cast<const std::uint8_t *>(rows[1].data()),
                                    reinterpret_cast<const std::uint8_t *>(rows[2].data())};
    const auto *origin8 = reinterpret_cast<const std::uint8_t *>(origin.data());
    std::ptrdiff_t index = -7;
    EXPECT_EQ(sift->nearestBelow(origin8, floats, 3, 64, 1.5f, index), 1.0f);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(sift->nearestBelow(origin8, floats, 3, 64, 1.0f, index), std::numeric_limits<float>::infinity());
    EXPECT_EQ(index, -1);
    // Float descriptors in a block, whole or split anywhere (the change is in word 1).
    std::vector<std::array<std::uint8_t, 512>> bytes(3);
    for (std::size_t i = 0; i < 3; ++i) std::memcpy(bytes[i].data(), rows[i].data(), 512);
    // The change is in element 3, which is word 1. With one head word it lies in the tails, and
    // with none the heads are empty and the tails hold whole descriptors; the answer must not
    // depend on the cut.
    for (const std::size_t headWords : {sift->blockHeadWords(64), std::size_t(1), std::size_t(0)}) {
        const slam::DescriptorBlock block = splitBlock(bytes, 64, headWords, heads, tails);
        EXPECT_EQ(sift->nearestBelowInBlock(origin8, block, 0, 3, 1.5f, index), 1.0f) << headWords;
        EXPECT_EQ(index, 1);
        // Starting at entry 2 hides the equal entry 1, so the later one is found, with its index
        // counted from the start of the block.
        EXPECT_EQ(sift->nearestBelowInBlock(origin8, block, 2, 3, 1.5f, index), 1.0f) << headWords;
        EXPECT_EQ(index, 2);
        EXPECT_EQ(sift->nearestBelowInBlock(origin8, block, 0, 3, 1.0f, index), std::numeric_limits<float>::infinity());
        EXPECT_EQ(index, -1);
    }
}

TEST(Descriptors, BackEndFactoryMessages) {
    // The properties of this kind can be created, as `PropertiesOfEachKind` shows; only the back
    // end refuses it, and with a plain message instead of an internal error.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [] { slam::Descriptors::create(parametersOfKind(Kind::ONNX)); }),
              "Tervalo error: ONNX descriptors are not supported in this build.");
    for (const int kind : {3, 4, 5, 6, 7, 9, -1}) {
        odometry::Parameters parameters;
        parameters.slam.slamDescriptorType = kind;
        EXPECT_TRUE(isInternalError(test::exceptionText<std::runtime_error>([&] {
            slam::Descriptors::create(parameters);
        }))) << kind;
    }

    // The alternative matcher is not in this build; the own ORB does not use it.
    for (const Kind kind : {Kind::OPENCV_ORB, Kind::OPENCV_SIFT}) {
        odometry::Parameters parameters = parametersOfKind(kind);
        parameters.slam.descriptorUtilsVariant =
            int(odometry::ParametersSlam::DescriptorUtilsVariant::ALTERNATE);
        EXPECT_TRUE(isInternalError(test::exceptionText<std::runtime_error>(
            [&] { slam::Descriptors::create(parameters); })));
        // The properties do not depend on the matcher variant, so they can still be created here;
        // it is the direct creation of the matcher that has to fail.
        auto properties = slam::DescriptorProperties::create(parameters.slam);
        EXPECT_TRUE(isInternalError(test::exceptionText<std::runtime_error>(
            [&] { slam::DescriptorUtils::create(*properties, parameters.slam); })));
    }
    odometry::Parameters orb = parametersOfKind(Kind::ORB);
    orb.slam.descriptorUtilsVariant =
        int(odometry::ParametersSlam::DescriptorUtilsVariant::ALTERNATE);
    EXPECT_EQ(slam::Descriptors::create(orb)->properties().descriptorBytes(), 32u);

    // The OpenCV detectors have no debug image.
    const odometry::Parameters opencv = parametersOfKind(Kind::OPENCV_ORB);
    auto detector = slam::Descriptors::create(opencv)->createDetector(64, 48, 10, 0.0f, opencv);
    cv::Mat out;
    EXPECT_TRUE(isInternalError(
        test::exceptionText<std::runtime_error>([&] { detector->visualize(out); })));
}

// ---- OpenCV back end -------------------------------------------------------

TEST(Descriptors, OpenCvOrbStoresKeyPointsWithOctaveAndAngle) {
    const odometry::Parameters parameters = parametersOfKind(Kind::OPENCV_ORB);
    auto descriptors = slam::Descriptors::create(parameters);
    EXPECT_EQ(descriptors->properties().descriptorBytes(), 32u);
    const cv::Mat image = test::texturedImage(320, 240, 17, 2.0);
    auto detector = descriptors->createDetector(320, 240, 200, 0.0f, parameters);
    CameraDescriptors store;
    detector->detectAndCompute(image, store, nullptr);

    std::vector<cv::KeyPoint> keyPoints;
    // The reference calls OpenCV directly with the same budget of 200. The settings spelled out
    // here are the ones the back end must use, since another scale, level count, edge or threshold
    // would change the keypoints.
    cv::Mat expected;
    cv::ORB::create(200, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20)
        ->detectAndCompute(image, cv::noArray(), keyPoints, expected);
    ASSERT_GT(keyPoints.size(), 50u);
    ASSERT_EQ(store.size(), keyPoints.size());
    EXPECT_EQ(store.descriptorLength(), 32u);
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        const CameraDescriptors::KeyPoint &p = store.getKeyPoint(i);
        EXPECT_EQ(p.x, keyPoints[i].pt.x);
        EXPECT_EQ(p.y, keyPoints[i].pt.y);
        // Unlike the own detector, this back end fills the three optional fields, straight from
        // OpenCV's keypoint.
        EXPECT_TRUE(p.response.present && p.size.present && p.angle.present);
        EXPECT_EQ(p.response.value, keyPoints[i].response);
        EXPECT_EQ(p.size.value, keyPoints[i].size);
        EXPECT_EQ(p.angle.value, keyPoints[i].angle);
        const CameraDescriptors::Observation o = store.getObservations(i).at(0);
        EXPECT_EQ(o.first, keyPoints[i].octave);
        // An observation's `second` holds the angle in encoded form. The exact comparison requires
        // that decoding gives back the same float, with no loss from rounding.
        EXPECT_EQ(CameraDescriptors::pairValueToAngle(o.second), keyPoints[i].angle);
        EXPECT_EQ(std::memcmp(o.descriptor, expected.ptr(static_cast<int>(i)), 32), 0);
    }
}

TEST(Descriptors, OpenCvMinimumResponseKeepsEqualResponses) {
    const odometry::Parameters parameters = parametersOfKind(Kind::OPENCV_ORB);
    auto descriptors = slam::Descriptors::create(parameters);
    const cv::Mat image = test::texturedImage(320, 240, 19, 2.0);
    CameraDescriptors all;
    descriptors->createDetector(320, 240, 200, 0.0f, parameters)
        ->detectAndCompute(image, all, nullptr);
    ASSERT_GT(all.size(), 50u);
    std::vector<float> responses;
    for (std::size_t k = 0; k < all.size(); ++k) {
        responses.push_back(all.getKeyPoint(k).response.value);
    }
    std::vector<float> sorted = responses;
    std::sort(sorted.begin(), sorted.end());
    // The median is taken from the responses themselves, so at least one keypoint has exactly the
    // threshold as its response. This is what makes the test notice a strict comparison in place
    // of an inclusive one.
    const float threshold = sorted[sorted.size() / 2];

    CameraDescriptors strong;
    descriptors->createDetector(320, 240, 200, threshold, parameters)
        ->detectAndCompute(image, strong, nullptr);
    // Keypoints at or above the threshold stay, in order, each with its own row.
    std::size_t next = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (responses[k] < threshold) continue;
        ASSERT_LT(next, strong.size());
        EXPECT_EQ(strong.getKeyPoint(next).x, all.getKeyPoint(k).x);
        EXPECT_EQ(std::memcmp(strong.getObservations(next).at(0).descriptor,
                              all.getObservations(k).at(0).descriptor, 32),
                  0);
        ++next;
    }
    // The loop has passed over the expected keypoints, so any remaining one would be a weak
    // keypoint that was kept. The last check makes sure that the threshold dropped something.
    EXPECT_EQ(next, strong.size());
    EXPECT_LT(strong.size(), all.size());
}

TEST(Descriptors, OpenCvSiftStoresFloatRowsWithoutPairs) {
    const odometry::Parameters parameters = parametersOfKind(Kind::OPENCV_SIFT);
    auto descriptors = slam::Descriptors::create(parameters);
    EXPECT_EQ(descriptors->properties().descriptorBytes(), 512u);
    auto detector = descriptors->createDetector(160, 120, 50, 0.0f, parameters);
    CameraDescriptors store;
    detector->detectAndCompute(test::texturedImage(160, 120, 23, 2.0), store, nullptr);
    ASSERT_GT(store.size(), 10u);
    EXPECT_EQ(store.descriptorLength(), 512u);
    for (std::size_t k = 0; k < store.size(); ++k) {
        const CameraDescriptors::Observation o = store.getObservations(k).at(0);
        // For SIFT both values of the observation stay 0, where the ORB back end stores octave and
        // angle. The row is 128 floats of 4 bytes, thus 512 bytes.
        EXPECT_EQ(o.first, 0);
        EXPECT_EQ(o.second, 0);
    }
    // SIFT matches an image with itself.
    std::vector<cv::DMatch> matches;
    descriptors->utils().matchDescriptors(store, store, matches);
    ASSERT_EQ(matches.size(), store.size());
    int same = 0;
    for (const cv::DMatch &m : matches)
        same += m.queryIdx == m.trainIdx;
    // Nine in ten is enough, as with ORB above: keypoints with equal descriptors cannot be told
    // apart, and only one of them can be the answer.
    EXPECT_GE(same, static_cast<int>(0.9 * matches.size()));
}

// ---- Matching --------------------------------------------------------------

std::array<std::uint8_t, 32> orbBytes(std::uint8_t first, std::uint8_t last = 0) {
    // Only bytes 0 and 31 are ever set, so distances can be counted by hand, and a matcher that
    // looks at only part of the 32 bytes gives wrong numbers.
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = first;
    bytes[31] = last;
    return bytes;
}

void addKeyPoint(CameraDescriptors &store, const std::vector<std::array<std::uint8_t, 32>> &ds) {
    // The keypoint has to come first, since descriptors are attached to the one added last. An
    // empty list leaves a keypoint without descriptors, which the matcher has to step over without
    // shifting the numbers of later keypoints.
    store.addKeyPoint({});
    for (const auto &d : ds)
        store.addDescriptor(d.data(), d.size());
}

TEST(Descriptors, MatchDescriptorsMapsDescriptorsToKeyPoints) {
    auto descriptors = slam::Descriptors::create(odometry::Parameters{});
    slam::DescriptorUtils &utils = descriptors->utils();
    CameraDescriptors first;
    addKeyPoint(first, {orbBytes(0x0F)});                 // keypoint 0
    addKeyPoint(first, {});                               // keypoint 1: no descriptors
    addKeyPoint(first, {orbBytes(0xF0), orbBytes(0x01)}); // keypoint 2
    addKeyPoint(first, {orbBytes(0x01)});                 // keypoint 3: equal to 2's second
    CameraDescriptors second;
    addKeyPoint(second, {orbBytes(0x00, 0x03), orbBytes(0xF1)});
    addKeyPoint(second, {orbBytes(0x0F)});

    // Starts with a stale match, which must be gone afterwards: the matcher replaces the contents
    // of the vector and does not append.
    std::vector<cv::DMatch> matches{cv::DMatch(9, 9, 9, 9.0f)};
    utils.matchDescriptors(first, second, matches);
    // One match per descriptor of the second store, so its first keypoint, with two descriptors,
    // appears twice as query.
    ASSERT_EQ(matches.size(), 3u);
    // 0x00/0x03 is 3 bits from 0x01 (keypoint 2 wins over the equal keypoint 3).
    EXPECT_EQ(matches[0].queryIdx, 0);
    EXPECT_EQ(matches[0].trainIdx, 2);
    EXPECT_EQ(matches[0].distance, 3.0f);
    EXPECT_EQ(matches[0].imgIdx, -1);
    // 0xF1 differs from 0xF0 in one bit, from 0x01 in four and from 0x0F in seven, so keypoint 2
    // is chosen again, this time through its first descriptor.
    EXPECT_EQ(matches[1].queryIdx, 0);
    EXPECT_EQ(matches[1].trainIdx, 2);
    EXPECT_EQ(matches[1].distance, 1.0f);
    EXPECT_EQ(matches[2].queryIdx, 1);
    EXPECT_EQ(matches[2].trainIdx, 0);
    EXPECT_EQ(matches[2].distance, 0.0f);

    CameraDescriptors empty;
    utils.matchDescriptors(first, empty, matches);
    EXPECT_TRUE(matches.empty());
    // The call before has emptied the vector, so a match is put back in to see that an empty first
    // store clears it too.
    matches.emplace_back();
    utils.matchDescriptors(empty, second, matches);
    EXPECT_TRUE(matches.empty());

    CameraDescriptors wrongLength;
    const std::array<std::uint8_t, 64> long64{};
    wrongLength.addKeyPoint({});
    wrongLength.addDescriptor(long64.data(), long64.size());
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { utils.matchDescriptors(first, wrongLength, matches); }),
              "Tervalo error: Cannot match 64-byte descriptors as 32-byte descriptors.");
}

// A NaN distance is not below any other value, so the first query never gets a nearest neighbour.
// It has to be left out, and no match with an index of -1 may be stored in its place.
TEST(Descriptors, MatchDescriptorsSkipsDescriptorsWithOnlyNanDistances) {
    auto descriptors = slam::Descriptors::create(parametersOfKind(Kind::OPENCV_SIFT));
    const auto floatBytes = [](float value) {
        std::array<float, 128> values{};
        values.fill(value);
        std::array<std::uint8_t, 512> bytes;
        std::memcpy(bytes.data(), values.data(), 512);
        return bytes;
    };
    CameraDescriptors first;
    first.addKeyPoint({});
    first.addDescriptor(floatBytes(1.0f).data(), 512);
    CameraDescriptors second;
    second.addKeyPoint({});
    second.addDescriptor(floatBytes(std::numeric_limits<float>::quiet_NaN()).data(), 512);
    second.addKeyPoint({});
    second.addDescriptor(floatBytes(1.5f).data(), 512);
    std::vector<cv::DMatch> matches;
    descriptors->utils().matchDescriptors(first, second, matches);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].queryIdx, 1);
    EXPECT_EQ(matches[0].trainIdx, 0);
    // Each of the 128 elements differs by 0.5, which adds 0.25, so the squared distance is 32.
    EXPECT_FLOAT_EQ(matches[0].distance, 128 * 0.25f);
}

// The descriptor part of a map: key frames with their map points and map
// points with their descriptors.
class DescriptorsFakeMap : public slam::MapDescriptorQueries {
public:
    void addDescriptor(int mapPoint, const std::array<std::uint8_t, 32> &bytes) {
        slam::MapPointDescriptors &record = records[mapPoint];
        record.mapPointId = mapPoint;
        record.descriptorSize = 32;
        // The index is pushed before the entry is added, so it is the position the new entry is
        // about to take; the other way round it would point one past it. The bytes are appended in
        // the same order, so entry i starts at byte 32 * i.
        record.order.push_back(record.entries.size());
        record.entries.emplace_back();
        record.bytes.insert(record.bytes.end(), bytes.begin(), bytes.end());
    }

    const std::vector<int> &keyFrameMapPointIds(int keyFrameId) const override {
        // `at` throws `std::out_of_range` for an unknown key frame, and the last check of the map
        // test relies on this.
        return keyFrames.at(keyFrameId);
    }
    bool hasMapPointDescriptors(int mapPoint) const override {
        // A map point with a record but no descriptors gives false, while one without a record
        // throws. A point without descriptors therefore still needs its record.
        return !records.at(mapPoint).order.empty();
    }
    slam::DescriptorObservationRange mapPointDescriptors(int mapPoint) const override {
        return slam::DescriptorObservationRange(records.at(mapPoint));
    }
    std::size_t descriptorSize() const override { return 32; }

    std::map<int, std::vector<int>> keyFrames;
    std::map<int, slam::MapPointDescriptors> records;
};

TEST(Descriptors, MatchKeyFrameMapPointsFindsTheNearestOtherCandidate) {
    DescriptorsFakeMap map;
    // Key frame 1 sees map points 10, 11, 12 and 13 (13 without descriptors).
    map.keyFrames[1] = {10, 11, 12, 13};
    map.addDescriptor(10, orbBytes(0xF0));
    map.addDescriptor(10, orbBytes(0xFF, 0xFF));
    map.addDescriptor(11, orbBytes(0xFF, 0xFF));
    map.addDescriptor(12, orbBytes(0x01, 0x0F));
    // Makes the empty record for point 13, so the matcher learns that it has no descriptors and
    // skips it, instead of running into the exception for an unknown point.
    map.records[13].mapPointId = 13;
    map.addDescriptor(20, orbBytes(0x01));
    map.addDescriptor(21, orbBytes(0x03));
    map.addDescriptor(22, orbBytes(0x01));

    auto descriptors = slam::Descriptors::create(odometry::Parameters{});
    slam::DescriptorUtils &utils = descriptors->utils();
    std::vector<cv::DMatch> matches{cv::DMatch()};
    // Ratio 0.1: at most 25.6 differing bits.
    utils.matchKeyFrameMapPoints(map, 1, {21, 20, 10, 22, 11}, matches, 0.1f);
    // Matches come in the order of the key frame's points, and `queryIdx` and `trainIdx` hold map
    // point ids here, not positions in a list. Point 10 reaches 11 at distance 0 through its
    // second descriptor.
    ASSERT_EQ(matches.size(), 3u);
    // 10 and 11 share a descriptor but never match themselves.
    EXPECT_EQ(matches[0].queryIdx, 10);
    EXPECT_EQ(matches[0].trainIdx, 11);
    EXPECT_EQ(matches[0].distance, 0.0f);
    EXPECT_EQ(matches[1].queryIdx, 11);
    EXPECT_EQ(matches[1].trainIdx, 10);
    // 12 is 4 bits from 20 and 22 alike: the first candidate wins.
    EXPECT_EQ(matches[2].queryIdx, 12);
    EXPECT_EQ(matches[2].trainIdx, 20);
    EXPECT_EQ(matches[2].distance, 4.0f);
    EXPECT_EQ(matches[2].imgIdx, -1);

    // A tighter ratio (at most 2.56 bits) drops 12.
    utils.matchKeyFrameMapPoints(map, 1, {21, 20, 10, 22, 11}, matches, 0.01f);
    EXPECT_EQ(matches.size(), 2u);
    // Without candidates nothing can match, and the two matches of the call before must be
    // cleared.
    utils.matchKeyFrameMapPoints(map, 1, {}, matches, 0.1f);
    EXPECT_TRUE(matches.empty());
    EXPECT_THROW(utils.matchKeyFrameMapPoints(map, 2, {20}, matches, 0.1f), std::out_of_range);
}

} // namespace
