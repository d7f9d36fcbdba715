#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/visual_update/pixel_scale.hpp"
#include "tests/odometry/visual_update/visual_update_fixtures.hpp"
#include "tests/support/finite_difference.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/triangulate_two_views.hpp"

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// The wide fisheye of the fast flight recordings, and a pinhole of the same size.
std::unique_ptr<tracker::Camera> fisheye() {
    return tracker::Camera::create(test::fastFlightFisheye(), WIDTH, HEIGHT);
}

std::unique_ptr<tracker::Camera> pinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 400.0;
    p.principalPointX = 319.5;
    p.principalPointY = 239.5;
    return tracker::Camera::create(p, WIDTH, HEIGHT);
}

Eigen::Vector2d coordinatesOf(const tracker::Camera &camera, const Eigen::Vector2d &pixel) {
    Eigen::Vector2d c;
    EXPECT_TRUE(camera.normalizePixel(pixel, c)) << pixel.transpose();
    return c;
}

struct ScaleCase {
    const char *name;
    bool fisheye;
    Eigen::Vector2d pixel;
};

// A pixel error scaled to normalized coordinates and back reads as the same
// number of pixels over the noise's focal length everywhere in the image:
// that is what lets one pixel noise serve every observation.
TEST(PixelScale, ReadsNormalizedResidualsInPixelsAnywhereInTheImage) {
    const std::vector<ScaleCase> cases = {
        {"pinhole centre", false, {319.5, 239.5}},  {"pinhole corner", false, {5.0, 470.0}},
        {"fisheye centre", true, {330.0, 250.0}},   {"fisheye half way", true, {470.0, 300.0}},
        {"fisheye edge", true, {630.0, 240.0}},     {"fisheye corner", true, {15.0, 12.0}},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<tracker::Camera> camera = c.fisheye ? fisheye() : pinhole();
        const double f = camera->getFocalLength();
        const Eigen::Vector2d coordinates = coordinatesOf(*camera, c.pixel);
        const Eigen::Matrix2d scale = odometry::pixelScaleAt(*camera, coordinates, f);

        const test::VectorFunction pixelOverFocal = [&](const Eigen::VectorXd &x) {
            Eigen::Vector2d pixel;
            EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(x(0), x(1), 1.0), pixel));
            return Eigen::VectorXd(pixel / f);
        };
        EXPECT_TRUE(test::jacobiansMatch(scale, test::numericalJacobian(pixelOverFocal, coordinates),
                                         test::tolerance::JACOBIAN_LOOSE));

        // A 0.8 px error: its normalized step, scaled, is 0.8 px over f again.
        const Eigen::Vector2d error(0.48, -0.64);
        const Eigen::Vector2d step = coordinatesOf(*camera, c.pixel + error) - coordinates;
        EXPECT_LT((f * scale * step - error).norm(), 0.01 * error.norm());
        if (!c.fisheye) EXPECT_EQ(scale, Eigen::Matrix2d::Identity());
    }
    // Where the fisheye squeezes its image, the same pixel error is a much
    // larger normalized one: unscaled, the edge would count several times.
    const std::unique_ptr<tracker::Camera> camera = fisheye();
    const Eigen::Matrix2d corner =
        odometry::pixelScaleAt(*camera, coordinatesOf(*camera, {15.0, 12.0}), 288.0);
    EXPECT_LT(corner.jacobiSvd().singularValues().minCoeff(), 0.3);
}

TEST(PixelScale, UnprojectableRayAndNoFocalLengthKeepTheIdentity) {
    const std::unique_ptr<tracker::Camera> camera = pinhole();
    EXPECT_EQ(odometry::pixelScaleAt(*camera, {0.1, 0.2}, 0.0), Eigen::Matrix2d::Identity());
    const Eigen::Vector2d nan(std::nan(""), 0.0);
    EXPECT_EQ(odometry::pixelScaleAt(*fisheye(), nan, 288.0), Eigen::Matrix2d::Identity());
}

