/*
 * Checks the public camera interface against hand-worked numbers and against the tracker model it
 * wraps. The first test builds a pinhole camera from a matrix and sends points and pixels through
 * it. The other two wrap a tracker::Camera in CameraImpl or ScaledCamera and compare the results
 * with direct calls on the same model.
 */
#include <gtest/gtest.h>

#include <memory>

#include "api/camera_impl.hpp"
#include "tervalo/camera.hpp"
#include "tracker/camera/camera.hpp"

namespace {

tervalo::Matrix3d intrinsics(double fx, double fy, double cx, double cy) {
    return {{{fx, 0.0, cx}, {0.0, fy, cy}, {0.0, 0.0, 1.0}}};
}

// Compares a single row, so rows of one matrix can have different tolerances; 0.0 demands equal
// values.
void expectRowsNear(const tervalo::Matrix4d &actual, int row, const std::array<double, 4> &expected,
                    double tolerance) {
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(actual[row][c], expected[c], tolerance) << "row " << row << " col " << c;
    }
}

TEST(PublicCamera, BuildPinholeMatrices) {
    // Skew and the last row are ignored.
    tervalo::Matrix3d k = intrinsics(500.0, 500.0, 320.0, 240.0);
    k[0][1] = 3.0;
    k[2] = {7.0, 7.0, 7.0};
    const auto camera = tervalo::Camera::buildPinhole(k, 640, 480);
    // Compared exactly, so a leftover 3.0 skew or a 7.0 in the last row would fail here.
    EXPECT_EQ(camera->getIntrinsicMatrix(), intrinsics(500.0, 500.0, 320.0, 240.0));
    const tervalo::Matrix4d gl = camera->getProjectionMatrixOpenGL(0.1, 100.0);
    // Row 0 holds 2 * 500 / 640 = 1.5625. Row 1 is negative because image y grows downwards while
    // clip y grows upwards.
    expectRowsNear(gl, 0, {1.5625, 0.0, 0.0, 0.0}, 1e-12);
    expectRowsNear(gl, 1, {0.0, -500.0 / 240.0, 0.0, 0.0}, 1e-12);
    // With near 0.1 and far 100 the terms are 100.1 / 99.9 = 1.002002 and -2 * 0.1 * 100 / 99.9 =
    // -0.2002. The 1 in row 3 makes w equal to z, so the camera looks along +z.
    expectRowsNear(gl, 2, {0.0, 0.0, 1.002002, -0.2002}, 1e-6);
    expectRowsNear(gl, 3, {0.0, 0.0, 1.0, 0.0}, 0.0);

    const auto offCentre =
        tervalo::Camera::buildPinhole(intrinsics(500.0, 400.0, 330.0, 250.0), 640, 480);
    const tervalo::Matrix4d gl2 = offCentre->getProjectionMatrixOpenGL(0.1, 100.0);
    // The off-centre terms multiply z: 2 * 330 / 640 - 1 = 0.03125 and 1 - 2 * 250 / 480 =
    // -0.041667.
    expectRowsNear(gl2, 0, {1.5625, 0.0, 0.03125, 0.0}, 1e-12);
    expectRowsNear(gl2, 1, {0.0, -1.666667, -0.041667, 0.0}, 1e-6);

    // A point projects where K puts it.
    tervalo::PixelCoordinates pixel;
    ASSERT_TRUE(offCentre->rayToPixel({0.2, -0.1, 2.0}, pixel));
    // 0.2 / 2 * 500 = 50 and -0.1 / 2 * 400 = -20, each added to the principal point.
    EXPECT_FLOAT_EQ(pixel.x, 330.0f + 50.0f);
    EXPECT_FLOAT_EQ(pixel.y, 250.0f - 20.0f);
    tervalo::Vector3d ray;
    ASSERT_TRUE(offCentre->pixelToRay({380.0f, 230.0f}, ray));
    EXPECT_NEAR(ray.x / ray.z, 0.1, 1e-7);
    EXPECT_NEAR(ray.y / ray.z, -0.05, 1e-7);
    // Behind the camera: refused.
    EXPECT_FALSE(offCentre->rayToPixel({0.0, 0.0, -1.0}, pixel));
}

std::shared_ptr<tracker::Camera> fisheyeModel() {
    tracker::Camera::Parameters p;
    p.focalLengthX = 280.0;
    p.focalLengthY = 282.0;
    p.principalPointX = 319.0;
    p.principalPointY = 241.0;
    p.model = 1;
    p.distortionCoefficients = {0.04, -0.01, 0.002, -0.0004};
    return tracker::Camera::create(p, 640, 480);
}

