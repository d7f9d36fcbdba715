// SLAM camera models: pinhole and BAL projections with their Jacobians, the
// wrapped models over a tracker camera, copies and factories.

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/camera.hpp"
#include "tests/support/finite_difference.hpp"
#include "tracker/camera/camera.hpp"

namespace {

using Model = slam::Camera::Model;

// The array order fx, fy, cx, cy is what the expected values below depend on: with (500, 500, 320,
// 240) the normalized point (0.1, -0.2) lands on pixel (370, 140).
std::unique_ptr<Model> pinhole(double fx, double fy, double cx, double cy) {
    const double parameters[4] = {fx, fy, cx, cy};
    return Model::create(Model::KIND_PINHOLE, parameters, 4);
}

// BAL scales a normalized point by f * (1 + k1 * r^2 + k2 * r^4), with r its distance from the
// axis. There is no principal point, so the origin maps to the origin, and the sign of the
// coordinates is kept.
std::unique_ptr<Model> bal(double f, double k1, double k2) {
    const double parameters[3] = {f, k1, k2};
    return Model::create(Model::KIND_BAL, parameters, 3);
}

// The focal lengths differ on purpose, so a swap of the axes changes the results. With the centre
// at (320, 240), pixel (420, 200) becomes (100 / 500, -40 / 400) = (0.2, -0.1), the pair used in
// the wrapped-model tests.
std::shared_ptr<const tracker::Camera> trackerPinhole() {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = 500.0;
    parameters.focalLengthY = 400.0;
    parameters.principalPointX = 320.0;
    parameters.principalPointY = 240.0;
    return tracker::Camera::create(parameters, 640, 480);
}

// The setting goes through unchecked, so a test can also pass a value such as 3 and see the
// factory refuse it.
std::unique_ptr<Model> wrapped(int setting) {
    odometry::ParametersSlam parameters;
    parameters.slamCameraModel = setting;
    return slam::Camera::createModel(parameters, trackerPinhole());
}

// A null parameter pointer selects the model's own parameters, and null Jacobian pointers skip the
// derivatives. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Eigen::Vector2d project(const Model &model, const Eigen::Vector2d &normalized) {
    Eigen::Vector2d result;
    EXPECT_TRUE(model.normalizedToModel(normalized, result, nullptr, nullptr, nullptr));
    return result;
}

// Model coordinates come in as floats while the result is double, so round trips through here need
// a looser tolerance than pure double arithmetic would.
Eigen::Vector2d unproject(const Model &model, const Eigen::Vector2f &coordinates) {
    Eigen::Vector2d result;
    EXPECT_TRUE(model.modelToNormalized(coordinates, result));
    return result;
}

