/*
 * Checks the camera models that tracker::Camera::create builds, all through one interface: pixel
 * to ray and back, Jacobians, heap use, refused input, reported parameters and rectification. The
 * first three tests loop over a shared table of model cases and probe each camera on a grid or at
 * one pixel; the later ones bring their own tables or hand-computed numbers. Conversions report
 * refusal through their bool result, and some write a ray even then. Each test builds its own
 * cameras, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "tests/support/allocation_counter.hpp"
#include "tests/support/finite_difference.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/camera/fisheye_camera.hpp"
#include "tracker/camera/full_kannala_brandt_camera.hpp"

namespace {

using Parameters = tracker::Camera::Parameters;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

// The two focal lengths differ by default and the principal point lies off the image centre, so
// mixing up x and y changes the results. Several tests below repeat 400, 410, 321.5 and 238.25 as
// literals and must change along with these values.
Parameters makeParameters(int model, std::vector<double> coefficients, double fx = 400.0,
                          double fy = 410.0, float fieldOfView = 180.0f) {
    Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = 321.5;
    p.principalPointY = 238.25;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    p.fieldOfView = fieldOfView;
    return p;
}

// About 4.6 degrees around an oblique axis, so that all three ray components mix.
Eigen::Matrix3d smallRotation() {
    return Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.3, -0.5, 0.8).normalized())
        .toRotationMatrix();
}

// One camera set-up for the shared tests. An empty rectification means that none is passed to
// create; the grid box is ordered left, top, right, bottom, with both ends included.
struct ModelCase {
    std::string name;
    Parameters parameters;
    std::optional<Eigen::Matrix3d> rectification;
    // Pixel box of the round-trip grid (the image, or the part the model maps).
    Eigen::Vector4d grid = Eigen::Vector4d(0.0, 0.0, WIDTH - 1.0, HEIGHT - 1.0);
};

std::vector<ModelCase> modelCases() {
    const std::vector<double> kb4 = {0.05, -0.01, 0.002, -0.0005};
    std::vector<double> kb18 = {0.05, -0.01, 0.002, -0.0005, 0.01, 0.004, -0.001, 0.008, -0.002,
                                0.0005, 0.5, -0.3, 0.2, 0.1, 0.4, 0.2, -0.1, 0.3};
    // The first argument picks the model family: 0 pinhole, 1 Kannala-Brandt, 2 Brown-Conrady, 3
    // cylindrical, 4 omnidirectional. Within family 1 the coefficient count picks the variant, 4
    // or none for the short one and 18 for the full one. The full variant's box is the principal
    // point plus and minus 150 pixels: its corners normalise to 150 / 250 = 0.6 and 150 / 255 =
    // 0.588, a length of 0.84, which stays inside the unit circle, while the image corners would
    // not.
    return {
        {"Pinhole", makeParameters(0, {}), std::nullopt},
        {"PinholeRadial", makeParameters(0, {-0.2, 0.05, -0.004}), std::nullopt},
        {"PinholeRectified", makeParameters(0, {-0.2, 0.05, -0.004}), smallRotation()},
        {"FisheyeUndistorted", makeParameters(1, {}, 300.0, 305.0), std::nullopt},
        {"Fisheye", makeParameters(1, kb4, 250.0, 255.0), std::nullopt},
        // Unprojection starts from the normalised pixel, which must be within the unit circle.
        {"FullKannalaBrandt", makeParameters(1, kb18, 250.0, 255.0), std::nullopt,
         Eigen::Vector4d(171.5, 88.25, 471.5, 388.25)},
        {"BrownConrady8",
         makeParameters(2, {-0.1, 0.02, 0.001, -0.0005, 0.001, 0.05, 0.01, 0.002}), std::nullopt},
        {"BrownConrady14",
         makeParameters(2, {-0.1, 0.02, 0.001, -0.0005, 0.001, 0.05, 0.01, 0.002, 0.001, -0.0005,
                            0.0008, 0.0002, 0.01, -0.02}),
         std::nullopt},
        {"Cylindrical", makeParameters(3, {}, 250.0, 300.0), smallRotation()},
        // A field of view over 180 degrees: the grid reaches rays behind the image plane.
        {"Omnidir",
         makeParameters(4, {-0.05, 0.01, 0.5, 0.9, 0.0005, -0.0003}, 300.0, 300.0, 220.0f),
         std::nullopt},
    };
}

// The pointer refers to the matrix inside the case, so the case must stay alive during the call.
// The loops guarantee this, because a range-for keeps the vector returned by modelCases until it
// ends.
std::unique_ptr<tracker::Camera> build(const ModelCase &c) {
    return tracker::Camera::create(c.parameters, WIDTH, HEIGHT,
                                   c.rectification ? &*c.rectification : nullptr);
}

// Gives 81 pixels, row by row. Dividing by STEPS - 1 puts the last sample exactly on the far edge:
// over the full width the samples are 639 / 8 = 79.875 pixels apart and end at 639.
std::vector<Eigen::Vector2d> grid(const Eigen::Vector4d &box) {
    std::vector<Eigen::Vector2d> pixels;
    constexpr int STEPS = 9;
    for (int i = 0; i < STEPS; ++i) {
        for (int j = 0; j < STEPS; ++j) {
            pixels.emplace_back(box(0) + (box(2) - box(0)) * j / (STEPS - 1),
                                box(1) + (box(3) - box(1)) * i / (STEPS - 1));
        }
    }
    return pixels;
}

std::string describe(const Eigen::Vector2d &pixel) {
    return "(" + std::to_string(pixel.x()) + ", " + std::to_string(pixel.y()) + ")";
}

// Sends each grid pixel to a ray and back. The 1e-5 pixel bound covers the error of both
// conversions together, while the tighter 1e-9 bound compares two projections of the same
// direction and so leaves out the error of unprojection. An ASSERT ends the whole test, so later
// pixels and models are not tried after a refusal.
TEST(CameraModels, PixelRayPixelRoundTripsOverTheImage) {
    for (const ModelCase &c : modelCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = build(c);
        for (const Eigen::Vector2d &pixel : grid(c.grid)) {
            Eigen::Vector3d ray;
            ASSERT_TRUE(camera->pixelToRay(pixel, ray)) << describe(pixel);
            EXPECT_NEAR(ray.norm(), 1.0, 1e-12) << describe(pixel);
            Eigen::Vector2d back;
            ASSERT_TRUE(camera->rayToPixel(ray, back)) << describe(pixel);
            EXPECT_LT((back - pixel).norm(), 1e-5) << describe(pixel);
            // Projection does not depend on the ray's length.
            Eigen::Vector2d scaled;
            ASSERT_TRUE(camera->rayToPixel(3.7 * ray, scaled));
            EXPECT_LT((scaled - back).norm(), 1e-9);
        }
    }
}

// Compares the 2 x 3 derivative of the pixel by the ray with central differences of the same
// rayToPixel, so it shows that the Jacobian fits the projection, not that the projection itself is
// right; the round trip and the comparisons between models cover that.
TEST(CameraModels, AnalyticJacobiansMatchCentralDifferences) {
    for (const ModelCase &c : modelCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = build(c);
        // The grid, and the principal point where the fisheye direction is singular.
        std::vector<Eigen::Vector2d> pixels = grid(c.grid);
        pixels.emplace_back(c.parameters.principalPointX, c.parameters.principalPointY);
        for (const Eigen::Vector2d &pixel : pixels) {
            Eigen::Vector3d ray;
            ASSERT_TRUE(camera->pixelToRay(pixel, ray));
            ray *= 2.5;  // the Jacobian is taken by the unnormalised ray
            tracker::Camera::Jacobian analytic;
            Eigen::Vector2d projected;
            ASSERT_TRUE(camera->rayToPixel(ray, projected, &analytic));
            // The differences step to both sides of the ray, and each stepped ray must project
            // too. EXPECT is used here because the ASSERT macros only compile in functions that
            // return void, and this lambda returns a vector.
            const auto project = [&](const Eigen::VectorXd &r) {
                Eigen::Vector2d out;
                EXPECT_TRUE(camera->rayToPixel(r, out));
                return Eigen::VectorXd(out);
            };
            EXPECT_JACOBIAN_NEAR(analytic, test::numericalJacobian(project, ray),
                                 test::tolerance::JACOBIAN_DOUBLE)
                << describe(pixel);
        }
    }
}

// Guards the calls that run per feature against heap use. The pixel is one fixed point for all
// models and the return values are ignored, since only the allocation count matters here.
TEST(CameraModels, ProjectionPathsDoNotAllocate) {
    for (const ModelCase &c : modelCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = build(c);
        const Eigen::Vector2d pixel(100.0, 400.0);
        Eigen::Vector3d ray;
        Eigen::Vector2d back, normalized;
        tracker::Camera::Jacobian jacobian;
        // Opened after the camera is built, because creating the camera allocates; only the calls
        // below are counted.
        const test::AllocationScope scope;
        camera->pixelToRay(pixel, ray);
        camera->rayToPixel(ray, back, &jacobian);
        camera->normalizePixel(pixel, normalized);
        camera->isInside(pixel);
        EXPECT_EQ(scope.allocations(), 0u);
    }
}

// Covers wrong coefficient counts, a negative xi, an unknown model number, and a rectification
// given to a model that takes none.
TEST(CameraModels, CoefficientCountAndKindErrors) {
    struct ErrorCase {
        int model;
        std::vector<double> coefficients;
        std::string message;
    };
    // The texts are compared character for character, spelling included, so a change to a thrown
    // message must be made here as well. In the second omnidir entry the count of 6 is valid and
    // only the fourth coefficient, -0.1, is refused, which makes that one xi.
    const std::vector<ErrorCase> cases = {
        {0, {0.1, 0.2},
         "Tervalo error: Number of distortion coefficients in the pinhole camera model must be 0 "
         "or 3."},
        {1, {0.1, 0.2, 0.3},
         "Tervalo error: Number of distortion coefficients in the Kannala-Brandt camera model must "
         "be 0, 4, or 18"},
        {2, {0.1, 0.0, 0.0, 0.0, 0.0},
         "Tervalo error: Number of distortion coefficients (5) in the Brown-Conrady camera model "
         "must be 8 or 14."},
        {4, {0.1, 0.0, 0.0, 0.5, 0.0},
         "Tervalo error: Number of distortion coefficients in the omnidir camera model must be 6."},
        {4, {0.1, 0.0, 0.0, -0.1, 0.0, 0.0},
         "Tervalo error: The xi coeffient of omnidir camera model must be greater than or equal "
         "to 0."},
        {7, {}, "Tervalo error: unrecognized camera model 7"},
    };
    for (const ErrorCase &e : cases) {
        SCOPED_TRACE(e.message);
        try {
            tracker::Camera::create(makeParameters(e.model, e.coefficients), WIDTH, HEIGHT);
            // Reached only when create returns normally. An exception of a type other than
            // runtime_error passes the catch below and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), e.message);
        }
    }
    // Kannala-Brandt, Brown-Conrady and omnidirectional models take no rectification.
    const Eigen::Matrix3d rotation = smallRotation();
    // The coefficient counts are valid for each model and xi is 0.5, so the rectification is the
    // only thing left to refuse.
    for (const auto &[model, coefficients] : std::vector<std::pair<int, std::vector<double>>>{
             {1, {}}, {2, std::vector<double>(8, 0.0)}, {4, {0, 0, 0, 0.5, 0, 0}}}) {
        try {
            tracker::Camera::create(makeParameters(model, coefficients), WIDTH, HEIGHT, &rotation);
            ADD_FAILURE() << "model " << model << " accepted a rectification";
        } catch (const std::runtime_error &error) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test; the rest of the message is left open.
            EXPECT_EQ(std::string(error.what()).rfind("Tervalo error: x:", 0), 0u) << error.what();
        }
    }
}

// Checks what getParameters gives back, which is not always what was passed in: all-zero pinhole
// coefficients vanish, a fisheye without coefficients reports four zeros, eight Brown-Conrady
// coefficients are padded to fourteen, and the cylindrical model drops its list.
TEST(CameraModels, ReportsItsParameters) {
    struct ListCase {
        std::string name;
        Parameters parameters;
        std::vector<double> expected;
    };
    std::vector<double> kb18(18);
    // Eighteen distinct values, 0.001 to 0.018, so a swapped or missing coefficient shows up.
    for (int i = 0; i < 18; ++i) kb18[i] = 0.001 * (i + 1);
    const std::vector<ListCase> cases = {
        {"pinhole zeros dropped", makeParameters(0, {0.0, 0.0, 0.0}), {}},
        {"pinhole kept", makeParameters(0, {0.1, 0.0, 0.0}), {0.1, 0.0, 0.0}},
        {"fisheye without coefficients", makeParameters(1, {}), {0.0, 0.0, 0.0, 0.0}},
        {"fisheye", makeParameters(1, {0.1, 0.2, 0.3, 0.4}), {0.1, 0.2, 0.3, 0.4}},
        {"full Kannala-Brandt", makeParameters(1, kb18), kb18},
        {"Brown-Conrady 8",
         makeParameters(2, {1, 2, 3, 4, 5, 6, 7, 8}),
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}},
        {"cylindrical", makeParameters(3, {0.5}), {}},
        {"omnidir", makeParameters(4, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}),
         {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters given = c.parameters;
        // Differs on purpose from the 180 expected below: the given field of view does not come
        // back through getParameters.
        given.fieldOfView = 150.0f;
        const auto camera = tracker::Camera::create(given, WIDTH, HEIGHT);
        const Parameters reported = camera->getParameters();
        EXPECT_EQ(reported.model, given.model);
        EXPECT_EQ(reported.distortionCoefficients, c.expected);
        EXPECT_EQ(reported.focalLengthX, 400.0);
        EXPECT_EQ(reported.focalLengthY, 410.0);
        EXPECT_EQ(reported.principalPointX, 321.5);
        EXPECT_EQ(reported.principalPointY, 238.25);
        EXPECT_EQ(reported.fieldOfView, 180.0f);
        // The mean of the two focal lengths, (400 + 410) / 2.
        EXPECT_EQ(camera->getFocalLength(), 405.0);
        int width = 0, height = 0;
        camera->getDimensions(width, height);
        EXPECT_EQ(width, WIDTH);
        EXPECT_EQ(height, HEIGHT);
    }
    // The Kannala-Brandt variant follows the coefficient count.
    EXPECT_NE(dynamic_cast<tracker::FullKannalaBrandtCamera *>(
                  tracker::Camera::create(makeParameters(1, kb18), WIDTH, HEIGHT).get()),
              nullptr);
    // The cast gives null for any other class. The camera is a temporary that lives until the end
    // of the full expression, so the raw pointer is still valid when it is compared.
    EXPECT_NE(dynamic_cast<tracker::FisheyeCamera *>(
                  tracker::Camera::create(makeParameters(1, {0.1, 0.2, 0.3, 0.4}), WIDTH, HEIGHT)
                      .get()),
              nullptr);
}

// A unit ray at the given angle from the optical axis: 0.6 and 0.8 fix the direction around the
// axis and have length 1 together. Beyond 90 degrees z turns negative, for example -0.17 at 100
// degrees.
Eigen::Vector3d rayAtAngle(double degrees) {
    const double a = degrees * M_PI / 180.0;
    return Eigen::Vector3d(std::sin(a) * 0.6, std::sin(a) * 0.8, std::cos(a));
}

// The limit is half the field of view: 61 degrees fails in a 120 degree view, and a 90 degree view
// takes 40 but refuses 50. The default of 180 degrees gives a limit of 90. The cylindrical model
// is the exception: it projects a ray whose horizontal angle is about 174 degrees, and refuses one
// along its y axis, where that angle is undefined.
TEST(CameraModels, RefusesRaysOutsideTheFieldOfViewAndBehindTheCamera) {
    struct RefusalCase {
        std::string name;
        Parameters parameters;
        Eigen::Vector3d ray;
        bool projects;
    };
    const std::vector<double> kb18(18, 0.0);
    const std::vector<RefusalCase> cases = {
        {"pinhole behind", makeParameters(0, {}), Eigen::Vector3d(0, 0, -1), false},
        {"pinhole in the image plane", makeParameters(0, {}), Eigen::Vector3d(1, 0, 0), false},
        {"fisheye at 89 degrees", makeParameters(1, {}), rayAtAngle(89.0), true},
        {"fisheye at 100 degrees", makeParameters(1, {}), rayAtAngle(100.0), false},
        {"fisheye beyond a 120 degree view", makeParameters(1, {}, 400, 410, 120.0f),
         rayAtAngle(61.0), false},
        {"full Kannala-Brandt at 100 degrees", makeParameters(1, kb18), rayAtAngle(100.0), false},
        {"full Kannala-Brandt beyond a 120 degree view", makeParameters(1, kb18, 400, 410, 120.0f),
         rayAtAngle(61.0), false},
        {"Brown-Conrady at 40 degrees of a 90 degree view",
         makeParameters(2, std::vector<double>(8, 0.0), 400, 410, 90.0f), rayAtAngle(40.0), true},
        {"Brown-Conrady at 50 degrees of a 90 degree view",
         makeParameters(2, std::vector<double>(8, 0.0), 400, 410, 90.0f), rayAtAngle(50.0), false},
        {"Brown-Conrady behind", makeParameters(2, std::vector<double>(8, 0.0)),
         Eigen::Vector3d(0.1, 0.2, -1), false},
        {"cylindrical straight up", makeParameters(3, {}), Eigen::Vector3d(0, 1, 0), false},
        {"cylindrical behind", makeParameters(3, {}), Eigen::Vector3d(0.1, 0.2, -1), true},
        {"omnidir at 100 degrees of a 180 degree view", makeParameters(4, {0, 0, 0, 0.9, 0, 0}),
         rayAtAngle(100.0), false},
        {"omnidir at 100 degrees of a 220 degree view",
         makeParameters(4, {0, 0, 0, 0.9, 0, 0}, 400, 410, 220.0f), rayAtAngle(100.0), true},
        {"omnidir zero ray", makeParameters(4, {0, 0, 0, 0.9, 0, 0}), Eigen::Vector3d::Zero(),
         false},
    };
    for (const RefusalCase &c : cases) {
        const auto camera = tracker::Camera::create(c.parameters, WIDTH, HEIGHT);
        Eigen::Vector2d pixel;
        // Only the verdict is compared; the pixel is not looked at, whether or not the ray was
        // refused.
        EXPECT_EQ(camera->rayToPixel(c.ray, pixel), c.projects) << c.name;
    }
}

// The counterpart for pixels. Focal lengths of 100 make the offsets easy to read: 50 pixels from
// the principal point is 0.5 in normalised units.
TEST(CameraModels, RefusesPixelsOutsideTheModel) {
    Eigen::Vector3d ray;
    // Fisheye: a radius beyond thetaD(maxTheta) fails and gives the ray at maxTheta.
    const auto fisheye =
        tracker::Camera::create(makeParameters(1, {0.05, -0.01, 0.002, -0.0005}, 100, 100, 120.0f),
                                WIDTH, HEIGHT);
    // 300 pixels is a normalised radius of 3, while the limit for 60 degrees is close to 1.05, as
    // the coefficients are small. The ray is still written, clamped to 60 degrees and pointing to
    // the pixel's side.
    EXPECT_FALSE(fisheye->pixelToRay(Eigen::Vector2d(321.5 + 300.0, 238.25), ray));
    EXPECT_NEAR(std::acos(ray.z()), 60.0 * M_PI / 180.0, 1e-12);
    EXPECT_NEAR(ray.y(), 0.0, 1e-12);
    EXPECT_GT(ray.x(), 0.0);
    EXPECT_FALSE(fisheye->isInside(Eigen::Vector2d(321.5 + 300.0, 238.25)));
    EXPECT_TRUE(fisheye->isInside(Eigen::Vector2d(321.5 + 50.0, 238.25)));
    // At the principal point the radius is zero and has no direction, yet the result must be the
    // optical axis.
    ASSERT_TRUE(fisheye->pixelToRay(Eigen::Vector2d(321.5, 238.25), ray));
    EXPECT_LT((ray - Eigen::Vector3d(0, 0, 1)).norm(), 1e-15);

    // An inversion that does not converge (here from a NaN coefficient) is a failure.
    const auto broken = tracker::Camera::create(
        makeParameters(1, {std::nan(""), 0.0, 0.0, 0.0}, 100, 100), WIDTH, HEIGHT);
    // A radius of 0.3 lies well inside the view, so only the failed inversion can cause the
    // refusal.
    EXPECT_FALSE(broken->pixelToRay(Eigen::Vector2d(321.5 + 30.0, 238.25), ray));
    EXPECT_FALSE(broken->isInside(Eigen::Vector2d(321.5 + 30.0, 238.25)));

    // Full Kannala-Brandt: normalised coordinates longer than 1 are no unit-ray pair.
    const auto full = tracker::Camera::create(makeParameters(1, std::vector<double>(18, 0.0), 100,
                                                             100),
                                              WIDTH, HEIGHT);
    // Normalises to (0.8, 0.8), whose length is 1.13.
    EXPECT_FALSE(full->pixelToRay(Eigen::Vector2d(321.5 + 80.0, 238.25 + 80.0), ray));
    EXPECT_FALSE(full->isInside(Eigen::Vector2d(321.5 + 80.0, 238.25 + 80.0)));

    // Brown-Conrady: the ray is written but refused beyond half the field of view.
    const auto brownConrady = tracker::Camera::create(
        makeParameters(2, std::vector<double>(8, 0.0), 400, 400, 90.0f), WIDTH, HEIGHT);
    // 420 / 400 = 1.05 is an angle of 46.4 degrees, just over the limit of 45, and 380 / 400 =
    // 0.95 is 43.5 degrees, just under it.
    EXPECT_FALSE(brownConrady->pixelToRay(Eigen::Vector2d(321.5 + 420.0, 238.25), ray));
    EXPECT_NEAR(ray.z(), 1.0 / std::sqrt(1.0 + 1.05 * 1.05), 1e-9);
    EXPECT_TRUE(brownConrady->pixelToRay(Eigen::Vector2d(321.5 + 380.0, 238.25), ray));

    // Cylindrical: a horizontal angle beyond half the field of view.
    const auto cylindrical =
        tracker::Camera::create(makeParameters(3, {}, 100, 100, 180.0f), WIDTH, HEIGHT);
    // On the cylinder x is an angle: 160 / 100 = 1.6 radians is 91.7 degrees, over the limit of
    // 90, and 1.5 radians is 85.9.
    EXPECT_FALSE(cylindrical->pixelToRay(Eigen::Vector2d(321.5 + 160.0, 238.25), ray));
    EXPECT_TRUE(cylindrical->pixelToRay(Eigen::Vector2d(321.5 + 150.0, 238.25), ray));
    EXPECT_TRUE(cylindrical->isInside(Eigen::Vector2d(321.5 + 150.0, 10)));
    // The angle is accepted here, but the row lies on the lower image bound, which is excluded.
    EXPECT_FALSE(cylindrical->isInside(Eigen::Vector2d(321.5 + 150.0, HEIGHT - 0.5)));

    // Omnidir past 90 degrees: the ray is valid but normalisation needs z > 0.
    const auto omnidir = tracker::Camera::create(
        makeParameters(4, {0, 0, 0, 0.9, 0, 0}, 100, 100, 220.0f), WIDTH, HEIGHT);
    // A normalised radius of 1.4 with xi = 0.9 unprojects to z of about -0.2, an angle near 101.5
    // degrees. That is within the 110 degrees of this camera but beyond the 90 of the narrow one
    // below, which refuses the same pixel.
    const Eigen::Vector2d wide(321.5 + 140.0, 238.25);
    Eigen::Vector2d normalized;
    ASSERT_TRUE(omnidir->pixelToRay(wide, ray));
    EXPECT_LT(ray.z(), 0.0);
    EXPECT_FALSE(omnidir->normalizePixel(wide, normalized));
    const auto narrowOmnidir =
        tracker::Camera::create(makeParameters(4, {0, 0, 0, 0.9, 0, 0}, 100, 100), WIDTH, HEIGHT);
    EXPECT_FALSE(narrowOmnidir->pixelToRay(wide, ray));
}

// With all coefficients zero, Brown-Conrady and the omnidirectional model must equal the pinhole,
// since xi = 0 puts the projection centre back at the sphere's centre. The two Kannala-Brandt
// variants are compared with each other and with a formula worked out here.
TEST(CameraModels, ReducedModelsMatchTheSimplerOnes) {
    const auto pinhole = tracker::Camera::create(makeParameters(0, {}), WIDTH, HEIGHT);
    const auto brownConrady =
        tracker::Camera::create(makeParameters(2, std::vector<double>(14, 0.0)), WIDTH, HEIGHT);
    const auto omnidir =
        tracker::Camera::create(makeParameters(4, {0, 0, 0, 0, 0, 0}), WIDTH, HEIGHT);
    const auto fisheye = tracker::Camera::create(makeParameters(1, {}), WIDTH, HEIGHT);
    const auto full =
        tracker::Camera::create(makeParameters(1, std::vector<double>(18, 0.0)), WIDTH, HEIGHT);
    for (const Eigen::Vector3d &ray :
         {Eigen::Vector3d(0.3, -0.2, 1.0), Eigen::Vector3d(-1.1, 0.7, 2.0), rayAtAngle(30.0)}) {
        Eigen::Vector2d expected, pixel;
        ASSERT_TRUE(pinhole->rayToPixel(ray, expected));
        ASSERT_TRUE(brownConrady->rayToPixel(ray, pixel));
        EXPECT_LT((pixel - expected).norm(), 1e-9);
        ASSERT_TRUE(omnidir->rayToPixel(ray, pixel));
        EXPECT_LT((pixel - expected).norm(), 1e-9);

        // With no coefficients both Kannala-Brandt variants are equidistant.
        ASSERT_TRUE(fisheye->rayToPixel(ray, expected));
        // Equidistant means that the pixel radius grows with the angle itself. At 30 degrees theta
        // is 0.5236 and the direction is (0.6, 0.8), so x = 321.5 + 400 * 0.5236 * 0.6 = 447.16
        // and y = 238.25 + 410 * 0.5236 * 0.8 = 409.99. None of the rays lies on the axis, where
        // the direction would be undefined.
        const double theta = std::acos(ray.normalized().z());
        const Eigen::Vector2d direction = ray.head<2>().normalized();
        EXPECT_NEAR(expected.x(), 321.5 + 400.0 * theta * direction.x(), 1e-9);
        EXPECT_NEAR(expected.y(), 238.25 + 410.0 * theta * direction.y(), 1e-9);
        ASSERT_TRUE(full->rayToPixel(ray, pixel));
        EXPECT_LT((pixel - expected).norm(), 1e-9);
        Eigen::Vector3d back;
        ASSERT_TRUE(full->pixelToRay(pixel, back));
        EXPECT_LT((back - ray.normalized()).norm(), 1e-8);
    }
}

// Covers when a pinhole applies its rectification and distortion, and where its image bounds lie.
TEST(CameraModels, PinholeRectificationAndBounds) {
    Eigen::Matrix3d nearIdentity = Eigen::Matrix3d::Identity();
    // So close to the identity that the camera treats it as no rectification and reports the exact
    // identity.
    nearIdentity(0, 1) = 5e-9;
    const auto ignored =
        tracker::Camera::create(makeParameters(0, {}), WIDTH, HEIGHT, &nearIdentity);
    EXPECT_EQ(ignored->getRectification(), Eigen::Matrix3d::Identity());

    const Eigen::Matrix3d rotation = smallRotation();
    const auto rectified = tracker::Camera::create(makeParameters(0, {}), WIDTH, HEIGHT, &rotation);
    const auto plain = tracker::Camera::create(makeParameters(0, {}), WIDTH, HEIGHT);
    // Exact equality: the matrix must come back unchanged, without rounding from a conversion.
    EXPECT_EQ(rectified->getRectification(), rotation);
    // The rectified camera sees the ray R r where the plain one sees r.
    const Eigen::Vector3d ray(0.2, -0.1, 1.0);
    Eigen::Vector2d expected, pixel;
    ASSERT_TRUE(plain->rayToPixel(ray, expected));
    ASSERT_TRUE(rectified->rayToPixel(rotation * ray, pixel));
    EXPECT_LT((pixel - expected).norm(), 1e-9);

    // (0.1, 0, 0) keeps the distortion on.
    const auto distorted =
        tracker::Camera::create(makeParameters(0, {0.1, 0.0, 0.0}), WIDTH, HEIGHT);
    ASSERT_TRUE(distorted->rayToPixel(ray, pixel));
    ASSERT_TRUE(plain->rayToPixel(ray, expected));
    // The squared radius is 0.05, so a first coefficient of 0.1 scales the point by 1.005 and
    // moves it by about 0.45 pixels. A shift of zero would mean that the two zero coefficients had
    // switched the distortion off.
    EXPECT_GT((pixel - expected).norm(), 0.1);

    // Pixel centres lie on whole numbers, so the image reaches from -0.5 to 639.5 across; both
    // bounds themselves count as outside.
    EXPECT_TRUE(plain->isInside(Eigen::Vector2d(-0.4, 10.0)));
    EXPECT_FALSE(plain->isInside(Eigen::Vector2d(-0.5, 10.0)));
    EXPECT_FALSE(plain->isInside(Eigen::Vector2d(WIDTH - 0.5, 10.0)));
    EXPECT_TRUE(plain->isInside(Eigen::Vector2d(WIDTH - 0.6, HEIGHT - 0.6)));

    Eigen::Vector2d normalized;
    // 40 / 400 = 0.1 and -82 / 410 = -0.2, each axis with its own focal length.
    ASSERT_TRUE(plain->normalizePixel(Eigen::Vector2d(321.5 + 40.0, 238.25 - 82.0), normalized));
    EXPECT_NEAR(normalized.x(), 0.1, 1e-12);
    EXPECT_NEAR(normalized.y(), -0.2, 1e-12);
}

} // namespace
