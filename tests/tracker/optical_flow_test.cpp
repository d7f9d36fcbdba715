#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"
#include "tracker/sub_pixel_adjuster.hpp"

namespace {

using Point = tracker::Feature::Point;
using Points = std::vector<Point>;

constexpr int W = 320;
constexpr int H = 240;

Points grid(int margin, int step) {
    Points points;
    for (int y = margin; y < H - margin; y += step) {
        for (int x = margin; x < W - margin; x += step) {
            points.push_back({static_cast<float>(x) + 0.25f, static_cast<float>(y) + 0.5f});
        }
    }
    return points;
}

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
            target.clear();
            if (guess) {
                for (const Point &p : points) target.push_back({p.x + 2.0f, p.y - 2.0f});
            }
            ASSERT_EQ(
                flow->calc(*sourcePyramid, *targetPyramid, points, target, statuses, guess, -1),
                static_cast<int>(points.size()));
            ASSERT_EQ(target.size(), points.size());
            std::size_t accurate = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const Eigen::Vector2d expected =
                    (motion * Eigen::Vector3d(points[i].x, points[i].y, 1.0)).hnormalized();
                const double error =
                    std::hypot(target[i].x - expected.x(), target[i].y - expected.y());
                if (statuses[i] == 1 && error < 0.1) ++accurate;
            }
            EXPECT_GE(accurate, points.size() * 95 / 100)
                << "initial guess " << guess << "\n" << motion;
        }
    }
}

TEST_F(OpticalFlow, StatusesFoundLostAndOutside) {
    cv::Mat image = test::texturedImage(W, H, 12);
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
    EXPECT_EQ(statuses, (std::vector<int>{1, 1, 5, 3, 5}));
    EXPECT_FLOAT_EQ(target[0].x, 200.5f);
    EXPECT_FLOAT_EQ(target[0].y, 100.5f);

    // No points: nothing written, the targets are emptied.
    target.assign(3, Point{});
    EXPECT_EQ(flow->calc(*pyramid, *pyramid, {}, target, statuses, false, -1), 0);
    EXPECT_TRUE(target.empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(OpticalFlow, AdaptiveEigenvalueThresholdFollowsTheTrackedFraction) {
    // Weak texture: minimum eigenvalues between 0.001 * 1.1^-20 and 0.001.
    cv::Mat weak;
    test::texturedImage(W, H, 12).convertTo(weak, CV_8UC1, 0.06, 100.0 - 128.0 * 0.06);
    const auto pyramid = factory->build(weak);
    const Points points = grid(30, 20);
    const auto tracked = [&] {
        return std::count(statuses.begin(), statuses.end(), 1);
    };
    settings.adaptiveMinEigenvalue = true;
    auto adaptive = tracker::OpticalFlow::create(settings);
    adaptive->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    EXPECT_EQ(tracked(), 0);
    // Every call below the target fraction lowers the threshold by 1.1.
    for (int call = 1; call < 20; ++call) {
        adaptive->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    }
    adaptive->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    EXPECT_GT(tracked(), static_cast<long>(points.size() * 9 / 10));
    for (int call = 0; call < 20; ++call) {
        flow->calc(*pyramid, *pyramid, points, target, statuses, false, -1);
    }
    EXPECT_EQ(tracked(), 0);
}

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
    for (int k = 0; k < 100; ++k) held.push_back(factory->build(image));
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { factory->build(image); }),
              "Tervalo error: Allocator `CPU image pyramid` reached max capacity: 100.");
    // A released pyramid is rebuilt in place.
    tracker::ImagePyramid *released = held[40].get();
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
    const cv::Mat level0 = first->levels()[0].clone();
    image.setTo(0);
    frame.buildPyramid(*factory);
    EXPECT_EQ(frame.pyramid.get(), first);
    EXPECT_EQ(cv::countNonZero(first->levels()[0] != level0), 0);
}

// Smooth step from 0 to 1 around 0, about a pixel wide.
double smoothStep(double t) { return 1.0 / (1.0 + std::exp(-2.0 * t)); }

TEST(SubPixelAdjuster, RefinesCornersAndUndoesMovesOutOfTheImage) {
    odometry::ParametersTracker settings;
    settings.subPixelIterations = 30;
    settings.subPixelWindow = 5;
    settings.subPixelEpsilon = 0.001;
    auto adjuster = tracker::SubPixelAdjuster::create(settings);

    // A checkerboard corner at (60.3, 40.6), and a bright wedge between two
    // lines meeting at (-3, 120), outside the image.
    cv::Mat image(H, W, CV_8UC1);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const double checker = std::tanh(x - 60.3) * std::tanh(y - 40.6);
            const double upper = (y - 120.0) + 0.5 * (x + 3.0);
            const double lower = 0.5 * (x + 3.0) - (y - 120.0);
            const double wedge = smoothStep(upper) * smoothStep(lower);
            image.at<unsigned char>(y, x) =
                cv::saturate_cast<unsigned char>(128.0 + 90.0 * checker + 120.0 * wedge);
        }
    }
    const Points start{{61.0f, 41.0f}, {0.4f, 120.0f}};
    // OpenCV itself would move the second point out of the image.
    std::vector<cv::Point2f> raw{{61.0f, 41.0f}, {0.4f, 120.0f}};
    cv::cornerSubPix(image, raw, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.001));
    ASSERT_LT(raw[1].x, 0.0f);

    Points points = start;
    adjuster->adjust(image, points);
    EXPECT_NEAR(points[0].x, 60.3f, 0.1f);
    EXPECT_NEAR(points[0].y, 40.6f, 0.1f);
    EXPECT_EQ(points[1].x, start[1].x);
    EXPECT_EQ(points[1].y, start[1].y);

    // No points: returns before OpenCV would reject the empty image.
    Points none;
    EXPECT_NO_THROW(adjuster->adjust(cv::Mat(), none));
    EXPECT_TRUE(none.empty());
}

} // namespace