TEST(PublicCamera, RaysEqualTheInternalModels) {
    const std::shared_ptr<tracker::Camera> model = fisheyeModel();
    const api::InternalAPI::CameraImpl camera(model);
    EXPECT_EQ(camera.getIntrinsicMatrix(), intrinsics(280.0, 282.0, 319.0, 241.0));
    for (const tervalo::PixelCoordinates &pixel :
         {tervalo::PixelCoordinates{10.5f, 20.25f}, tervalo::PixelCoordinates{319.0f, 241.0f},
          tervalo::PixelCoordinates{600.0f, 470.0f}}) {
        tervalo::Vector3d ray;
        Eigen::Vector3d expected;
        ASSERT_EQ(camera.pixelToRay(pixel, ray),
                  model->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), expected));
        EXPECT_EQ(ray.x, expected.x());
        EXPECT_EQ(ray.y, expected.y());
        EXPECT_EQ(ray.z, expected.z());

        tervalo::PixelCoordinates back;
        Eigen::Vector2d expectedPixel;
        ASSERT_TRUE(camera.rayToPixel(ray, back));
        ASSERT_TRUE(model->rayToPixel(expected, expectedPixel));
        // The public pixel holds floats, so the model's double result is narrowed before the exact
        // comparison.
        EXPECT_EQ(back.x, static_cast<float>(expectedPixel.x()));
        EXPECT_EQ(back.y, static_cast<float>(expectedPixel.y()));
    }
    // A pixel the model refuses: the result is passed on and the ray written.
    tervalo::Vector3d ray{9.0, 9.0, 9.0};
    // 600 pixels right of the principal point is 600 / 280, about 2.14 focal lengths. The 9.0
    // start values make a ray that was not written show up in the next check.
    EXPECT_FALSE(camera.pixelToRay({319.0f + 600.0f, 241.0f}, ray));
    EXPECT_NEAR(ray.z, 0.0, 1e-12);  // the ray at the edge of the 180 degree view
}

TEST(PublicCamera, ScaledCameraServesSmallerImages) {
    const std::shared_ptr<tracker::Camera> model =
        tracker::Camera::create([] {
            tracker::Camera::Parameters p;
            p.focalLengthX = 500.0;
            p.focalLengthY = 480.0;
            p.principalPointX = 320.0;
            p.principalPointY = 240.0;
            return p;
        }(), 640, 480);
    // The model covers 640 x 480, so for a 320 x 240 image pixels are halved on the way out and
    // doubled on the way in.
    const api::InternalAPI::ScaledCamera scaled(model, 320, 240);

    tervalo::PixelCoordinates pixel;
    ASSERT_TRUE(scaled.rayToPixel({0.0, 0.0, 1.0}, pixel));
    EXPECT_FLOAT_EQ(pixel.x, 160.0f);
    EXPECT_FLOAT_EQ(pixel.y, 120.0f);

    tervalo::Vector3d ray;
    Eigen::Vector3d expected;
    ASSERT_TRUE(scaled.pixelToRay({160.0f, 120.0f}, ray));
    ASSERT_TRUE(model->pixelToRay(Eigen::Vector2d(320.0, 240.0), expected));
    EXPECT_EQ(ray.x, expected.x());
    EXPECT_EQ(ray.y, expected.y());
    EXPECT_EQ(ray.z, expected.z());
    // (210, 100) becomes (420, 200) in the model's image, 100 right of and 40 above its principal
    // point.
    ASSERT_TRUE(scaled.pixelToRay({210.0f, 100.0f}, ray));
    EXPECT_NEAR(ray.x / ray.z, 100.0 / 500.0, 1e-12);
    EXPECT_NEAR(ray.y / ray.z, -40.0 / 480.0, 1e-12);

    // The output is left alone when the model refuses the ray.
    pixel = {-3.0f, -4.0f};
    EXPECT_FALSE(scaled.rayToPixel({0.0, 0.0, -1.0}, pixel));
    EXPECT_EQ(pixel.x, -3.0f);
    EXPECT_EQ(pixel.y, -4.0f);

    EXPECT_EQ(scaled.getIntrinsicMatrix(), intrinsics(250.0, 240.0, 160.0, 120.0));
    // The OpenGL matrix of a scaled camera equals the unscaled one.
    const api::InternalAPI::CameraImpl unscaled(model);
    // The scale cancels out: 2 * 250 / 320 equals 2 * 500 / 640.
    const tervalo::Matrix4d a = scaled.getProjectionMatrixOpenGL(0.5, 20.0);
    const tervalo::Matrix4d b = unscaled.getProjectionMatrixOpenGL(0.5, 20.0);
    for (int r = 0; r < 4; ++r) expectRowsNear(a, r, b[r], 1e-12);
}

} // namespace