TEST(SlamCameraModels, PinholeProjectsAndUnprojects) {
    const auto model = pinhole(500.0, 500.0, 320.0, 240.0);
    EXPECT_EQ(model->kind(), Model::KIND_PINHOLE);
    EXPECT_EQ(model->parameterCount(), 4);
    // 500 * 0.1 + 320 = 370 and 500 * -0.2 + 240 = 140.
    const Eigen::Vector2d projected = project(*model, Eigen::Vector2d(0.1, -0.2));
    EXPECT_TRUE(projected.isApprox(Eigen::Vector2d(370.0, 140.0)));
    EXPECT_TRUE(unproject(*model, Eigen::Vector2f(370.0f, 140.0f)).isApprox(Eigen::Vector2d(0.1, -0.2), 1e-6));

    // Pixels are the model coordinates.
    Eigen::Vector2f pixel;
    ASSERT_TRUE(model->modelToPixel(Eigen::Vector2f(12.5f, 3.0f), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2f(12.5f, 3.0f));

    Eigen::Vector2d unused;
    // Unprojecting divides by the focal lengths, so a nearly zero one must give false instead of a
    // huge coordinate. One bad axis is enough: fy is an ordinary 500 here.
    EXPECT_FALSE(pinhole(1e-7, 500.0, 0.0, 0.0)->modelToNormalized(Eigen::Vector2f(1.0f, 1.0f), unused));
}

TEST(SlamCameraModels, BalProjectsAndUnprojects) {
    const auto plain = bal(2.0, 0.0, 0.0);
    // Without distortion the model only scales by f: 2 * 0.5 = 1.
    EXPECT_TRUE(project(*plain, Eigen::Vector2d(0.5, 0.0)).isApprox(Eigen::Vector2d(1.0, 0.0)));
    EXPECT_TRUE(unproject(*plain, Eigen::Vector2f(1.0f, 0.0f)).isApprox(Eigen::Vector2d(0.5, 0.0)));
    // The radius is zero here, so an inverse that divides by it would give NaN. The comparison is
    // exact because Eigen's isApprox is relative and of no use against a zero vector.
    EXPECT_EQ(unproject(*plain, Eigen::Vector2f::Zero()), Eigen::Vector2d::Zero());

    // For (0.3, -0.4), r^2 is 0.25 and the radial factor is 1 - 0.05 + 0.003125 = 0.953125, giving
    // about (128.67, -171.56). The inverse is iterative and starts from floats, hence the
    // tolerance of 1e-4.
    const auto distorted = bal(450.0, -0.2, 0.05);
    for (const Eigen::Vector2d &normalized :
         {Eigen::Vector2d(0.3, -0.4), Eigen::Vector2d(-0.01, 0.02), Eigen::Vector2d(0.6, 0.1)}) {
        const Eigen::Vector2f model = project(*distorted, normalized).cast<float>();
        EXPECT_TRUE(unproject(*distorted, model).isApprox(normalized, 1e-4))
            << normalized.transpose();
    }

    Eigen::Vector2d unused;
    EXPECT_FALSE(bal(1e-7, 0.0, 0.0)->modelToNormalized(Eigen::Vector2f(1.0f, 0.0f), unused));
    // Where the radial function turns over, Newton stalls on a zero derivative.
    const auto folded = bal(1.0, -1.0 / 3.0, 0.0);
    // The radial function r - r^3 / 3 peaks at 2/3 for r = 1, where its derivative 1 - r^2 is
    // zero. No radius reaches the requested 1, so the inverse has to report failure.
    EXPECT_FALSE(folded->modelToNormalized(Eigen::Vector2f(1.0f, 0.0f), unused));
}

// Each model's analytic derivatives are compared with numerical ones at a single off-axis point.
// Its two coordinates are nonzero and differ in size, so swapped or missing terms show up.
TEST(SlamCameraModels, ProjectionJacobiansMatchFiniteDifferences) {
    const auto pinholeModel = pinhole(480.0, 510.0, 300.0, 250.0);
    const auto balModel = bal(450.0, -0.2, 0.05);
    for (const Model *model : {pinholeModel.get(), balModel.get()}) {
        SCOPED_TRACE(model->kind());
        const int count = model->parameterCount();
        const Eigen::Vector2d normalized(0.3, -0.45);
        // A copy, so that the numerical derivative can vary the parameters through the explicit
        // argument while the model's own stay as they are.
        Eigen::VectorXd parameters =
            Eigen::Map<const Eigen::VectorXd>(model->parameters(), count);

        Eigen::Vector2d result;
        Eigen::Matrix2d byNormalized;
        // The width follows the model, 4 columns for the pinhole and 3 for BAL. The model fills
        // the matrix through a raw pointer, so the size must be right before the call.
        Eigen::MatrixXd byParameters(2, count);
        ASSERT_TRUE(model->normalizedToModel(normalized, result, parameters.data(),
                                             byNormalized.data(), byParameters.data()));
        const auto ofNormalized = [&](const Eigen::VectorXd &x) -> Eigen::VectorXd {
            Eigen::Vector2d out;
            model->normalizedToModel(x, out, parameters.data(), nullptr, nullptr);
            return out;
        };
        // Here the point stays fixed and the parameters vary, the reverse of the function above.
        const auto ofParameters = [&](const Eigen::VectorXd &p) -> Eigen::VectorXd {
            Eigen::Vector2d out;
            model->normalizedToModel(normalized, out, p.data(), nullptr, nullptr);
            return out;
        };
        EXPECT_JACOBIAN_NEAR(byNormalized, test::numericalJacobian(ofNormalized, normalized),
                             test::tolerance::JACOBIAN_DOUBLE);
        EXPECT_JACOBIAN_NEAR(byParameters, test::numericalJacobian(ofParameters, parameters),
                             test::tolerance::JACOBIAN_DOUBLE);
    }
}

TEST(SlamCameraModels, ExplicitParametersOverrideTheModelsOwn) {
    const auto model = pinhole(500.0, 500.0, 320.0, 240.0);
    const double other[4] = {100.0, 200.0, 1.0, 2.0};
    Eigen::Vector2d result;
    // 100 * 1 + 1 = 101 and 200 * 1 + 2 = 202; the model's own parameters would have given (820,
    // 740).
    ASSERT_TRUE(model->normalizedToModel(Eigen::Vector2d(1.0, 1.0), result, other, nullptr, nullptr));
    EXPECT_EQ(result, Eigen::Vector2d(101.0, 202.0));
}

TEST(SlamCameraModels, PixelScaleKeepsTheFirstFocalLength) {
    const auto model = pinhole(500.0, 480.0, 320.0, 240.0);
    EXPECT_EQ(model->pixelScale(Eigen::Vector2f::Zero()), 500.0f * Eigen::Matrix2f::Identity());
    // Changing the live focal length must not move the scale: it stays at the 500 given at
    // creation, and fy = 480 never enters it.
    model->parameters()[0] = 800.0;
    EXPECT_EQ(model->pixelScale(Eigen::Vector2f(10.0f, 10.0f)), 500.0f * Eigen::Matrix2f::Identity());
    EXPECT_EQ(bal(300.0, 0.1, 0.0)->pixelScale(Eigen::Vector2f::Zero()),
              300.0f * Eigen::Matrix2f::Identity());
    // The wrapped pinhole works on normalized coordinates and starts with focal length 1, so its
    // scale is the identity although the tracker camera has 500 and 400.
    EXPECT_EQ(wrapped(1)->pixelScale(Eigen::Vector2f::Zero()), Eigen::Matrix2f::Identity());
}

TEST(SlamCameraModels, WrappedModelsUseTheTrackerCamerasNormalizedCoordinates) {
    // The setting and the model kind share the same numbers, which the kind check in the loop
    // relies on.
    for (const int setting : {0, 1, 2}) {
        SCOPED_TRACE(setting);
        const auto model = wrapped(setting);
        EXPECT_EQ(model->kind(), setting);
        // The correction starts at the identity.
        EXPECT_TRUE(project(*model, Eigen::Vector2d(0.2, -0.1)).isApprox(Eigen::Vector2d(0.2, -0.1)));

        Eigen::Vector2f coordinates;
        ASSERT_TRUE(model->pixelToModel(Eigen::Vector2f(420.0f, 200.0f), coordinates));
        EXPECT_TRUE(coordinates.isApprox(Eigen::Vector2f(0.2f, -0.1f)));
        Eigen::Vector2f pixel;
        ASSERT_TRUE(model->modelToPixel(coordinates, pixel));
        EXPECT_TRUE(pixel.isApprox(Eigen::Vector2f(420.0f, 200.0f), 1e-5f));

        Eigen::Vector3d ray;
        ASSERT_TRUE(model->pixelToRay(Eigen::Vector2f(420.0f, 200.0f), ray));
        // The ray must have unit length, since it is compared with the normalized direction and
        // not with (0.2, -0.1, 1).
        EXPECT_TRUE(ray.isApprox(Eigen::Vector3d(0.2, -0.1, 1.0).normalized(), 1e-6));
        ASSERT_TRUE(model->rayToPixel(ray, pixel));
        EXPECT_TRUE(pixel.isApprox(Eigen::Vector2f(420.0f, 200.0f), 1e-4f));
        EXPECT_FALSE(model->rayToPixel(Eigen::Vector3d(0.0, 0.0, -1.0), pixel));
    }
}

// The first value is the image centre's row in model coordinates, the second the number of pixels
// per model unit. Both therefore depend on whether the model works in pixels or in normalized
// units.
TEST(SlamCameraModels, VerticalCenterAndScale) {
    // Pixel models: the principal point row and one pixel per pixel.
    EXPECT_TRUE(pinhole(500.0, 500.0, 320.0, 240.0)->verticalCenterAndScale(640, 480).isApprox(
        Eigen::Vector2f(240.0f, 1.0f)));
    // Wrapped: normalized y of the top row is -240 / 400, so 400 pixels per unit.
    EXPECT_TRUE(wrapped(0)->verticalCenterAndScale(640, 480).isApprox(Eigen::Vector2f(0.0f, 400.0f)));
}

TEST(SlamCameraModels, CopiesBecomePlainModels) {
    slam::Camera source;
    source.id = 3;
    source.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(0.1, 0.0, 0.0),
                                                     Eigen::Quaterniond::Identity());
    source.model = wrapped(1);
    // A value off the identity shows that the copy takes over the current parameters and not fresh
    // starting ones.
    source.model->parameters()[0] = 1.01;

    slam::Camera copy;
    // The target already holds a model of another kind, so the test also covers its replacement.
    copy.model = bal(1.0, 0.0, 0.0);
    // The direction is from the object to the argument: copy is what gets written.
    source.assign(copy);
    EXPECT_EQ(copy.id, 3);
    EXPECT_TRUE(copy.pose.isApprox(source.pose));
    ASSERT_EQ(copy.model->kind(), Model::KIND_PINHOLE);
    EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(copy.model->parameters()),
              Eigen::Vector4d(1.01, 1.0, 0.0, 0.0));
    // A plain pinhole model: pixels are copied through.
    Eigen::Vector2f model;
    // The wrapped source would turn this pixel into (0.2, -0.1); the copy has no tracker camera
    // behind it any more.
    ASSERT_TRUE(copy.model->pixelToModel(Eigen::Vector2f(420.0f, 200.0f), model));
    EXPECT_EQ(model, Eigen::Vector2f(420.0f, 200.0f));

    // Assigning from a camera without a model must clear the model the target had, not leave the
    // old one in place.
    slam::Camera withoutModel;
    withoutModel.assign(copy);
    EXPECT_EQ(copy.model, nullptr);
}

