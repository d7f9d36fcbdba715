/*
 * Compares pyramid building with OpenCV's own functions, which serve as the reference for exact
 * equality. The same generated textures go through the factory and through OpenCV, and the results
 * are compared level by level, including the padding around each level. Further tests run optical
 * flow on both kinds of pyramid, and call the AVX2 kernels directly at widths where their vector
 * steps begin and end. The last test compares two factories: one whose derivatives are filled as
 * the flow asks for them, and one completed by calling levels() first. Buffers return to a
 * factory's pool when a pyramid is released, so the order and lifetime of the pyramids matter
 * there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/frame/pyramid_kernels_avx2.hpp"
#include "tracker/optical_flow.hpp"

namespace {

// The seed fixes the noise, so the same arguments give the same picture in every run, and
// different seeds give different content for the tests that need stale buffers.
cv::Mat texturedImage(int rows, int cols, int seed) {
    cv::Mat image(rows, cols, CV_8UC1);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    // The upper bound of a uniform fill is exclusive, so 256 yields values 0..255.
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.0);
    // Saturated patches reach the extreme responses.
    image(cv::Rect(0, 0, cols / 4, rows / 4)).setTo(cv::Scalar(255));
    // This black patch touches the white one, so the Scharr weights 3 + 10 + 3 give a response of
    // magnitude 16 * 255 = 4080 along their common edge. For images under 4 pixels wide the
    // patches are empty and nothing is set.
    image(cv::Rect(cols / 4, 0, cols / 4, rows / 4)).setTo(cv::Scalar(0));
    return image;
}

// Equal sizes, types and pixels; for padded levels the whole buffer.
bool sameMats(const cv::Mat &a, const cv::Mat &b) {
    // Shape and type must agree before cv::norm is called, because it raises an error otherwise.
    if (a.size() != b.size() || a.type() != b.type()) return false;
    return a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Widens a region to the full matrix that it was cut from, so that the padding can be compared
// too. The copied header shares the pixels and leaves the caller's region as it was. For a 480-row
// level padded by 11, the buffer has 502 rows and the offset is 11, so the region grows by 11 rows
// at the top and 502 - 11 - 480 = 11 at the bottom.
cv::Mat wholeBuffer(const cv::Mat &region) {
    cv::Size size;
    cv::Point offset;
    region.locateROI(size, offset);
    cv::Mat whole = region;
    whole.adjustROI(offset.y, size.height - offset.y - region.rows, offset.x,
                    size.width - offset.x - region.cols);
    return whole;
}

TEST(ImagePyramid, SameLevelsAndDerivativesAsOpenCv) {
    struct Case {
        int rows;
        int cols;
        int window;
        int levels;
        // The image is a region of a larger one, which OpenCV may take as level 0.
        bool inLargerImage;
    };
    // Odd sizes test the rounding up when halving, and small ones the early end of the pyramid.
    // OpenCV stops once the next level would not exceed the window: 37x29 with window 11 halves to
    // 19x15, but 10x8 is too small, so two levels remain of the four asked for.
    const Case cases[] = {
        {480, 640, 11, 3, false}, {481, 643, 11, 3, false}, {240, 320, 21, 4, false},
        {37, 29, 11, 3, false},   {5, 8, 11, 3, false},     {75, 99, 3, 5, false},
        {96, 128, 11, 3, true},   {61, 83, 7, 2, true},
    };
    for (const Case &c : cases) {
        odometry::Parameters parameters;
        parameters.tracker.opticalFlowWindow = c.window;
        parameters.tracker.opticalFlowLevels = c.levels;
        const auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
        // The extra 60 pixels leave a margin of 30 on each side of the centred region, more than
        // the windows of 11 and 7 used with it, so OpenCV can use the surrounding pixels as
        // padding.
        const cv::Mat source = texturedImage(c.rows + 60, c.cols + 60, c.rows);
        // The clone in the other branch cuts the link to the larger image, so no surrounding
        // pixels are left to borrow.
        const cv::Mat image = c.inLargerImage ? source(cv::Rect(30, 30, c.cols, c.rows))
                                              : source(cv::Rect(0, 0, c.cols, c.rows)).clone();
        std::vector<cv::Mat> expected;
        // Derivatives are requested, so each level contributes an image and a two-channel
        // derivative matrix. Image borders are reflected, derivative borders are zero, and the
        // last flag lets level 0 reuse the input.
        cv::buildOpticalFlowPyramid(image, expected, cv::Size(c.window, c.window), c.levels, true,
                                    cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        // Twice: the second build reuses the pooled buffers of the first.
        for (int round = 0; round < 2; ++round) {
            // The pyramid is held by name while its levels are read, and released at the end of
            // the round so that its buffers can serve the next build.
            const std::shared_ptr<tracker::ImagePyramid> pyramid = factory->build(image);
            const std::vector<cv::Mat> &levels = pyramid->levels();
            ASSERT_EQ(levels.size(), expected.size()) << c.rows << "x" << c.cols;
            for (std::size_t k = 0; k < levels.size(); ++k) {
                EXPECT_TRUE(sameMats(levels[k], expected[k])) << c.rows << " level " << k;
                // The visible pixels were compared above; this also covers the padding, which the
                // flow reads for points near an edge.
                EXPECT_TRUE(sameMats(wholeBuffer(levels[k]), wholeBuffer(expected[k])))
                    << c.rows << " padded level " << k;
            }
        }
    }
}

TEST(ImagePyramid, FlowOnTheBuiltPyramidsIsOpenCvsFlow) {
    odometry::Parameters parameters;
    const auto factory = tracker::ImagePyramid::Factory::create(parameters.tracker);
    const cv::Mat first = texturedImage(240, 320, 3);
    cv::Mat second;
    // Content moves by 4.3 pixels right and 2.6 up. Fractions force interpolation, both in the
    // warped image and in the flow.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 4.3, 0, 1, -2.6);
    cv::warpAffine(first, second, shift, first.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    std::vector<cv::Point2f> points;
    // Points near the edges read the borders of the levels.
    for (float y = 2.0f; y < 240.0f; y += 17.5f) {
        // The fractional steps give 14 x 14 = 196 points at varied subpixel positions.
        for (float x = 1.0f; x < 320.0f; x += 23.25f) points.push_back({x, y});
    }
    const int window = parameters.tracker.opticalFlowWindow;
    const int levels = parameters.tracker.opticalFlowLevels;
    // Both runs share the points, window, level count and stopping rule of 20 iterations or a step
    // below 0.03, so a difference in the result can come from the pyramids alone.
    const auto run = [&](const std::vector<cv::Mat> &a, const std::vector<cv::Mat> &b,
                         std::vector<cv::Point2f> &found, std::vector<unsigned char> &status) {
        cv::calcOpticalFlowPyrLK(a, b, points, found, status, cv::noArray(),
                                 cv::Size(window, window), levels,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                  20, 0.03));
    };
    std::vector<cv::Mat> firstExpected;
    std::vector<cv::Mat> secondExpected;
    for (auto [image, out] : {std::pair{&first, &firstExpected}, {&second, &secondExpected}}) {
        cv::buildOpticalFlowPyramid(*image, *out, cv::Size(window, window), levels, true,
                                    cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    }
    std::vector<cv::Point2f> expectedPoints;
    std::vector<unsigned char> expectedStatus;
    run(firstExpected, secondExpected, expectedPoints, expectedStatus);
    std::vector<cv::Point2f> foundPoints;
    std::vector<unsigned char> foundStatus;
    // Both temporary pyramids live until this whole call has ended, so their levels stay valid
    // while the flow reads them.
    run(factory->build(first)->levels(), factory->build(second)->levels(), foundPoints,
        foundStatus);
    ASSERT_EQ(foundPoints.size(), expectedPoints.size());
    int tracked = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(foundStatus[k], expectedStatus[k]) << k;
        // Exact float equality is intended: identical pyramids passed through the same function
        // must give identical results, so a tolerance would hide a differing pixel.
        EXPECT_EQ(foundPoints[k].x, expectedPoints[k].x) << k;
        EXPECT_EQ(foundPoints[k].y, expectedPoints[k].y) << k;
        // OpenCV sets the status to 1 for a found point and to 0 otherwise, so the sum is the
        // number of found points.
        tracked += expectedStatus[k];
    }
    // The comparison covers found points, not only failures.
    EXPECT_GT(tracked, static_cast<int>(points.size()) / 2);
}

TEST(ImagePyramid, Avx2KernelsGiveOpenCvsHalvesAndScharrResponses) {
    // Running AVX2 instructions on a processor without them would end the program, so this check
    // has to precede the first kernel call.
    if (!tracker::avx2PyramidKernelsAvailable()) GTEST_SKIP() << "no AVX2 on this processor";
    // Widths around the 16- and 32-pixel steps, odd and even.
    for (const int cols : {1, 2, 3, 15, 16, 17, 31, 32, 33, 34, 35, 63, 64, 65, 66, 67}) {
        const cv::Mat plain = texturedImage(11, cols, cols);
        cv::Mat padded;
        // The 5-tap filter of the halving reaches two pixels beyond the image. The region cut from
        // this padded matrix has those pixels in memory around it, already reflected as OpenCV
        // would do.
        cv::copyMakeBorder(plain, padded, 2, 2, 2, 2, cv::BORDER_REFLECT_101);
        const cv::Mat image = padded(cv::Rect(2, 2, cols, 11));
        // The caller allocates the result, rounding up: 11 rows give 6, and 33 columns give 17.
        // The fill of 1 is there to be overwritten in full.
        cv::Mat half(6, (cols + 1) / 2, CV_8UC1, cv::Scalar(1));
        tracker::avx2HalveImage(image, half);
        cv::Mat expectedHalf;
        cv::pyrDown(plain, expectedHalf, half.size(), cv::BORDER_REFLECT_101);
        EXPECT_TRUE(sameMats(half, expectedHalf)) << cols;

        // The preset -1 makes a skipped element stand out wherever the true response is different.
        cv::Mat derivatives(image.size(), CV_16SC2, cv::Scalar::all(-1));
        tracker::avx2ScharrDerivatives(image, derivatives);
        cv::Mat dx;
        cv::Mat dy;
        // For a region inside a larger matrix, OpenCV reads the real neighbours beyond its edge,
        // here the reflected padding, so both sides see the same border pixels.
        cv::Scharr(image, dx, CV_16S, 1, 0);
        cv::Scharr(image, dy, CV_16S, 0, 1);
        cv::Mat expected;
        // The kernel writes both responses side by side for each pixel, with the horizontal one
        // first; merging gives the same layout.
        cv::merge(std::vector<cv::Mat>{dx, dy}, expected);
        EXPECT_TRUE(sameMats(derivatives, expected)) << cols;

        // Spans of one row: only their columns are written.
        for (const auto &[begin, end] : {std::pair{0, cols}, {0, 1}, {cols / 2, cols},
                                        {cols / 3, cols / 3 + 17}}) {
            // The last span can pass the right edge and is cut there: 15 columns give 5..22, cut
            // to 15. At 67 columns it is 22..39, which starts off a vector step and is one pixel
            // longer than 16.
            const int last = std::min(end, cols);
            cv::Mat span(image.size(), CV_16SC2, cv::Scalar::all(-1));
            tracker::avx2ScharrDerivativeSpan(image, span, 5, begin, last);
            cv::Mat want(image.size(), CV_16SC2, cv::Scalar::all(-1));
            expected(cv::Rect(begin, 5, last - begin, 1)).copyTo(want(cv::Rect(begin, 5, last - begin, 1)));
            // The whole matrix is compared, so a write before, after, above or below the span
            // shows up as a changed -1.
            EXPECT_TRUE(sameMats(span, want)) << cols << " span " << begin << "-" << last;
        }
    }
}

// The finest derivatives are filled on demand for a flow's source points: a
// flow from a pyramid whose pooled buffers hold another image's derivatives
// must still find what it finds on completely filled pyramids.
TEST(ImagePyramid, FlowFromDerivativesFilledOnDemandIsFlowFromCompleteOnes) {
    struct Case {
        int cols;
        int rows;
        int window;
        int levels;
    };
    // Window 21 runs OpenCV's flow, which takes the completed levels.
    const Case cases[] = {{640, 480, 11, 3}, {203, 157, 8, 2}, {97, 61, 11, 1}, {320, 240, 21, 3}};
    // One generator runs through the cases, so each gets other points, yet the fixed seed repeats
    // them in every run.
    std::mt19937 random(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows << " window " << c.window);
        odometry::Parameters parameters;
        parameters.tracker.opticalFlowWindow = c.window;
        parameters.tracker.opticalFlowLevels = c.levels;
        // Separate factories keep the pools apart, so the complete pyramids cannot pick up buffers
        // left over from the lazy ones.
        const auto lazyFactory = tracker::ImagePyramid::Factory::create(parameters.tracker);
        const auto completeFactory = tracker::ImagePyramid::Factory::create(parameters.tracker);
        const cv::Mat source = texturedImage(c.rows, c.cols, 5);
        cv::Mat target;
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1.01, 0.01, 2.3, -0.01, 0.99, -1.6);
        cv::warpAffine(source, target, shift, source.size(), cv::INTER_LINEAR,
                       cv::BORDER_REFLECT_101);
        {
            // Leaves other images' derivatives in the pooled buffers.
            const auto first = lazyFactory->build(texturedImage(c.rows, c.cols, 9));
            // Both pyramids are alive at once, which makes the pool hand out separate buffers for
            // each. Their levels() calls fill the derivatives, and the closing brace gives the
            // buffers back.
            const auto second = lazyFactory->build(texturedImage(c.rows, c.cols, 11));
            first->levels();
            second->levels();
        }
        const auto lazySource = lazyFactory->build(source);
        const auto lazyTarget = lazyFactory->build(target);
        const auto completeSource = completeFactory->build(source);
        const auto completeTarget = completeFactory->build(target);
        // Completed before any flow runs. The lazy source gets no such call until the flow results
        // have been compared, since levels() would fill everything and leave nothing to test.
        completeSource->levels();

        // Points range up to 15 pixels outside the image, so some windows cross an edge or miss
        // the picture entirely.
        std::uniform_real_distribution<float> x(-15.0f, static_cast<float>(c.cols) + 15.0f);
        std::uniform_real_distribution<float> y(-15.0f, static_cast<float>(c.rows) + 15.0f);
        std::vector<tracker::Feature::Point> points;
        for (int i = 0; i < 150; ++i) points.push_back({x(random), y(random)});
        const float w = static_cast<float>(c.cols);
        const float h = static_cast<float>(c.rows);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Corners, positions just beyond an edge, a NaN and huge values. The last two cannot be
        // converted to a pixel index, so they have to be sorted out before any span is computed.
        for (const tracker::Feature::Point p : {tracker::Feature::Point{0, 0}, {w - 1, h - 1},
                                                {w - 0.01f, 0.5f}, {-11.5f, 3}, {5, h + 10.9f},
                                                {nan, 4}, {1e30f, -1e30f}}) {
            points.push_back(p);
        }
        const auto lazyFlow = tracker::OpticalFlow::create(parameters.tracker);
        const auto completeFlow = tracker::OpticalFlow::create(parameters.tracker);
        std::vector<tracker::Feature::Point> lazyFound, completeFound;
        std::vector<int> lazyStatuses, completeStatuses;
        // Two calls: the second asks for spans partly filled by the first.
        for (int call = 0; call < 2; ++call) {
            // Of the 157 points, the first call takes 78 and the second 79, including the special
            // ones at the end. Their windows overlap, so parts of many rows are already filled.
            const std::size_t half = points.size() / 2;
            std::vector<tracker::Feature::Point> some(points.begin() + call * half,
                                                      call ? points.end() : points.begin() + half);
            lazyFlow->calc(*lazySource, *lazyTarget, some, lazyFound, lazyStatuses, false, 0);
            completeFlow->calc(*completeSource, *completeTarget, some, completeFound,
                               completeStatuses, false, 0);
            ASSERT_EQ(lazyStatuses, completeStatuses);
            ASSERT_EQ(lazyFound.size(), completeFound.size());
            // Bytes are compared because a NaN coordinate is unequal to itself, even when both
            // flows return the very same value.
            EXPECT_EQ(std::memcmp(lazyFound.data(), completeFound.data(),
                                  lazyFound.size() * sizeof(tracker::Feature::Point)),
                      0);
            // At least 27 points of each call must be tracked, so the equality above does not rest
            // on failures alone.
            EXPECT_GT(std::count(lazyStatuses.begin(), lazyStatuses.end(),
                                 tracker::Feature::STATUS_TRACKED),
                      static_cast<long>(some.size() / 3));
        }
        // Completing afterwards gives every derivative.
        const std::vector<cv::Mat> &lazyLevels = lazySource->levels();
        const std::vector<cv::Mat> &completeLevels = completeSource->levels();
        ASSERT_EQ(lazyLevels.size(), completeLevels.size());
        for (std::size_t k = 0; k < lazyLevels.size(); ++k) {
            // Rows that the flow never asked for may still hold another image's derivatives until
            // levels() is called; comparing whole buffers shows whether that call replaced them.
            EXPECT_TRUE(sameMats(wholeBuffer(lazyLevels[k]), wholeBuffer(completeLevels[k]))) << k;
        }
    }
}

} // namespace
