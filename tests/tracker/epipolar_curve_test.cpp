#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/epipolar_curve.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"

namespace {

using Point = tracker::Feature::Point;
using Polyline = std::vector<Point>;

constexpr double F = 400.0;
constexpr double CX = 320.0;
constexpr double CY = 240.0;

std::unique_ptr<tracker::Camera> pinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = F;
    p.principalPointX = CX;
    p.principalPointY = CY;
    return tracker::Camera::create(p, 640, 480);
}

// A camera whose pixels have no ray.
class BlindCamera : public tracker::Camera {
public:
    bool pixelToRay(const Eigen::Vector2d &, Eigen::Vector3d &) const override { return false; }
    bool isInside(const Eigen::Vector2d &) const override { return true; }
    bool rayToPixel(const Eigen::Vector3d &, Eigen::Vector2d &, Jacobian *) const override {
        return true;
    }
    double getFocalLength() const override { return F; }
    void getDimensions(int &width, int &height) const override { width = height = 1; }
    Parameters getParameters() const override { return {}; }
    Eigen::Matrix3d getRectification() const override { return Eigen::Matrix3d::Identity(); }
};

Eigen::Matrix4d translation(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
    return m;
}

TEST(EpipolarCurve, DepthsDoubleFromTheMinimum) {
    const auto camera = pinhole();
    // Camera 2 is 10 units to the left: the centre pixel at depth d lands at
    // x = cx + f * 10 / d, which moves by more than a pixel at every doubling.
    const Eigen::Matrix4d transform = translation(10, 0, 0);
    Polyline curve;
    const struct {
        float minimumDepth;
        float firstDepth;
    } cases[] = {{0.0f, 0.1f}, {-3.0f, 0.1f}, {0.5f, 0.5f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minimumDepth);
        tracker::epipolarCurve({float(CX), float(CY)}, *camera, *camera, transform,
                               c.minimumDepth, curve);
        ASSERT_EQ(curve.size(), 12u);
        for (int k = 0; k < 12; ++k) {
            const double depth = double(c.firstDepth) * std::pow(2.0, k);
            EXPECT_NEAR(curve[k].x, CX + F * 10.0 / depth, 1e-3 * (1.0 + F * 10.0 / depth));
            EXPECT_FLOAT_EQ(curve[k].y, float(CY));
        }
    }
}

TEST(EpipolarCurve, StopsWhenThePixelNoLongerMoves) {
    const auto camera = pinhole();
    // Pure rotation: every depth projects to the same pixel.
    Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
    rotation.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    Polyline curve;
    tracker::epipolarCurve({100.0f, 200.0f}, *camera, *camera, rotation, 0.0f, curve);
    ASSERT_EQ(curve.size(), 2u);
    EXPECT_FLOAT_EQ(curve[0].x, curve[1].x);

    // Baseline 0.1: depth 0.1 * 2^k lands at cx + 400 / 2^k, so sample k
    // moves 400 / 2^k from the one before, under a pixel first at k = 9.
    tracker::epipolarCurve({float(CX), float(CY)}, *camera, *camera, translation(0.1, 0, 0), 0.0f,
                           curve);
    EXPECT_EQ(curve.size(), 10u);
}

TEST(EpipolarCurve, FailedProjectionsStillDoubleTheDepth) {
    const auto camera = pinhole();
    // Camera 2 is one unit ahead: depths 0.1 ... 0.8 are behind it.
    const Eigen::Matrix4d transform = translation(0, 0, -1);
    const Point pixel{float(CX + 0.5 * F), float(CY)};
    Polyline curve;
    tracker::epipolarCurve(pixel, *camera, *camera, transform, 0.0f, curve);
    ASSERT_FALSE(curve.empty());
    EXPECT_LE(curve.size(), 8u);
    const Eigen::Vector3d ray = Eigen::Vector3d(0.5, 0.0, 1.0).normalized();
    const double depth = 1.6;
    EXPECT_NEAR(curve[0].x, CX + F * depth * ray.x() / (depth * ray.z() - 1.0), 1e-3);

    BlindCamera blind;
    tracker::epipolarCurve(pixel, blind, *camera, transform, 0.0f, curve);
    EXPECT_TRUE(curve.empty());
    EXPECT_FALSE(tracker::isNearEpipolarCurve(pixel, curve, 100.0f));
}

TEST(EpipolarCurve, NearnessToVerticesAndSegments) {
    const Polyline curve{{0.0f, 0.0f}, {10.0f, 0.0f}, {10.0f, 10.0f}};
    const struct {
        Point pixel;
        bool near;
    } cases[] = {
        {{0.0f, 0.0f}, true},     // on the first vertex
        {{10.0f, 10.0f}, true},   // on the last vertex
        {{-0.5f, 0.5f}, true},    // beside a vertex, inside the radius
        {{5.0f, 0.9f}, true},     // beside the first segment
        {{10.9f, 5.0f}, true},    // beside the second segment
        {{5.0f, 1.0f}, false},    // exactly at the radius
        {{-1.5f, 0.1f}, false},   // foot point before the first segment
        {{10.0f, 11.5f}, false},  // foot point after the last segment
        {{5.0f, 5.0f}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pixel.x << ", " << c.pixel.y);
        EXPECT_EQ(tracker::isNearEpipolarCurve(c.pixel, curve, 1.0f), c.near);
    }
    EXPECT_FALSE(tracker::isNearEpipolarCurve({0.0f, 0.0f}, {}, 1.0f));
}

TEST(EpipolarCurve, CollectsCurvesOfUsableMatches) {
    tracker::FrameSet set;
    set.resize(2);
    set.reset(0.0, 0, nullptr);
    std::shared_ptr<const tracker::Camera> camera = pinhole();
    for (auto &frame : set.frames) {
        frame->setGivenWidth(640);
        frame->setGivenHeight(480);
        frame->camera = camera;
    }
    odometry::Parameters parameters;
    set.configure(nullptr, {0, 1}, {translation(0, 0, 0), translation(1, 0, 0)}, {}, parameters);

    const Polyline pixels1{{float(CX), float(CY)}, {10.0f, 10.0f}, {20.0f, 20.0f}};
    const Polyline pixels2{{1.0f, 1.0f}, {2.0f, 2.0f}, {3.0f, 3.0f}};
    tracker::EpipolarCurves curves;
    curves.curves.resize(5);
    tracker::collectEpipolarCurves(pixels1, pixels2, *set.frames[0], *set.frames[1], {1, 4, 2},
                                   curves, 0.0f);
    ASSERT_EQ(curves.curves.size(), 2u);
    ASSERT_EQ(curves.sourcePixels.size(), 2u);
    EXPECT_EQ(curves.sourcePixels[1].x, 20.0f);
    EXPECT_EQ(curves.targetPixels[1].x, 3.0f);
    // The centre pixel at depth 0.1 seen from one unit to the left.
    ASSERT_FALSE(curves.curves[0].empty());
    EXPECT_NEAR(curves.curves[0][0].x, CX + F * 1.0 / 0.1, 1e-2);

    tracker::collectEpipolarCurves(pixels1, pixels2, *set.frames[0], *set.frames[1], {}, curves,
                                   0.0f);
    EXPECT_EQ(curves.curves.size(), 3u);
}

} // namespace