TEST(SlamCameraModels, Failures) {
    EXPECT_THROW(wrapped(3), std::runtime_error);
    EXPECT_THROW(Model::create(3, nullptr, 0), std::runtime_error);
    const double parameters[4] = {1.0, 1.0, 0.0, 0.0};
    // The count must fit the kind exactly: a pinhole needs 4 parameters, and the normalized kind
    // takes none, so even one is refused.
    EXPECT_THROW(Model::create(Model::KIND_PINHOLE, parameters, 3), std::runtime_error);
    EXPECT_THROW(Model::create(Model::KIND_NORMALIZED, parameters, 1), std::runtime_error);

    const auto normalized = Model::create(Model::KIND_NORMALIZED, nullptr, 0);
    EXPECT_EQ(normalized->parameters(), nullptr);
    Eigen::Vector2f out;
    // A bare normalized model has no tracker camera to relate it to pixels. That is misuse and
    // throws, unlike a point that cannot be mapped, which returns false.
    EXPECT_THROW(normalized->modelToPixel(Eigen::Vector2f::Zero(), out), std::runtime_error);
    EXPECT_THROW(normalized->pixelToModel(Eigen::Vector2f::Zero(), out), std::runtime_error);
    // This block checks only the message. It would pass silently if nothing were thrown, which the
    // EXPECT_THROW on the same call at the top rules out.
    try {
        wrapped(3);
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("not supported"), std::string::npos) << e.what();
    }

    // Rays behind or along the image plane have no model coordinates.
    EXPECT_FALSE(pinhole(500.0, 500.0, 0.0, 0.0)->rayToModel(Eigen::Vector3d(1.0, 0.0, 1e-7), out));
}

} // namespace
