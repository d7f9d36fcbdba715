/*
 * Checks the tracker's optical flow, image pyramids and sub-pixel corner refinement on synthetic
 * images whose true motion or corner position is known. The flow tests build a source and a target
 * pyramid, pass both with a list of points to the flow, and compare the returned targets and
 * statuses with the motion applied. The AVX2 tests instead run OpenCV on the same pyramids and
 * require identical bits, then check that unsupported requests are refused. Pyramid tests cover
 * the layout of the levels, the limited pool and a frame's reuse of its pyramid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "config/parameters.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/flow_kernels_avx2.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/sub_pixel_adjuster.hpp"

namespace {

using Point = tracker::Feature::Point;
using Points = std::vector<Point>;

// Both sizes are divisible by 8, so three halvings down to pyramid level 3 come out exact, at 40 x
// 30.
constexpr int W = 320;
constexpr int H = 240;

// Points row by row, at fractional positions so that they need interpolation. The far margin is
// exclusive: grid(20, 9) has 32 columns (20 to 299) and 23 rows (20 to 218), 736 points in all.
Points grid(int margin, int step) {
    Points points;
    for (int y = margin; y < H - margin; y += step) {
        for (int x = margin; x < W - margin; x += step) {
            points.push_back({static_cast<float>(x) + 0.25f, static_cast<float>(y) + 0.5f});
        }
    }
    return points;
}

// The order of the members matters: factory and flow are initialised from settings, so settings
// has to be declared before them. A test that changes settings later must create its own flow from
// them.
class OpticalFlow : public ::testing::Test {
protected:
    odometry::ParametersTracker settings;
    std::unique_ptr<tracker::ImagePyramid::Factory> factory =
        tracker::ImagePyramid::Factory::create(settings);
    std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(settings);
    Points target;
    std::vector<int> statuses;
};

TEST_F(OpticalFlow, RecoversSubPixelMotion) {
    const cv::Mat source = test::texturedImage(W, H, 11);
    const auto sourcePyramid = factory->build(source);
    Eigen::Matrix3d shift = Eigen::Matrix3d::Identity();
    shift(0, 2) = 2.35;
    shift(1, 2) = -1.6;
    // A slightly tilted textured plane seen from a slightly moved camera.
    Eigen::Matrix3d homography;
    homography << 1.01, 0.006, 1.3, -0.004, 0.995, -0.8, 2e-5, -1e-5, 1.0;
    for (const Eigen::Matrix3d &motion : {shift, homography}) {
        const auto targetPyramid = factory->build(test::warpedImage(source, motion));
        const Points points = grid(20, 9);
        for (const bool guess : {false, true}) {
            // The previous pass left its results here; without a guess the call has to start from
            // an empty list.
            target.clear();
            if (guess) {
                // The guess is only roughly right: for the pure shift of (2.35, -1.6) it is off by
                // 0.35 and 0.4 pixels, so the flow still has to refine it.
                for (const Point &p : points) target.push_back({p.x + 2.0f, p.y - 2.0f});
            }
            ASSERT_EQ(
                flow->calc(*sourcePyramid, *targetPyramid, points, target, statuses, guess, -1),
                static_cast<int>(points.size()));
            ASSERT_EQ(target.size(), points.size());
            std::size_t accurate = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                // hnormalized divides by the third coordinate, which differs from 1 under the
                // homography. For the shift it stays 1, and (20.25, 20.5) goes to (22.6, 18.9).
                const Eigen::Vector2d expected =
                    (motion * Eigen::Vector3d(points[i].x, points[i].y, 1.0)).hnormalized();
                const double error =
                    std::hypot(target[i].x - expected.x(), target[i].y - expected.y());
                if (statuses[i] == 1 && error < 0.1) ++accurate;
            }
            // Integer arithmetic: of 736 points at least 699 must be both found and within 0.1
            // pixel, which leaves room for a few that fail, for example where the motion carries
            // them towards the border.
            EXPECT_GE(accurate, points.size() * 95 / 100)
                << "initial guess " << guess << "\n" << motion;
        }
    }
}

TEST_F(OpticalFlow, StatusesFoundLostAndOutside) {
    cv::Mat image = test::texturedImage(W, H, 12);
    // Flattens columns 0 to 79, so the point at x = 40 has no gradient within 40 columns on either
    // side.
    image(cv::Rect(0, 0, 80, H)).setTo(100);
    const auto pyramid = factory->build(image);
    // Same image: a textured point stays exactly where it is.
    const Points points{
        {200.5f, 100.5f},  // found: 1
        {W - 0.001f, 100.0f},  // found just inside: 1
        {static_cast<float>(W), 100.0f},  // found on the right edge: 5
        {40.0f, 120.0f},  // flat, no gradient: lost, 3
        {-50.0f, 120.0f},  // lost and outside: 5
    };
    flow->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    // An outside position gives 5 whether the point was found or lost; 1 and 3 tell the two apart
    // inside the image. The right edge is exclusive: 319.999 is inside, 320 is not.
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 5, 3, 5}));
    EXPECT_FLOAT_EQ(target[0].x, 200.5f);
    EXPECT_FLOAT_EQ(target[0].y, 100.5f);

    // No points: nothing written, the targets are emptied.
    target.assign(3, Point{});
    // The statuses still hold five entries from the call above, so this also shows that they are
    // emptied and not just left alone.
    EXPECT_EQ(flow->calc(*pyramid, *pyramid, {}, target, statuses, false, -1), 0);
    EXPECT_TRUE(target.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(OpticalFlow, AdaptiveEigenvalueThresholdFollowsTheTrackedFraction) {
    // Weak texture: minimum eigenvalues between 0.001 * 1.1^-20 and 0.001.
    cv::Mat weak;
    // Cuts the contrast to 6 percent and maps grey 128 to 100: 0 becomes 92 and 255 becomes 108,
    // which leaves at most 17 grey levels.
    test::texturedImage(W, H, 12).convertTo(weak, CV_8UC1, 0.06, 100.0 - 128.0 * 0.06);
    const auto pyramid = factory->build(weak);
    const Points points = grid(30, 20);
    const auto tracked = [&] {
        return std::count(statuses.begin(), statuses.end(), 1);
    };
    // The fixture's flow was created before this change and is expected to keep its fixed
    // threshold, which the end of the test relies on.
    settings.adaptiveMinEigenvalue = true;
    auto adaptive = tracker::OpticalFlow::create(settings);
    adaptive->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    EXPECT_EQ(tracked(), 0);
    // Every call below the target fraction lowers the threshold by 1.1.
    for (int call = 1; call < 20; ++call) {
        adaptive->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    }
    // The 21st call. If each of the 20 before it lowered the threshold, 0.001 has shrunk by
    // 1.1^20, about 6.73, to roughly 0.00015. The grid has 13 x 9 = 117 points, so more than 105
    // must now be tracked.
    adaptive->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    EXPECT_GT(tracked(), static_cast<long>(points.size() * 9 / 10));
    // Counterpart with the fixed threshold: as many calls on the same weak image must not loosen
    // it.
    for (int call = 0; call < 20; ++call) {
        flow->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    }
    EXPECT_EQ(tracked(), 0);
}

// A pyramid without any level, to stand for a target that was never built. Both overloads return
// the same empty vector.
class EmptyPyramid : public tracker::ImagePyramid {
public:
    std::vector<cv::Mat> &levels() override { return none; }
    const std::vector<cv::Mat> &levels() const override { return none; }

private:
    std::vector<cv::Mat> none;
};

TEST_F(OpticalFlow, EmptyTargetPyramidIsOutOfRange) {
    const auto pyramid = factory->build(test::texturedImage(W, H, 13));
    const EmptyPyramid empty;
    EXPECT_THROW(flow->calc(*pyramid, empty, grid(20, 50), target, statuses, false, -1),
                 std::out_of_range);
}

TEST(ImagePyramid, LevelsInOpticalFlowLayout) {
    odometry::ParametersTracker settings;
    auto factory = tracker::ImagePyramid::Factory::create(settings);
    const cv::Mat image = test::texturedImage(W, H, 14);
    const auto pyramid = factory->build(image);
    // Image and derivative per level, levels 0 to 3.
    const std::vector<cv::Mat> &levels = pyramid->levels();
    // Images sit at even indices and their derivatives at the following odd ones, so four levels
    // take eight entries and index 6 is the image of level 3. The derivatives have two 16-bit
    // channels, for x and y.
    ASSERT_EQ(levels.size(), 8u);
    EXPECT_EQ(levels[0].size(), image.size());
    EXPECT_EQ(levels[1].type(), CV_16SC2);
    EXPECT_EQ(levels[6].size(), cv::Size(W / 8, H / 8));
}

TEST(ImagePyramid, PoolOfAtMostAHundredPyramids) {
    odometry::ParametersTracker settings;
    auto factory = tracker::ImagePyramid::Factory::create(settings);
    const cv::Mat image = test::texturedImage(32, 24, 15);
    std::vector<std::shared_ptr<tracker::ImagePyramid>> held;
    // Holding the pointers keeps all 100 pyramids in use; dropping them would hand each one back
    // to the pool and the limit would not be reached.
    for (int k = 0; k < 100; ++k) held.push_back(factory->build(image));
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { factory->build(image); }),
              "Tervalo error: Allocator `CPU image pyramid` reached max capacity: 100.");
    // A released pyramid is rebuilt in place.
    tracker::ImagePyramid *released = held[40].get();
    // The other 99 are still held, so this is the only free pyramid and the next build has to
    // return the same address. The raw pointer was taken beforehand because reset clears the
    // shared one.
    held[40].reset();
    EXPECT_EQ(factory->build(image).get(), released);
}

TEST(ImagePyramid, FrameBuildsItsPyramidOnce) {
    odometry::ParametersTracker settings;
    auto factory = tracker::ImagePyramid::Factory::create(settings);
    cv::Mat image = test::texturedImage(W, H, 16);
    tervalo::InputFrameSetEntry entry;
    entry.data = image.data;
    entry.width = W;
    entry.height = H;
    entry.colorFormat = tervalo::ColorFormat::GRAY;
    tracker::FrameSet frameSet;
    frameSet.setFromInput({&entry, 1, 0.0, 0}, nullptr, -1);
    const tracker::Frame &frame = *frameSet.frames[0];
    frame.buildPyramid(*factory);
    ASSERT_TRUE(frame.pyramid);
    const tracker::ImagePyramid *first = frame.pyramid.get();
    // A deep copy: assigning the Mat would share the pixels, and the comparison at the end would
    // then compare the level with itself.
    const cv::Mat level0 = first->levels()[0].clone();
    // Blacks out the caller's pixels so that a second build from them would show in level 0. The
    // pointer check alone could miss a pyramid rebuilt at the same address.
    image.setTo(0);
    frame.buildPyramid(*factory);
    EXPECT_EQ(frame.pyramid.get(), first);
    EXPECT_EQ(cv::countNonZero(first->levels()[0] != level0), 0);
}

// Smooth step from 0 to 1 around 0, about a pixel wide.
double smoothStep(double t) { return 1.0 / (1.0 + std::exp(-2.0 * t)); }

TEST(SubPixelAdjuster, RefinesCornersAndUndoesMovesOutOfTheImage) {
    odometry::ParametersTracker settings;
    // These match the arguments of the direct cv::cornerSubPix call below, so both refine alike.
    // The window is a half size: 5 means 11 x 11 pixels.
    settings.subPixelIterations = 30;
    settings.subPixelWindow = 5;
    settings.subPixelEpsilon = 0.001;
    auto adjuster = tracker::SubPixelAdjuster::create(settings);

    // A checkerboard corner at (60.3, 40.6), and a bright wedge between two
    // lines meeting at (-3, 120), outside the image.
    cv::Mat image(H, W, CV_8UC1);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Changes sign at x = 60.3 and at y = 40.6, so opposite quadrants are alike: 128 + 90
            // = 218 or 128 - 90 = 38.
            const double checker = std::tanh(x - 60.3) * std::tanh(y - 40.6);
            const double upper = (y - 120.0) + 0.5 * (x + 3.0);
            const double lower = 0.5 * (x + 3.0) - (y - 120.0);
            // Near 1 only where both distances are positive, between the lines. Around (0.4, 120)
            // the checker term is -1, so the wedge rises from about 38 to 158; where the sum
            // exceeds 255 it is clamped.
            const double wedge = smoothStep(upper) * smoothStep(lower);
            image.at<unsigned char>(y, x) =
                cv::saturate_cast<unsigned char>(128.0 + 90.0 * checker + 120.0 * wedge);
        }
    }
    // The first start is (0.7, 0.4) off its corner. The second lies just inside the left border,
    // 3.4 pixels from the wedge's tip, which is within the window of 5, so the refinement can
    // reach it.
    const Points start{{61.0f, 41.0f}, {0.4f, 120.0f}};
    // OpenCV itself would move the second point out of the image.
    std::vector<cv::Point2f> raw{{61.0f, 41.0f}, {0.4f, 120.0f}};
    cv::cornerSubPix(image, raw, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.001));
    // Without this the checks of the second point would prove nothing: an unchanged position only
    // means an undone move if OpenCV does leave the image here.
    ASSERT_LT(raw[1].x, 0.0f);

    Points points = start;
    adjuster->adjust(image, points);
    EXPECT_NEAR(points[0].x, 60.3f, 0.1f);
    EXPECT_NEAR(points[0].y, 40.6f, 0.1f);
    // Exact equality, as the original coordinates have to be put back, not clamped to the border.
    EXPECT_EQ(points[1].x, start[1].x);
    EXPECT_EQ(points[1].y, start[1].y);

    // No points: returns before OpenCV would reject the empty image.
    Points none;
    EXPECT_NO_THROW(adjuster->adjust(cv::Mat(), none));
    EXPECT_TRUE(none.empty());
}

} // namespace

namespace {

// One run of both implementations. window is the side length in pixels and levels the index of the
// coarsest level, so 0 means full resolution only. A float holds integers exactly only up to 2^24;
// beyond that the order of additions can change the last bit, which is why small blur values make
// harder cases.
struct FlowCase {
    int width;
    int height;
    int window;
    int levels;
    int iterations;
    double epsilon;
    float minEigenvalue;
    bool useInitialGuess;
    double blur; // sharp noise makes sums beyond float's exact integers
};

std::vector<cv::Mat> flowCasePyramid(const cv::Mat &image, int window, int levels) {
    std::vector<cv::Mat> pyramid;
    // Stores image and derivative for each level, padded by the window on all sides so that
    // windows may reach over the border. OpenCV stops before a level no larger than the window, so
    // the vector can be shorter than asked.
    cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(window, window), levels, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    return pyramid;
}

// Points all over the image, on its border and outside it, at odd fractions.
std::vector<cv::Point2f> flowCasePoints(int width, int height, std::mt19937 &random) {
    std::uniform_real_distribution<float> x(-4.0f, static_cast<float>(width) + 4.0f);
    std::uniform_real_distribution<float> y(-4.0f, static_cast<float>(height) + 4.0f);
    std::vector<cv::Point2f> list;
    for (int i = 0; i < 300; ++i) list.emplace_back(x(random), y(random));
    // Fixed positions on and around the corners and edges, plus (-30, 5) and (5, h + 40), which
    // lie farther out than the widest window of 11 and cannot be tracked.
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    for (const cv::Point2f &p : {cv::Point2f(0, 0), cv::Point2f(w - 1, h - 1), cv::Point2f(w, h),
                                 cv::Point2f(-30, 5), cv::Point2f(5, h + 40),
                                 cv::Point2f(w - 0.5f, 3.25f), cv::Point2f(0.5f, h - 0.75f)}) {
        list.push_back(p);
    }
    return list;
}

TEST(OpticalFlowAvx2, GivesOpenCvsPointsAndStatusesToTheBit) {
    if (!tracker::avx2FlowAvailable()) GTEST_SKIP() << "no AVX2 on this processor";
    // For 64 x 40 with window 11 the second halving gives 16 x 10, no longer larger than the
    // window, so only levels 0 and 1 exist although 5 is asked for. Odd image sizes and both even
    // and odd windows are included.
    const FlowCase cases[] = {
        {640, 480, 11, 3, 20, 0.03, 0.001f, false, 1.5},
        {641, 479, 11, 3, 8, 0.03, 0.001f, true, 1.5},
        {97, 61, 11, 3, 20, 0.03, 0.001f, false, 0.6},
        {320, 240, 11, 2, 30, 0.0, 0.0f, true, 0.4},
        {203, 157, 10, 3, 20, 0.01, 0.01f, false, 1.0},
        {203, 157, 9, 1, 10, 0.05, 0.001f, true, 3.0},
        {150, 99, 8, 4, 20, 0.03, 0.0001f, false, 0.5},
        {64, 40, 11, 5, 20, 0.03, 0.001f, false, 1.5}, // fewer levels than asked
        {331, 217, 11, 0, 40, 0.001, 0.001f, false, 2.0},
    };
    std::mt19937 random(7);
    for (const FlowCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " window " << c.window
                                        << " levels " << c.levels << " guess "
                                        << c.useInitialGuess << " blur " << c.blur);
        const cv::Mat source = test::texturedImage(c.width, c.height, 3, c.blur);
        Eigen::Matrix3d motion;
        motion << 1.02, 0.01, 2.7, -0.008, 0.99, -1.9, 3e-5, -2e-5, 1.0;
        cv::Mat target = test::warpedImage(source, motion);
        // A flat patch, where the window's structure is too weak to track.
        target(cv::Rect(c.width / 3, c.height / 3, c.width / 4, c.height / 4)).setTo(90);
        const std::vector<cv::Mat> sourcePyramid = flowCasePyramid(source, c.window, c.levels);
        const std::vector<cv::Mat> targetPyramid = flowCasePyramid(target, c.window, c.levels);
        const std::vector<cv::Point2f> from = flowCasePoints(c.width, c.height, random);
        // Both runs start from this buffer even when useInitialGuess is false. The kernel then has
        // to ignore its contents just as OpenCV does, or the results differ.
        std::vector<cv::Point2f> guess = from;
        for (cv::Point2f &p : guess) p += cv::Point2f(2.5f, -1.75f);

        std::vector<cv::Point2f> expected = guess;
        std::vector<std::uint8_t> expectedStatus;
        cv::calcOpticalFlowPyrLK(
            sourcePyramid, targetPyramid, from, expected, expectedStatus, cv::noArray(),
            cv::Size(c.window, c.window), c.levels,
            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, c.iterations,
                             c.epsilon),
            c.useInitialGuess ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, c.minEigenvalue);

        std::vector<cv::Point2f> found = guess;
        // 7 is neither of the statuses OpenCV writes (0 and 1), so an entry the kernel skipped
        // fails the comparison.
        std::vector<std::uint8_t> status(from.size(), 7);
        tracker::Avx2FlowRequest request;
        request.source = &sourcePyramid;
        request.target = &targetPyramid;
        // Points go in and out as plain floats, x and y in turn, two per counted point. The
        // request holds only pointers, so the vectors must neither be resized nor go away before
        // the call.
        request.sourcePoints = &from[0].x;
        request.targetPoints = &found[0].x;
        request.statuses = status.data();
        request.count = static_cast<int>(from.size());
        request.window = c.window;
        request.maxLevel = c.levels;
        request.iterations = c.iterations;
        request.epsilon = c.epsilon;
        request.useInitialGuess = c.useInitialGuess;
        request.minEigenvalue = c.minEigenvalue;
        ASSERT_TRUE(tracker::avx2PyramidalFlow(request));

        ASSERT_EQ(status, expectedStatus);
        int differing = 0;
        for (std::size_t i = 0; i < from.size(); ++i) {
            // Compares bytes, for lost points as well as tracked ones, so even 0.0 against -0.0
            // counts as a difference. Only the first five are printed, but all are counted.
            if (std::memcmp(&found[i], &expected[i], sizeof(cv::Point2f)) != 0) {
                if (++differing <= 5) {
                    ADD_FAILURE() << "point " << i << " from " << from[i] << ": " << found[i]
                                  << " against " << expected[i];
                }
            }
        }
        EXPECT_EQ(differing, 0);
        // The case must exercise both outcomes.
        int tracked = 0;
        // The statuses already equal OpenCV's zeros and ones, so their sum is the number of
        // tracked points.
        for (std::uint8_t s : status) tracked += s;
        EXPECT_GT(tracked, 100);
        EXPECT_LT(tracked, static_cast<int>(from.size()));
    }
}

// A refusal has to return false before any output is written. Source and target show the same
// image, so a run that went ahead could leave the point where it was; the status of 9 is what
// would give it away.
TEST(OpticalFlowAvx2, RefusesWhatItDoesNotCover) {
    const cv::Mat image = test::texturedImage(80, 60, 5);
    const std::vector<cv::Mat> pyramid = flowCasePyramid(image, 11, 2);
    std::vector<cv::Mat> noDerivatives;
    // Without derivatives a level takes one entry, so three levels give 3 entries where the
    // complete pyramid has 6.
    cv::buildOpticalFlowPyramid(image, noDerivatives, cv::Size(11, 11), 2, false);
    std::vector<cv::Point2f> from = {{40.f, 30.f}};
    std::vector<cv::Point2f> to = from;
    std::uint8_t status = 9;
    tracker::Avx2FlowRequest request;
    request.sourcePoints = &from[0].x;
    request.targetPoints = &to[0].x;
    request.statuses = &status;
    request.count = 1;
    request.maxLevel = 2;
    request.iterations = 10;
    struct Refused {
        const std::vector<cv::Mat> *source;
        const std::vector<cv::Mat> *target;
        int window;
    };
    // Windows 12 and 7 lie just outside the sizes 8 to 11 that the comparison above runs. The
    // other two use a covered window but lack derivatives on one side: the target has to have them
    // too.
    for (const Refused &r : {Refused{&pyramid, &pyramid, 12}, Refused{&pyramid, &pyramid, 7},
                             Refused{&noDerivatives, &pyramid, 11},
                             Refused{&pyramid, &noDerivatives, 11}}) {
        request.source = r.source;
        request.target = r.target;
        request.window = r.window;
        EXPECT_FALSE(tracker::avx2PyramidalFlow(request));
        EXPECT_EQ(status, 9);
        EXPECT_EQ(to[0], from[0]);
    }
    // A level without a window's padding (OpenCV's derivatives for a larger window are wider).
    const std::vector<cv::Mat> narrow = flowCasePyramid(image, 9, 2);
    // Derivatives are present and window 11 is covered, so the padding of 9 is what has to cause
    // the refusal; a window near the border would otherwise read past the padded rows.
    request.source = &narrow;
    request.target = &narrow;
    request.window = 11;
    EXPECT_FALSE(tracker::avx2PyramidalFlow(request));
}

} // namespace
