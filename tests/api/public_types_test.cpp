/*
 * Tests the public value types, the free helper functions and the input checks. Poses are turned
 * into matrices and back, and a camera pose is combined with a small fake camera so that
 * projections can be worked out by hand. Angle and covariance helpers are compared with known
 * numbers. The input checks run from a table of closures whose exception text is compared in full,
 * so a change of wording or number format in a message also fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/input_checks.hpp"
#include "tervalo/camera_pose.hpp"
#include "tervalo/helpers.hpp"
#include "tervalo/types.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using tervalo::Matrix3d;
using tervalo::Matrix4d;
using tervalo::Pose;
using tervalo::Quaternion;

void expectMatrixNear(const Matrix4d &actual, const Matrix4d &expected, double tolerance) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(actual[i][j], expected[i][j], tolerance) << "at " << i << "," << j;
        }
    }
}

// Compares component by component, so q and -q count as different although they describe the same
// rotation.
void expectQuaternionNear(const Quaternion &a, const Quaternion &b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
    EXPECT_NEAR(a.w, b.w, tolerance);
}

// A pinhole camera (f = 100, centre (50, 40)) that cannot see behind itself.
class FakeCamera : public tervalo::Camera {
public:
    bool pixelToRay(const tervalo::PixelCoordinates &pixel, tervalo::Vector3d &ray) const override {
        // The ray is not normalised: z stays 1, so pixel (75, 40) gives (0.25, 0, 1).
        ray = {(pixel.x - 50.0) / 100.0, (pixel.y - 40.0) / 100.0, 1.0};
        return pixel.x >= 0; // lets a test see the ray written on failure
    }
    bool rayToPixel(const tervalo::Vector3d &ray, tervalo::PixelCoordinates &pixel) const override {
        // Also refuses z == 0, which would otherwise be a division by zero below. The pixel is
        // left untouched.
        if (ray.z <= 0) return false;
        pixel.x = static_cast<float>(50.0 + 100.0 * ray.x / ray.z);
        pixel.y = static_cast<float>(40.0 + 100.0 * ray.y / ray.z);
        return true;
    }
    Matrix3d getIntrinsicMatrix() const override { return {{{100, 0, 50}, {0, 100, 40}, {0, 0, 1}}}; }
    // The tests here do not read this matrix, so zeros are enough to satisfy the interface.
    Matrix4d getProjectionMatrixOpenGL(double, double) const override { return {}; }
};

// Sine and cosine of 45 degrees, the half angle of a 90 degree turn. As both z and w of a
// quaternion it gives that turn about z.
const double SQRT_HALF = std::sqrt(0.5);

TEST(PublicTypes, PoseMatrices) {
    Pose pose;
    pose.position = {1, 2, 3};
    pose.orientation = {0, 0, SQRT_HALF, SQRT_HALF}; // 90 degrees about z
    // The x axis turns onto y, hence the first column (0, 1, 0). The last column is the position.
    expectMatrixNear(pose.asMatrix(),
                     {{{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}}, 1e-12);

    // Round trips through every branch of the matrix-to-quaternion conversion.
    const Quaternion orientations[] = {
        {0, 0, SQRT_HALF, SQRT_HALF},     // positive trace
        {1, 0, 0, 0},                     // 180 about x
        {0, 1, 0, 0},                     // 180 about y
        {0, 0, 1, 0},                     // 180 about z
        {0.6, 0.0, 0.8, 0.0},             // trace -1, y dominant after x
        tervalo::eulerToQuaternion(170, -80, 100),
    };
    for (const Quaternion &q : orientations) {
        Pose p;
        p.time = 3;
        p.position = {-4, 5, 0.5};
        p.orientation = q;
        // The matrix carries no time, so fromMatrix takes it as an argument; the 3 set above must
        // be replaced by 7.
        Pose back = Pose::fromMatrix(7, p.asMatrix());
        Pose expected = p;
        expected.time = 7;
        EXPECT_TRUE(back.isApprox(expected, 1e-12))
            << q.x << " " << q.y << " " << q.z << " " << q.w << " -> " << back.orientation.x << " "
            << back.orientation.y << " " << back.orientation.z << " " << back.orientation.w;
    }

    // A zero quaternion gives a zero rotation block; the bottom row is ignored on the way back.
    Pose zero;
    zero.orientation = {0, 0, 0, 0};
    // The common form 1 - 2(x² + z²) would give 1 for a zero quaternion, so this entry tells the
    // two ways of building the block apart.
    EXPECT_EQ(zero.asMatrix()[1][1], 0.0);
    Matrix4d m = pose.asMatrix();
    m[3] = {9, 9, 9, 9};
    EXPECT_TRUE(Pose::fromMatrix(0, m).isApprox(pose, 1e-12));
    // The matrix is the same as in the line above and just the time differs, so isApprox has to
    // compare times as well.
    EXPECT_FALSE(Pose::fromMatrix(1, m).isApprox(pose, 1e-12));
}

TEST(PublicTypes, CameraPoseMatricesAndProjection) {
    tervalo::CameraPose cameraPose;
    cameraPose.pose.position = {1, 2, 3};
    cameraPose.pose.orientation = {0, 0, SQRT_HALF, SQRT_HALF};
    cameraPose.camera = std::make_shared<FakeCamera>();
    // The rotation is transposed and the translation is minus the transposed rotation times the
    // position: (1, 2, 3) turns into (2, -1, 3), which gives (-2, 1, -3).
    expectMatrixNear(cameraPose.getWorldToCameraMatrix(),
                     {{{0, 1, 0, -2}, {-1, 0, 0, 1}, {0, 0, 1, -3}, {0, 0, 0, 1}}}, 1e-12);
    EXPECT_EQ(cameraPose.getPosition().y, 2);

    // The general inverse also undoes a matrix that is not rigid (unnormalised quaternion).
    tervalo::CameraPose scaled;
    scaled.pose.position = {0.3, -7, 2};
    // The squared norm is 0.16 + 1.21 + 0.04 + 0.81 = 2.22, so transposing the rotation block
    // would not invert it.
    scaled.pose.orientation = {0.4, -1.1, 0.2, 0.9};
    const Matrix4d a = scaled.getCameraToWorldMatrix();
    const Matrix4d b = scaled.getWorldToCameraMatrix();
    // Must start at zero because the loop below accumulates into it.
    Matrix4d product{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) product[i][j] += a[i][k] * b[k][j];
    expectMatrixNear(product, {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, 1e-12);

    // World point 2 m in front of the camera, 0.5 m along the camera's x axis (world y).
    tervalo::PixelCoordinates pixel;
    // Relative to the camera the point is (0, 0.5, 2) in world axes and (0.5, 0, 2) in camera
    // axes, so x = 50 + 100 * 0.5 / 2 = 75 and y stays at the centre, 40.
    ASSERT_TRUE(cameraPose.worldToPixel({1, 2.5, 5}, pixel));
    EXPECT_NEAR(pixel.x, 75.0f, 1e-4);
    EXPECT_NEAR(pixel.y, 40.0f, 1e-4);
    EXPECT_FALSE(cameraPose.worldToPixel({1, 2, 1}, pixel)); // behind the camera

    tervalo::Vector3d origin, ray;
    // The reverse path: the fake camera returns (0.25, 0, 1), and the pose turns camera x onto
    // world y. The origin is the camera position, whatever the pixel.
    ASSERT_TRUE(cameraPose.pixelToWorld({75, 40}, origin, ray));
    EXPECT_EQ(origin.z, 3);
    EXPECT_NEAR(ray.x, 0, 1e-12);
    EXPECT_NEAR(ray.y, 0.25, 1e-12);
    EXPECT_NEAR(ray.z, 1, 1e-12);
    // The rotated ray is written even when the camera reports failure.
    EXPECT_FALSE(cameraPose.pixelToWorld({-50, 40}, origin, ray));
    EXPECT_NEAR(ray.y, -1, 1e-12);

    // With no camera set both calls must return false instead of using the empty pointer.
    tervalo::CameraPose noCamera;
    EXPECT_FALSE(noCamera.pixelToWorld({1, 1}, origin, ray));
    EXPECT_FALSE(noCamera.worldToPixel({0, 0, 1}, pixel));
}

TEST(PublicTypes, FreeHelpers) {
    EXPECT_EQ(tervalo::getSdkVersion(), "1.53.1");
    // Arguments are yaw, pitch, roll in degrees, about z, y and x. The 30 degree roll therefore
    // shows up as the largest of x, y and z.
    expectQuaternionNear(tervalo::eulerToQuaternion(10, 20, 30),
                         {0.239298, 0.189308, 0.038135, 0.951549}, 1e-6);

    struct Case {
        double yaw, pitch, roll;          // given
        double readYaw, readPitch, readRoll; // read back
    };
    // Different angles can describe one rotation: (yaw + 180, 180 - pitch, roll - 180) equals
    // (yaw, pitch, roll). So (-45, 60, 170) reads back as (135, 120, -10), and (-100, -30, 20) as
    // (80, 210, -160) with 210 wrapped to -150.
    const Case cases[] = {
        {10, 20, 30, 10, 20, 30},
        {170, -80, 100, 170, -80, 100},
        {-45, 60, 170, 135, 120, -10},
        {-100, -30, 20, 80, -150, -160},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaw);
        const Quaternion q = tervalo::eulerToQuaternion(c.yaw, c.pitch, c.roll);
        EXPECT_NEAR(tervalo::getQuaternionYaw(q), c.readYaw, 1e-9);
        EXPECT_NEAR(tervalo::getQuaternionPitch(q), c.readPitch, 1e-9);
        EXPECT_NEAR(tervalo::getQuaternionRoll(q), c.readRoll, 1e-9);
        // The read-back angles describe the same rotation; scale does not matter.
        const Quaternion again = tervalo::eulerToQuaternion(c.readYaw, c.readPitch, c.readRoll);
        const Quaternion doubled{2 * q.x, 2 * q.y, 2 * q.z, 2 * q.w};
        Pose a, b;
        a.orientation = again;
        b.orientation = q;
        EXPECT_TRUE(a.isApprox(b, 1e-9));
        EXPECT_NEAR(tervalo::getQuaternionYaw(doubled), c.readYaw, 1e-9);
    }

    // The arguments are standard deviations and the diagonal holds their squares: 2 gives 4 twice,
    // 3 gives 9.
    const Matrix3d covariance = tervalo::buildCovarianceMatrix(2, 3);
    EXPECT_EQ(covariance, (Matrix3d{{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}}));
    // 32 is 4 * 4 + 4 * 4, so the result is about 2.378 and not the 2 passed in above.
    EXPECT_DOUBLE_EQ(tervalo::getHorizontalUncertainty(covariance), std::sqrt(std::sqrt(32.0)));
    EXPECT_DOUBLE_EQ(tervalo::getVerticalUncertainty(covariance), 3.0);
    // A negative variance gives NaN rather than an exception.
    EXPECT_TRUE(std::isnan(tervalo::getVerticalUncertainty({{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}})));
}

TEST(PublicTypes, InputChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double limit = api::INPUT_LIMIT;
    // Common start of the covariance messages, used for determinant and variance failures as well
    // as for asymmetry.
    const std::string sym = "Tervalo error: Got invalid covariance matrix ";
    auto covariance = [](const Matrix3d &m) {
        // The matrix is captured by value because the closure runs in the loop below, after the
        // braced argument it was made from is gone.
        return [m] { api::checkCovariance("addVelocity", api::toEigen(m)); };
    };
    struct Case {
        const char *name;
        std::function<void()> check;
        std::string expected; // empty: passes
    };
    // The limit itself passes and a limit of 0.0 turns the size check off, while infinities are
    // reported as non-finite, not as too large. Floats have their own limit: 1e20f widens to
    // slightly more than 1e20. Covariance messages print the matrix with one decimal, so 0.500002
    // appears there as 0.5 and its difference shows in the text after it. The "negative variances"
    // matrix has determinant +1, so a determinant check alone would let it through.
    const Case cases[] = {
        {"nan", [&] { api::checkFinite("addTrigger", nan, limit); },
         "Tervalo error: Got non-finite floating point input `nan` (addTrigger)."},
        {"+inf", [&] { api::checkFinite("addTrigger", inf, limit); },
         "Tervalo error: Got non-finite floating point input `inf` (addTrigger)."},
        {"-inf", [&] { api::checkFinite("addTrigger", -inf, limit); },
         "Tervalo error: Got non-finite floating point input `-inf` (addTrigger)."},
        {"at limit", [&] { api::checkFinite("addTrigger", 1e20, limit); }, ""},
        {"above limit", [&] { api::checkFinite("addSpeed", 1.0000001e20, limit); },
         "Tervalo error: Got unexpectedly large floating point input `100000009999999991808.000000` "
         "(addSpeed)."},
        {"below -limit", [&] { api::checkFinite("addSpeed", -2e20, limit); },
         "Tervalo error: Got unexpectedly large floating point input `-200000000000000000000.000000` "
         "(addSpeed)."},
        {"no limit", [&] { api::checkFinite("addSpeed", 1e300, 0.0); }, ""},
        {"float at limit", [&] { api::checkFinite("addAltitude", 1e20f, api::INPUT_LIMIT_FLOAT); }, ""},
        {"float above limit",
         [&] { api::checkFinite("addHeading", 2e20f, api::INPUT_LIMIT_FLOAT); },
         "Tervalo error: Got unexpectedly large floating point input `200000004008175468544.000000` "
         "(addHeading)."},
        {"vector", [&] { api::checkFiniteVector("addVelocity", tervalo::Vector3d{1, 2, nan}, limit); },
         "Tervalo error: Got non-finite floating point input `nan` (addVelocity)."},
        {"wgs", [&] { api::checkFiniteVector("addGlobalPose", tervalo::WgsCoordinates{1, 2, -inf}, limit); },
         "Tervalo error: Got non-finite floating point input `-inf` (addGlobalPose)."},
        {"pose w", [&] {
             Pose pose;
             // The other fields keep their finite defaults, so the error shows that the check
             // reaches the orientation's w.
             pose.orientation.w = 3e20;
             api::checkFinitePose("addAbsolutePose", pose, limit);
         },
         "Tervalo error: Got unexpectedly large floating point input `300000000000000000000.000000` "
         "(addAbsolutePose)."},
        {"matrix last", [&] {
             // The NaN sits in the last element, so a check that stops early would miss it.
             api::checkFiniteMatrix("addVelocity", {{{1, 0, 0}, {0, 1, 0}, {0, 0, nan}}}, limit);
         },
         "Tervalo error: Got non-finite floating point input `nan` (addVelocity)."},
        {"zero covariance", covariance({}),
         sym + "[[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]] (zero or negative determinant) "
               "(addVelocity)."},
        {"nearly symmetric", covariance({{{1, 0.5, 0}, {0.5000005, 1, 0}, {0, 0, 1}}}), ""},
        {"not symmetric", covariance({{{1, 0.5, 0}, {0.500002, 1, 0}, {0, 0, 1}}}),
         sym + "[[1.0, 0.5, 0.0], [0.5, 1.0, 0.0], [0.0, 0.0, 1.0]] (not symmetric: "
               "abs(0.500000 - 0.500002) > 0.000001) (addVelocity)."},
        {"large tolerance", covariance({{{1e6, 2000, 0}, {2000.0005, 1e6, 0}, {0, 0, 1}}}), ""},
        // The tolerance follows the larger signed value: negative pairs keep 1e-6.
        {"negative pair", covariance({{{1e6, -2000, 0}, {-2000.0005, 1e6, 0}, {0, 0, 1}}}),
         sym + "[[1000000.0, -2000.0, 0.0], [-2000.0, 1000000.0, 0.0], [0.0, 0.0, 1.0]] (not "
               "symmetric: abs(-2000.000000 - -2000.000500) > 0.000001) (addVelocity)."},
        {"second pair", covariance({{{1, 0, 0.1}, {0, 1, 0}, {0.2, 0, 1}}}),
         sym + "[[1.0, 0.0, 0.1], [0.0, 1.0, 0.0], [0.2, 0.0, 1.0]] (not symmetric: "
               "abs(0.100000 - 0.200000) > 0.000001) (addVelocity)."},
        {"negative variances", covariance({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}),
         sym + "[[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]] (negative variance) "
               "(addVelocity)."},
        {"valid covariance", covariance({{{2, 0.1, 0}, {0.1, 3, 0}, {0, 0, 4}}}), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without an expected message must match the text that stands for a call that did not
        // throw.
        const std::string expected = c.expected.empty() ? "<no exception>" : c.expected;
        EXPECT_EQ(test::exceptionText<std::runtime_error>(c.check), expected);
    }

    // Internal form keeps the public [i][j] as (i, j).
    EXPECT_EQ(api::toEigen({{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}})(0, 2), 3.0);

    struct QuaternionCase {
        Quaternion q;
        bool unit;
    };
    // The norm may be off by about 0.001 either way: 1.0009 and 0.9991 pass, 1.0011 does not. A
    // NaN component must count as not unit.
    for (const QuaternionCase &c : {QuaternionCase{{0, 0, 0, 1.0009}, true},
                                    QuaternionCase{{0, 0, 0, 0.9991}, true},
                                    QuaternionCase{{0, 0, 0, 1.0011}, false},
                                    QuaternionCase{{0, 0, 0, 0}, false},
                                    QuaternionCase{{0.5, 0.5, 0.5, 0.5}, true},
                                    QuaternionCase{{nan, 0, 0, 1}, false}}) {
        // The start value cannot be a real norm, so the check below also shows that norm is
        // written for rejected quaternions.
        double norm = -1;
        EXPECT_EQ(api::isUnitQuaternion(c.q, norm), c.unit) << c.q.w;
        // NaN compares unequal to itself, so the norm cannot be checked for that case.
        if (!std::isnan(c.q.x)) {
            EXPECT_DOUBLE_EQ(norm, std::sqrt(c.q.x * c.q.x + c.q.y * c.q.y + c.q.z * c.q.z + c.q.w * c.q.w));
        }
    }
}

} // namespace