TEST(PixelScale, IdentityEverywhereOnlyOnAnUndistortedPinholeAtTheNoiseFocalLength) {
    tracker::Camera::Parameters distorted;
    distorted.focalLengthX = distorted.focalLengthY = 400.0;
    distorted.principalPointX = 319.5;
    distorted.principalPointY = 239.5;
    distorted.distortionCoefficients = {-0.1, 0.01, 0.0};
    const struct {
        const char *name;
        std::shared_ptr<tracker::Camera> camera;
        double focalLength;
        bool identity;
    } cases[] = {{"pinhole", pinhole(), 400.0, true},
                 {"pinhole, other focal length", pinhole(), 288.0, false},
                 {"distorted pinhole", tracker::Camera::create(distorted, WIDTH, HEIGHT), 400.0, false},
                 {"fisheye", fisheye(), 288.0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(odometry::hasIdentityPixelScale(*c.camera, c.focalLength), c.identity);
        // Where it says so, the per-point scale agrees at the corner.
        const Eigen::Matrix2d corner =
            odometry::pixelScaleAt(*c.camera, coordinatesOf(*c.camera, {15.0, 12.0}), c.focalLength);
        EXPECT_EQ(corner == Eigen::Matrix2d::Identity(), c.identity);
    }
}

// The stereo point's covariance for pixel noise: the first-order spread of
// the triangulated point when both cameras' pixels move, taken through the
// camera model by finite differences.
TEST(PixelScale, StereoPointCovarianceFollowsThePixelNoise) {
    const std::unique_ptr<tracker::Camera> camera = fisheye();
    const double f = camera->getFocalLength();
    Eigen::Matrix4d secondToFirst = Eigen::Matrix4d::Identity();
    secondToFirst(0, 3) = 0.1;
    // A point near the image's edge, 3 m away.
    const Eigen::Vector3d X = 3.0 * Eigen::Vector3d(1.2, 0.5, 1.0).normalized();
    Eigen::Vector2d firstPixel, secondPixel;
    ASSERT_TRUE(camera->rayToPixel(X, firstPixel));
    ASSERT_TRUE(camera->rayToPixel(X - secondToFirst.topRightCorner<3, 1>(), secondPixel));

    const auto triangulate = [&](const Eigen::VectorXd &pixels) {
        Eigen::Vector3d point;
        EXPECT_TRUE(odometry::triangulateTwoViews(coordinatesOf(*camera, pixels.head<2>()),
                                                  coordinatesOf(*camera, pixels.tail<2>()),
                                                  secondToFirst, point));
        return Eigen::VectorXd(point);
    };
    Eigen::Vector4d pixels;
    pixels << firstPixel, secondPixel;
    // Unit noise of the pixels over f, as the filter's noise is counted.
    const Eigen::MatrixXd byPixel = f * test::numericalJacobian(triangulate, pixels, 1e-4);
    const Eigen::Matrix3d expected = byPixel * byPixel.transpose();

    Eigen::Vector3d point;
    Eigen::Matrix3d unitCoordinateCovariance;
    Eigen::Matrix<double, 3, 4> jacobian;
    const Eigen::Vector2d first = coordinatesOf(*camera, firstPixel);
    const Eigen::Vector2d second = coordinatesOf(*camera, secondPixel);
    ASSERT_TRUE(odometry::triangulateTwoViews(first, second, secondToFirst, point,
                                              &unitCoordinateCovariance, &jacobian));
    const Eigen::Matrix3d scaled = odometry::scaledPairCovariance(
        jacobian, odometry::pixelScaleAt(*camera, first, f), odometry::pixelScaleAt(*camera, second, f));
    EXPECT_TRUE(scaled.isApprox(expected, 1e-3)) << scaled << "\n\n" << expected;
    // The normalized-unit covariance understates this edge point's spread.
    EXPECT_GT(expected.trace(), 2.0 * unitCoordinateCovariance.trace());
    EXPECT_EQ(odometry::scaledPairCovariance(jacobian, Eigen::Matrix2d::Identity(),
                                             Eigen::Matrix2d::Identity()),
              unitCoordinateCovariance);
}

TEST(PixelScale, ScalesEachObservationsRowPair) {
    Eigen::Matrix2d s;
    s << 0.5, 0.1, -0.2, 0.8;
    const std::vector<Eigen::Matrix2d> scales = {Eigen::Matrix2d::Identity(), s};
    const Eigen::MatrixXd H = Eigen::MatrixXd::Random(4, 3);
    Eigen::MatrixXd rows = H;
    odometry::scaleObservationRows(rows, scales);
    EXPECT_EQ(rows.topRows(2), H.topRows(2));
    EXPECT_TRUE(rows.bottomRows(2).isApprox(s * H.bottomRows(2)));
    Eigen::VectorXd values = H.col(0);
    odometry::scaleObservationValues(values, scales);
    EXPECT_TRUE(values.isApprox(rows.col(0)));

    Eigen::MatrixXd tooMany = Eigen::MatrixXd::Zero(6, 3);
    EXPECT_THROW(odometry::scaleObservationRows(tooMany, scales), std::out_of_range);
}

} // namespace
