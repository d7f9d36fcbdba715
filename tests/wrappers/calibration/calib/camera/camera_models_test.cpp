/*
 * Exercises the camera models, mostly through the variant that wraps them: projection,
 * unprojection, analytic Jacobians, validity bounds, parameter updates and selection by name. A
 * shared table holds one configured camera per model; the naming, round-trip and Jacobian tests
 * loop over it, and the others build cameras whose parameters put a bound at a known number.
 * Projection is checked against unprojection, and Jacobians against central differences taken on
 * copies, so no reference data is needed. A fixture at the end tests the 18-coefficient distortion
 * directly, in plain doubles and in dual numbers that carry derivatives along.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "calib/camera/camera_variant.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using calib::CameraVariant;

template <typename Camera>
CameraVariant makeCamera(std::vector<double> parameters) {
    // The map reads as many doubles as the model has parameters and does not look at the list's
    // length, so a caller must pass the full count.
    return CameraVariant(Camera(Eigen::Map<const typename Camera::Parameters>(parameters.data())));
}

// The same camera with other parameters (the radial-tangential radius limit kept).
CameraVariant withParameters(const CameraVariant &camera, const Eigen::VectorXd &parameters) {
    CameraVariant result = camera;
    std::visit(
        [&](auto &model) {
            using Parameters = typename std::decay_t<decltype(model)>::Parameters;
            // The variant's vector has a run-time length while each model takes a fixed-size one,
            // so the conversion has to happen inside the visit, where the model type is known. The
            // lengths must agree.
            model.setParam(Parameters(parameters));
        },
        result.model);
    return result;
}

// One row of the shared table. A row's position matters as well: it must equal the index of its
// model in the variant.
struct ModelCase {
    std::string name;
    CameraVariant camera;
    // Pixel box of the round-trip grid (x0, y0, x1, y1).
    Eigen::Vector4d box;
    // Largest distance in pixels allowed between a pixel and its image after unprojecting and
    // projecting it again.
    double roundTripTolerance;
};

// Keep the rows in variant order, and extend the parallel count list in NamesCountsAndIndexOrder
// when adding one. Focal lengths differ in x and y and the centre is off the middle in the
// distorted models, so swapped axes cannot cancel out.
std::vector<ModelCase> modelCases() {
    // Corners of a 640 x 480 image, inclusive. The kb18 row needs a smaller box: its corner (62,
    // 41) normalises to about (-0.68, -0.53), radius 0.86, whereas (0, 0) would give about 1.06
    // and fall outside the unit circle.
    const Eigen::Vector4d image(0.0, 0.0, 639.0, 479.0);
    return {
        {"eucm", makeCamera<calib::ExtendedUnifiedCamera>({460, 458, 322, 241, 0.6, 1.1}), image,
         1e-6},
        {"ds", makeCamera<calib::DoubleSphereCamera>({350, 349, 322, 241, -0.2, 0.59}), image,
         1e-6},
        // Three Newton steps bound the fisheye round trip.
        {"kb4",
         makeCamera<calib::KannalaBrandtCamera4>({380, 379, 322, 241, 0.01, -0.005, 0.002, -0.0005}),
         image, 1e-4},
        // Unprojection starts from the normalised pixel, which must lie in the unit circle.
        {"kb18",
         makeCamera<calib::KannalaBrandtCamera18>(
             {380,  379,   322,   241,   0.02,  -0.01, 0.003, -0.001, 0.01,  0.004, -0.001,
              0.008, -0.002, 0.0005, 0.5, -0.3,  0.2,   0.1,    0.4,   0.2,   -0.1,  0.3}),
         Eigen::Vector4d(62.0, 41.0, 582.0, 441.0), 1e-6},
        {"ucm", makeCamera<calib::UnifiedCamera>({500, 499, 322, 241, 0.6}), image, 1e-6},
        {"pinhole", makeCamera<calib::PinholeCamera>({500, 499, 322, 241}), image, 1e-6},
        {"pinhole-radtan8",
         makeCamera<calib::PinholeRadtan8Camera>(
             {500, 499, 322, 241, -0.1, 0.02, 0.001, -0.0005, 0.001, 0.05, 0.01, 0.002}),
         image, 1e-6},
    };
}

// Returns 81 pixels, row by row, with the box edges included.
std::vector<Eigen::Vector2d> grid(const Eigen::Vector4d &box) {
    constexpr int STEPS = 9;
    std::vector<Eigen::Vector2d> pixels;
    for (int i = 0; i < STEPS; ++i) {
        for (int j = 0; j < STEPS; ++j) {
            // Dividing by STEPS - 1 makes the last index reach the far edge: for x from 0 to 639
            // the step is 79.875 and j = 8 gives 639. The product with the box width is taken
            // first, so the division is in floating point.
            pixels.emplace_back(box(0) + (box(2) - box(0)) * j / (STEPS - 1),
                                box(1) + (box(3) - box(1)) * i / (STEPS - 1));
        }
    }
    return pixels;
}

TEST(CalibCameraModels, NamesCountsAndIndexOrder) {
    const std::vector<ModelCase> cases = modelCases();
    // Each count is the 4 pinhole values plus the distortion coefficients: 2, 2, 4, 18, 1, 0 and 8
    // in table order.
    const std::vector<int> counts = {6, 6, 8, 22, 5, 4, 12};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].camera.index(), int(i));
        EXPECT_EQ(cases[i].camera.getName(), cases[i].name);
        EXPECT_EQ(cases[i].camera.parameterCount(), counts[i]);
        EXPECT_EQ(cases[i].camera.getParam().size(), counts[i]);
    }
    // A default variant holds its first alternative with zero parameters, so reordering the
    // alternatives would change what an unset camera is.
    const CameraVariant defaulted;
    EXPECT_EQ(defaulted.getName(), "eucm");
    EXPECT_EQ(defaulted.getParam(), Eigen::VectorXd::Zero(6));
    EXPECT_EQ(defaulted.optimized_param_count, -1);
}

TEST(CalibCameraModels, PixelRayPixelRoundTripsOverTheImage) {
    for (const ModelCase &c : modelCases()) {
        SCOPED_TRACE(c.name);
        for (const Eigen::Vector2d &pixel : grid(c.box)) {
            Eigen::Vector4d ray;
            // A fatal check, because the ray is read right below and means nothing after a failed
            // unprojection.
            ASSERT_TRUE(c.camera.unproject(pixel, ray)) << pixel.transpose();
            // The ray is a homogeneous direction, so its fourth component is 0 and a translation
            // would not move it.
            EXPECT_EQ(ray(3), 0.0);
            // The unit norm holds away from the centre. The grid pixel nearest the principal point
            // (322, 241) is (319.5, 239.5), far enough that kb4 does not return its unnormalised
            // near-centre ray, which UnprojectionBounds covers.
            EXPECT_NEAR(ray.head<3>().norm(), 1.0, 1e-9) << pixel.transpose();
            Eigen::Vector2d back;
            ASSERT_TRUE(c.camera.project(ray, back)) << pixel.transpose();
            EXPECT_LT((back - pixel).norm(), c.roundTripTolerance) << pixel.transpose();
            // Projection does not depend on the point's distance.
            Eigen::Vector4d far = 3.5 * ray;
            Eigen::Vector2d scaled;
            ASSERT_TRUE(c.camera.project(far, scaled));
            EXPECT_LT((scaled - back).norm(), 1e-9);
        }
    }
}

TEST(CalibCameraModels, AnalyticJacobiansMatchCentralDifferences) {
    // In front, off-axis in every quadrant, and (for the wide models) sideways.
    const std::vector<Eigen::Vector4d> points = {
        {0.1, -0.05, 1.0, 1.0}, {-0.4, 0.3, 1.2, 1.0}, {0.7, 0.6, 0.9, 1.0}, {-0.2, -0.5, 2.0, 1.0}};
    for (const ModelCase &c : modelCases()) {
        SCOPED_TRACE(c.name);
        const Eigen::VectorXd parameters = c.camera.getParam();
        for (const Eigen::Vector4d &point : points) {
            SCOPED_TRACE(::testing::Message() << point.transpose());
            Eigen::Vector2d pixel, plainPixel;
            Eigen::Matrix<double, 2, 4> byPoint;
            Eigen::MatrixXd byParameters;
            // Four columns because the point is homogeneous; the central difference below moves
            // the fourth component too, so that column is verified along with the rest. The
            // parameter Jacobian is sized by the call to fit the model.
            ASSERT_TRUE(c.camera.project(point, pixel, &byPoint, &byParameters));
            ASSERT_TRUE(c.camera.project(point, plainPixel));
            // Asking for Jacobians may take another route through the arithmetic, so the two
            // pixels have to agree to rounding rather than bit for bit.
            EXPECT_LT((pixel - plainPixel).norm(), 1e-12);

            const auto projectPoint = [&](const Eigen::VectorXd &p) -> Eigen::VectorXd {
                Eigen::Vector2d out;
                c.camera.project(Eigen::Vector4d(p), out);
                return out;
            };
            EXPECT_JACOBIAN_NEAR(byPoint, test::numericalJacobian(projectPoint, point),
                                 test::tolerance::JACOBIAN_DOUBLE);
            // Each evaluation works on a changed copy, so the table's camera keeps its parameters
            // between the plus and minus steps.
            const auto projectWith = [&](const Eigen::VectorXd &q) -> Eigen::VectorXd {
                Eigen::Vector2d out;
                withParameters(c.camera, q).project(point, out);
                return out;
            };
            EXPECT_JACOBIAN_NEAR(byParameters, test::numericalJacobian(projectWith, parameters),
                                 test::tolerance::JACOBIAN_DOUBLE);
        }
    }
}

TEST(CalibCameraModels, KannalaBrandt4NearTheAxisUsesThePinholeFormula) {
    const CameraVariant camera =
        makeCamera<calib::KannalaBrandtCamera4>({380, 379, 322, 241, 0.1, -0.05, 0.02, -0.005});
    // About 3.6e-6 from the axis. Dividing by the radius this close would be ill-conditioned,
    // which is why the model switches to the plain pinhole formula: x becomes 380 * 2e-6 / 0.8 +
    // 322, or about 322.00095.
    const Eigen::Vector4d point(2e-6, -3e-6, 0.8, 1.0);
    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 4> byPoint;
    Eigen::MatrixXd byParameters;
    ASSERT_TRUE(camera.project(point, pixel, &byPoint, &byParameters));
    EXPECT_NEAR(pixel.x(), 380 * 2e-6 / 0.8 + 322, 1e-12);
    // The last four columns belong to the distortion coefficients. The pinhole formula does not
    // use them, so their derivatives must be exactly zero even though the coefficients themselves
    // are not.
    EXPECT_TRUE(byParameters.rightCols<4>().isZero());
    const auto projectPoint = [&](const Eigen::VectorXd &p) -> Eigen::VectorXd {
        Eigen::Vector2d out;
        camera.project(Eigen::Vector4d(p), out);
        return out;
    };
    // The step of 1e-7 is small beside the point's own offset, so both varied points stay near the
    // axis and are projected with the same formula. A large step could cross into the full one and
    // spoil the difference.
    EXPECT_JACOBIAN_NEAR(byPoint, test::numericalJacobian(projectPoint, point, 1e-7),
                         test::tolerance::JACOBIAN_DOUBLE);
}

// Validity at the models' bounds; `pixelWritten` false means the model leaves
// the pixel untouched.
struct ValidityCase {
    std::string name;
    CameraVariant camera;
    Eigen::Vector4d point;
    bool valid;
    bool pixelWritten;
};

TEST(CalibCameraModels, ProjectionValidityAtTheBounds) {
    const CameraVariant kb4 =
        makeCamera<calib::KannalaBrandtCamera4>({380, 379, 322, 241, 0.01, -0.005, 0.002, 0.0});
    // alpha = 0.375 gives the weight 0.6 exactly; (4, 0, -3) has |p| = 5 and
    // z = -0.6 |p|, on the boundary.
    const CameraVariant ucm = makeCamera<calib::UnifiedCamera>({500, 500, 320, 240, 0.375});
    // With its last parameter at 1.0 this model reduces to ucm, so the same points test both. At
    // (4, 0, -2.99) the norm is about 4.994 and the bound about -2.9964, so z is just above it and
    // the point is valid.
    const CameraVariant eucm =
        makeCamera<calib::ExtendedUnifiedCamera>({500, 500, 320, 240, 0.375, 1.0});
    // alpha = 0.5: w1 = 1 and, for xi = 0.5, w2 = 1.5 / sqrt(2.25) = 1.
    const CameraVariant ds = makeCamera<calib::DoubleSphereCamera>({400, 400, 320, 240, 0.5, 0.5});
    CameraVariant kb18;
    // Selecting the model leaves zero parameters, so the pinhole step has to follow; it also sets
    // the 18 distortion coefficients to 0.01.
    ASSERT_TRUE(kb18.fromName("kb18"));
    kb18.initFromPinhole(Eigen::Vector4d(380, 379, 322, 241));
    const CameraVariant pinhole = makeCamera<calib::PinholeCamera>({500, 499, 322, 241});
    // Boundary rows come in pairs that fix which side is included. The unified models exclude the
    // bound itself: for ds, (0, 0, -2) lies on it, while x = 0.01 raises the norm to about
    // 2.000025 and makes the point valid. The z threshold of 1e-5 is included. Only kb18 at z = 0
    // or behind returns without writing a pixel; just in front it writes one and still reports it
    // invalid.
    const std::vector<ValidityCase> cases = {
        {"kb4 on the axis", kb4, {0, 0, 0.5, 1}, true, true},
        {"kb4 at the centre", kb4, {0, 0, 0, 1}, false, true},
        {"kb4 behind, off the axis", kb4, {1.0, 0.5, -0.3, 1}, true, true},
        {"ucm on the boundary", ucm, {4, 0, -3, 1}, false, true},
        {"ucm inside the boundary", ucm, {4, 0, -2.99, 1}, true, true},
        {"eucm on the boundary", eucm, {4, 0, -3, 1}, false, true},
        {"eucm inside the boundary", eucm, {4, 0, -2.99, 1}, true, true},
        {"ds on the boundary", ds, {0, 0, -2, 1}, false, true},
        {"ds inside the boundary", ds, {0.01, 0, -2, 1}, true, true},
        {"kb18 behind", kb18, {0.1, 0.2, -1, 1}, false, false},
        {"kb18 in the image plane", kb18, {0.1, 0.2, 0, 1}, false, false},
        {"kb18 just in front", kb18, {1e-7, 0, 5e-6, 1}, false, true},
        {"kb18 at the threshold", kb18, {1e-7, 0, 1e-5, 1}, true, true},
        {"pinhole at the threshold", pinhole, {0.1, 0, 1e-5, 1}, true, true},
        {"pinhole below the threshold", pinhole, {0.1, 0, 0.99e-5, 1}, false, true},
    };
    // A marker that no case projects to, so any difference afterwards shows that the model wrote
    // the pixel.
    const Eigen::Vector2d untouched(-12345.0, -12345.0);
    for (const ValidityCase &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Vector2d pixel = untouched;
        EXPECT_EQ(c.camera.project(c.point, pixel), c.valid);
        EXPECT_EQ(pixel != untouched, c.pixelWritten);
        // The form with Jacobians agrees.
        Eigen::Vector2d jacobianPixel;
        Eigen::Matrix<double, 2, 4> byPoint;
        Eigen::MatrixXd byParameters;
        // Only the verdict is compared: some of these models leave the pixel unwritten, so its
        // contents cannot be relied on here.
        EXPECT_EQ(c.camera.project(c.point, jacobianPixel, &byPoint, &byParameters), c.valid);
    }
    // On the axis the radius is 0, and the result must be the principal point exactly, with no
    // trace of a division by that radius.
    Eigen::Vector2d pixel;
    ASSERT_TRUE(kb4.project(Eigen::Vector4d(0, 0, 0.5, 1), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(322, 241));
    ASSERT_TRUE(kb18.project(Eigen::Vector4d(0, 0, 2, 1), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(322, 241));
}

TEST(CalibCameraModels, RadialTangentialRadiusLimit) {
    calib::PinholeRadtan8Camera camera;
    camera.initFromPinhole(Eigen::Vector4d(500, 500, 320, 240));
    Eigen::Vector2d pixel;
    // No limit: any radius in front of the camera.
    EXPECT_TRUE(camera.project(Eigen::Vector4d(10, 0, 1, 1), pixel));
    // The limit applies to the radius in the normalised plane, x / z here. It is inclusive: 0.5
    // passes and 0.6 does not.
    camera.setRpmax(0.5);
    EXPECT_TRUE(camera.project(Eigen::Vector4d(0.5, 0, 1, 1), pixel));
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0.6, 0, 1, 1), pixel));
    Eigen::Vector4d ray;
    // The limit works in this direction too. With zero distortion, pixel x = 520 normalises to
    // 0.4, inside the limit, and x = 620 to 0.6, outside it.
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(320 + 0.4 * 500, 240), ray));
    EXPECT_FALSE(camera.unproject(Eigen::Vector2d(320 + 0.6 * 500, 240), ray));
}

TEST(CalibCameraModels, RadiusLimitFromTheDistortion) {
    calib::PinholeRadtan8Camera camera;
    camera.initFromPinhole(Eigen::Vector4d(500, 500, 320, 240));
    // Undistorted: the distorted radius grows past the image, so no limit.
    EXPECT_EQ(camera.computeRpmax(), 0.0);

    // Barrel distortion r (1 - 0.5 r^2) peaks at r = sqrt(2/3); the limit sits
    // at 0.85 of where the search stops, just short of the peak.
    Eigen::Matrix<double, 12, 1> increment = Eigen::Matrix<double, 12, 1>::Zero();
    // Index 4 is the first coefficient after the four pinhole values. It starts at 0, so the
    // increment becomes its value.
    increment(4) = -0.5;
    camera.addIncrement(increment);
    // The slope 1 - 1.5 r^2 is zero at r = sqrt(2/3), about 0.816. Past that radius the distorted
    // radius shrinks again and two points would share a pixel, which is what the limit prevents.
    const double peak = std::sqrt(2.0 / 3.0);
    // The search moves in steps, so the limit is only bracketed: between about 0.571 and 0.694.
    // The factor 1.001 allows for a stop marginally past the peak.
    EXPECT_GT(camera.rpmax(), 0.7 * peak);
    EXPECT_LE(camera.rpmax(), 0.85 * peak * 1.001);
    // The increment already stored the limit; computing it again from the same parameters has to
    // give the identical number.
    EXPECT_EQ(camera.computeRpmax(), camera.rpmax());
    Eigen::Vector2d pixel;
    // Both probes lie clear of the bracket above, so the outcome does not depend on the search
    // step: 0.9 of the peak is about 0.735 and 0.5 of it about 0.408.
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0.9 * peak, 0, 1, 1), pixel));
    EXPECT_TRUE(camera.project(Eigen::Vector4d(0.5 * peak, 0, 1, 1), pixel));
}

TEST(CalibCameraModels, RadiusLimitFallsBackWhenTheCentreCannotBeUnprojected) {
    calib::PinholeRadtan8Camera camera;
    camera.initFromPinhole(Eigen::Vector4d(500, 500, 320, 240));
    // A non-zero limit beforehand shows that the failed computation replaces the old value and
    // does not merely leave it in place.
    camera.setRpmax(0.3);
    // A diverged optimisation step: no ray can be computed.
    Eigen::Matrix<double, 12, 1> increment = Eigen::Matrix<double, 12, 1>::Zero();
    increment(4) = std::numeric_limits<double>::quiet_NaN();
    // The warning is written while the increment recomputes the limit, so the capture must begin
    // before that call and end after it.
    testing::internal::CaptureStderr();
    camera.addIncrement(increment);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(camera.rpmax(), 0.0);
    // Searching backwards from position 0 can match at the start of the text and nowhere else,
    // which makes this a prefix test. The assertion checks below use the same form.
    EXPECT_EQ(log.rfind("Tervalo WARN: ", 0), 0u) << log;
}

TEST(CalibCameraModels, UnprojectionBounds) {
    // kb4 near the principal point: the normalised pixel with z = 1, unnormalised.
    const CameraVariant kb4 =
        makeCamera<calib::KannalaBrandtCamera4>({400, 400, 320, 240, 0.01, -0.005, 0.002, 0.0});
    Eigen::Vector4d ray;
    // The offsets normalise to 5e-6 and -2.5e-6, small enough for the shortcut that returns the
    // normalised pixel directly.
    const Eigen::Vector2d nearCentre(320.002, 239.999);
    ASSERT_TRUE(kb4.unproject(nearCentre, ray));
    EXPECT_EQ(ray, Eigen::Vector4d((nearCentre.x() - 320) / 400, (nearCentre.y() - 240) / 400,
                                   1.0, 0.0));

    // Beyond the unified models' image the pixel is invalid; up to it every
    // valid pixel has a finite ray that projects back onto it. For ucm the
    // edge is r^2 = 1 / (2 alpha - 1) of the normalised pixel.
    const std::vector<CameraVariant> wide = {
        makeCamera<calib::UnifiedCamera>({100, 100, 0, 0, 0.75}),
        makeCamera<calib::ExtendedUnifiedCamera>({100, 100, 0, 0, 0.75, 1.5}),
        makeCamera<calib::DoubleSphereCamera>({100, 100, 0, 0, 0.3, 0.75}),
    };
    for (const CameraVariant &camera : wide) {
        SCOPED_TRACE(camera.getName());
        int validCount = 0;
        // The direction (0.6, 0.8) has length 1, the focal length is 100 and the centre is 0, so r
        // is exactly the radius of the normalised pixel. The sweep runs past the edge of each
        // model on purpose.
        for (double r = 0.05; r < 3.0; r += 0.05) {
            const Eigen::Vector2d pixel(100.0 * r * 0.6, 100.0 * r * 0.8);
            if (!camera.unproject(pixel, ray)) continue;
            // Rejected pixels are skipped, so the count is what stops a model that rejects
            // everything from passing the loop.
            ++validCount;
            ASSERT_TRUE(ray.allFinite()) << r;
            Eigen::Vector2d back;
            camera.project(ray, back);
            EXPECT_LT((back - pixel).norm(), 1e-6) << r;
        }
        EXPECT_GT(validCount, 10);
        EXPECT_FALSE(camera.unproject(Eigen::Vector2d(0, 100.0 * 2.9), ray));
    }
    const CameraVariant &ucm = wide[0];
    // For alpha = 0.75 the edge is at r^2 = 2. The two probes enclose it tightly: 1.41^2 = 1.9881
    // is inside and 1.42^2 = 2.0164 outside.
    EXPECT_TRUE(ucm.unproject(Eigen::Vector2d(0, 100.0 * 1.41), ray));
    EXPECT_FALSE(ucm.unproject(Eigen::Vector2d(0, 100.0 * 1.42), ray));
}

TEST(CalibCameraModels, FromNameSelectsModelsWithZeroParameters) {
    CameraVariant camera;
    camera.optimized_param_count = 7;
    for (const std::string name : {"eucm", "ds", "kb4", "kb18", "ucm", "pinhole"}) {
        SCOPED_TRACE(name);
        // Leaves non-zero parameters behind, so the zero check after the switch proves that
        // selecting a model clears them, including when it is the one already held.
        camera.initFromPinhole(Eigen::Vector4d(1, 2, 3, 4));
        ASSERT_TRUE(camera.fromName(name));
        EXPECT_EQ(camera.getName(), name);
        EXPECT_TRUE(camera.getParam().isZero());
        // The count belongs to the variant and not to the model, so switching models must not
        // reset it.
        EXPECT_EQ(camera.optimized_param_count, 7);
    }
    ASSERT_TRUE(camera.fromName("kb4"));
    EXPECT_EQ(camera.getParam().size(), 8);
    camera.initFromPinhole(Eigen::Vector4d(1, 2, 3, 4));
    // A rejected name returns false and changes nothing: the model and its first parameter stay.
    // Matching is case-sensitive, and pinhole-radtan8 cannot be selected by name although getName
    // reports it.
    for (const std::string name : {"pinhole-radtan8", "KB4", "", "kannala-brandt4"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(camera.fromName(name));
        EXPECT_EQ(camera.getName(), "kb4");
        EXPECT_EQ(camera.getParam()(0), 1.0);
    }
}

TEST(CalibCameraModels, InitFromPinholeSetsTheStartingDistortion) {
    const Eigen::Vector4d pinhole(410, 405, 321, 239);
    // Values expected after the four pinhole numbers. They are not all zero: alpha begins at 0.5
    // in the unified models, and the 18 coefficients at 0.01.
    const std::vector<std::pair<std::string, std::vector<double>>> expected = {
        {"eucm", {0.5, 1.0}}, {"ds", {0.0, 0.5}},      {"kb4", {0, 0, 0, 0}},
        {"kb18", std::vector<double>(18, 0.01)}, {"ucm", {0.5}}, {"pinhole", {}},
    };
    for (const auto &[name, distortion] : expected) {
        SCOPED_TRACE(name);
        CameraVariant camera;
        ASSERT_TRUE(camera.fromName(name));
        camera.initFromPinhole(pinhole);
        const Eigen::VectorXd parameters = camera.getParam();
        EXPECT_EQ(parameters.head<4>(), pinhole);
        // For the plain pinhole model both sides are empty, and empty vectors compare equal.
        EXPECT_EQ(parameters.tail(parameters.size() - 4),
                  Eigen::Map<const Eigen::VectorXd>(distortion.data(), distortion.size()));
    }
    // This model is built directly because fromName does not accept it. Starting with 0.3
    // throughout and a limit of 0.7 shows that initialisation clears old distortion and limit
    // alike.
    calib::PinholeRadtan8Camera radtan(Eigen::Matrix<double, 12, 1>::Constant(0.3));
    radtan.setRpmax(0.7);
    radtan.initFromPinhole(pinhole);
    EXPECT_EQ(radtan.getParam().head<4>(), pinhole);
    EXPECT_TRUE(radtan.getParam().tail<8>().isZero());
    EXPECT_EQ(radtan.rpmax(), 0.0);
}

TEST(CalibCameraModels, AddIncrementKeepsTheModelBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct IncrementCase {
        CameraVariant camera;
        std::vector<double> increment;
        std::vector<double> expected;
    };
    // Sums outside a model's range are clamped: for eucm 0.6 + 0.7 becomes 1.0 and 1.0 - 3.0
    // becomes 1e-5, and for ds -0.5 - 1.0 becomes -1.0. Focal lengths have no bound, hence -100
    // for kb4. A NaN must come through the clamp as NaN, so that a diverged step stays visible and
    // is not turned into a legal parameter.
    const std::vector<IncrementCase> cases = {
        {makeCamera<calib::ExtendedUnifiedCamera>({400, 400, 320, 240, 0.6, 1.0}),
         {1, -1, 0.5, 0, 0.7, -3.0},
         {401, 399, 320.5, 240, 1.0, 1e-5}},
        {makeCamera<calib::ExtendedUnifiedCamera>({400, 400, 320, 240, 0.6, 1.0}),
         {0, 0, 0, 0, -0.7, nan},
         {400, 400, 320, 240, 0.0, nan}},
        {makeCamera<calib::DoubleSphereCamera>({400, 400, 320, 240, 0.5, 0.5}),
         {0, 0, 0, 0, 0.8, 0.7},
         {400, 400, 320, 240, 1.0, 1.0}},
        {makeCamera<calib::DoubleSphereCamera>({400, 400, 320, 240, -0.5, 0.5}),
         {0, 0, 0, 0, -1.0, -0.7},
         {400, 400, 320, 240, -1.0, 0.0}},
        {makeCamera<calib::UnifiedCamera>({400, 400, 320, 240, 0.5}),
         {0, 0, 0, 0, nan},
         {400, 400, 320, 240, nan}},
        {makeCamera<calib::UnifiedCamera>({400, 400, 320, 240, 0.5}),
         {0, 0, 0, 0, 0.9},
         {400, 400, 320, 240, 1.0}},
        {makeCamera<calib::KannalaBrandtCamera4>({400, 400, 320, 240, 0, 0, 0, 0}),
         {-500, 0, 0, 0, 3, -3, 0, 1},
         {-100, 400, 320, 240, 3, -3, 0, 1}},
        {makeCamera<calib::PinholeCamera>({400, 400, 320, 240}), {1, 2, 3, 4}, {401, 402, 323, 244}},
    };
    for (const IncrementCase &c : cases) {
        SCOPED_TRACE(c.camera.getName());
        CameraVariant camera = c.camera;
        camera.addIncrement(
            Eigen::Map<const Eigen::VectorXd>(c.increment.data(), c.increment.size()));
        const Eigen::VectorXd parameters = camera.getParam();
        ASSERT_EQ(parameters.size(), int(c.expected.size()));
        for (int i = 0; i < parameters.size(); ++i) {
            // NaN never equals itself, so it needs its own test. The other values can be compared
            // exactly, since each is either a clamp bound or a sum without rounding error.
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(parameters(i))) << i;
            } else {
                EXPECT_EQ(parameters(i), c.expected[i]) << i;
            }
        }
    }
    CameraVariant kb18;
    ASSERT_TRUE(kb18.fromName("kb18"));
    kb18.addIncrement(Eigen::VectorXd::Constant(22, -7.0));
    // No coefficient of this model is clamped, so the values arrive as given.
    EXPECT_EQ(kb18.getParam(), Eigen::VectorXd::Constant(22, -7.0));
    // The variant takes vectors of any length, so a mismatch shows up only at run time. It is
    // reported as an exception.
    EXPECT_THROW(kb18.addIncrement(Eigen::VectorXd::Zero(6)), std::runtime_error);
}

TEST(CalibCameraModels, ProjectPointsReusesTheCallersLists) {
    const CameraVariant camera = makeCamera<calib::PinholeCamera>({500, 499, 322, 241});
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    transform(2, 3) = 2.0;  // target 2 m in front
    const std::vector<Eigen::Vector4d> points = {
        {0.1, 0.2, 0, 1}, {0, 0, -3, 1}, {-0.3, 0.1, 1, 1}};
    // One list starts too long and the other too short, so the call has to shrink the first and
    // grow the second to the number of points.
    std::vector<Eigen::Vector2d> pixels(7, Eigen::Vector2d::Zero());
    std::vector<bool> valid(1, true);
    camera.projectPoints(transform, points, pixels, valid);
    ASSERT_EQ(pixels.size(), 3u);
    ASSERT_EQ(valid.size(), 3u);
    // The transform adds 2 to z, giving depths 2, -1 and 3, so only the middle point is behind the
    // camera.
    EXPECT_EQ(valid, (std::vector<bool>{true, false, true}));
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d expected;
        camera.project(transform * points[i], expected);
        // The pixel of an invalid point is not part of the contract; callers must look at the flag
        // first.
        if (valid[i]) {
            EXPECT_LT((pixels[i] - expected).norm(), 1e-12) << i;
        }
    }
    // With no points the lists are emptied, so results of an earlier call cannot be mistaken for
    // new ones.
    camera.projectPoints(transform, {}, pixels, valid);
    EXPECT_TRUE(pixels.empty());
    EXPECT_TRUE(valid.empty());
}

TEST(CalibCameraModels, MissingJacobianOutputFailsTheConsistencyCheck) {
    const CameraVariant camera = makeCamera<calib::PinholeCamera>({500, 499, 322, 241});
    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 4> byPoint;
    Eigen::MatrixXd byParameters;
    // Runs an action that must throw and returns the message, after checking that the printed text
    // is the same as the one in the exception.
    const auto text = [](auto &&action) {
        std::string printed;
        const std::string what = test::quietExceptionText<std::runtime_error>(action, &printed);
        EXPECT_EQ(printed, what);
        return what;
    };
    const Eigen::Vector4d point(0, 0, 1, 1);
    // The two Jacobians are requested together or not at all. Passing just one fails, and the
    // message names the missing output; it arrives as an exception and does not end the process.
    EXPECT_EQ(text([&] { camera.project(point, pixel, nullptr, &byParameters); })
                  .rfind("***** Assertion (d_proj_d_p3d) failed in ", 0),
              0u);
    EXPECT_EQ(text([&] { camera.project(point, pixel, &byPoint, nullptr); })
                  .rfind("***** Assertion (d_proj_d_param) failed in ", 0),
              0u);
    const calib::PinholeRadtan8Camera radtan;
    // Here the Jacobian output is mandatory, so a null pointer fails even though nothing else was
    // requested.
    EXPECT_EQ(text([&] { radtan.distort(Eigen::Vector2d(0.1, 0.2), nullptr); })
                  .rfind("***** Assertion (d_dist_d_undist) failed in ", 0),
              0u);
}

// The distortion of the 18-coefficient model, in its three arithmetics.
class CalibCameraModelsKb18 : public ::testing::Test {
protected:
    CalibCameraModelsKb18() {
        Eigen::Matrix<double, 22, 1> p;
        p << 380, 379, 322, 241, 0.02, -0.01, 0.003, -0.001, 0.01, 0.004, -0.001, 0.008, -0.002,
            0.0005, 0.5, -0.3, 0.2, 0.1, 0.4, 0.2, -0.1, 0.3;
        camera.setParam(p);
        // Each parameter becomes a dual number with derivative 1 in its own slot and 0 elsewhere,
        // so slot k of any result is its derivative by parameter k. These are copies: a test that
        // changed the camera's parameters would have to rebuild them.
        for (int k = 0; k < 22; ++k) parameters[k] = calib::Dual<22>::variable(p(k), k);
    }

    calib::KannalaBrandtCamera18 camera;
    calib::KannalaBrandtCamera18::DualParameters parameters;
};

TEST_F(CalibCameraModelsKb18, NearTheAxisTheRayIsUnchangedInEveryForm) {
    // Zero and a value just below the threshold of 1e-6, both inside the region where the ray is
    // returned as it is.
    for (const double r : {0.0, 0.99e-6}) {
        SCOPED_TRACE(r);
        const double x = 0.6 * r, y = -0.8 * r;
        // Starting from -1 shows that the outputs are really written, even when the result is 0.
        double xd = -1, yd = -1;
        ASSERT_TRUE(camera.distort(x, y, xd, yd));
        EXPECT_EQ(xd, x);
        EXPECT_EQ(yd, y);
        calib::Dual<3> jx = calib::Dual<3>::variable(x, 0), jy = calib::Dual<3>::variable(y, 1);
        // An extra derivative beside the unit ones: returning the ray unchanged must pass on the
        // whole derivative vector, so the third slot has to survive as well.
        jx.d(2) = 0.5;
        calib::Dual<3> jxd, jyd;
        ASSERT_TRUE(camera.distortJet(jx, jy, jxd, jyd));
        EXPECT_EQ(jxd.v, x);
        EXPECT_EQ(jxd.d, jx.d);
        EXPECT_EQ(jyd.d, jy.d);
        calib::Dual<22> pxd, pyd;
        ASSERT_TRUE(camera.distortWithJacobian(x, y, parameters, pxd, pyd));
        EXPECT_EQ(pxd.v, x);
        // In this region the output is the ray whatever the parameters are, so the derivatives by
        // all 22 of them are zero.
        EXPECT_TRUE(pxd.d.isZero());
        EXPECT_TRUE(pyd.d.isZero());
    }
    // Just past the threshold the full formula applies.
    double xd, yd;
    // The switch is a small jump. Slightly beyond it the coefficients shift the result by more
    // than 1e-9, roughly a thousandth of the ray's length, which the shortcut could not produce.
    ASSERT_TRUE(camera.distort(1.01e-6, 0.0, xd, yd));
    EXPECT_GT(std::abs(xd - 1.01e-6), 1e-9);
}

TEST_F(CalibCameraModelsKb18, DomainAndEquidistantLimit) {
    double xd = 7, yd = 7;
    EXPECT_FALSE(camera.distort(1.0, 0.0, xd, yd));  // perpendicular to the axis
    // The inputs are components of a unit ray, so their squared sum must stay below 1; here it is
    // 1.13. On refusal the outputs keep the 7 set above.
    EXPECT_FALSE(camera.distort(0.8, 0.7, xd, yd));
    EXPECT_EQ(xd, 7.0);
    EXPECT_EQ(yd, 7.0);

    // With all 18 coefficients 0 the model is equidistant.
    calib::KannalaBrandtCamera18 equidistant;
    const double x = 0.3, y = -0.4;
    ASSERT_TRUE(equidistant.distort(x, y, xd, yd));
    // The radius of (0.3, -0.4) is 0.5, the sine of the angle, so theta is 30 degrees or about
    // 0.5236. The image lies in direction (0.6, -0.8) at that distance, making xd about 0.314.
    const double theta = std::acos(std::sqrt(1.0 - 0.25));
    EXPECT_NEAR(xd, theta * 0.6, 1e-15);
    EXPECT_NEAR(yd, theta * -0.8, 1e-15);
}

TEST_F(CalibCameraModelsKb18, DualNumberDerivativesMatchCentralDifferences) {
    // Returns a value, so a fatal check is not possible inside; the outputs start at 0 to stay
    // defined if the distortion refuses the ray.
    const auto distortAt = [&](const calib::KannalaBrandtCamera18 &c, double x, double y) {
        double xd = 0, yd = 0;
        EXPECT_TRUE(c.distort(x, y, xd, yd));
        return Eigen::Vector2d(xd, yd);
    };
    // Two ordinary rays in different quadrants and one close to the axis, yet well beyond the
    // threshold, where dividing by the small radius is most delicate.
    for (const Eigen::Vector2d &ray : {Eigen::Vector2d(0.2, -0.1), Eigen::Vector2d(-0.5, 0.6),
                                       Eigen::Vector2d(1e-4, 2e-4)}) {
        SCOPED_TRACE(::testing::Message() << ray.transpose());
        calib::Dual<3> xd, yd;
        ASSERT_TRUE(camera.distortJet(calib::Dual<3>::variable(ray.x(), 0),
                                      calib::Dual<3>::variable(ray.y(), 1), xd, yd));
        // Row by output, column by input. The third slot is never seeded here, so it is left out.
        Eigen::Matrix2d jet;
        jet << xd.d.head<2>().transpose(), yd.d.head<2>().transpose();
        const auto byRay = [&](const Eigen::VectorXd &r) -> Eigen::VectorXd {
            return distortAt(camera, r(0), r(1));
        };
        // A step of 1e-7 is a thousandth of the smallest ray's x, so the varied rays stay beyond
        // the near-axis threshold.
        EXPECT_JACOBIAN_NEAR(jet, test::numericalJacobian(byRay, ray, 1e-7),
                             test::tolerance::JACOBIAN_DOUBLE);

        calib::Dual<22> pxd, pyd;
        ASSERT_TRUE(camera.distortWithJacobian(ray.x(), ray.y(), parameters, pxd, pyd));
        Eigen::Matrix<double, 2, 22> byParameters;
        // The columns cover all 22 parameters, the four pinhole ones included, in the order in
        // which the fixture seeded them.
        byParameters << pxd.d.transpose(), pyd.d.transpose();
        const auto byCoefficients = [&](const Eigen::VectorXd &p) -> Eigen::VectorXd {
            calib::KannalaBrandtCamera18 varied(p);
            return distortAt(varied, ray.x(), ray.y());
        };
        EXPECT_JACOBIAN_NEAR(byParameters,
                             test::numericalJacobian(byCoefficients, camera.getParam()),
                             test::tolerance::JACOBIAN_DOUBLE);
    }
}

TEST_F(CalibCameraModelsKb18, AsymmetricTermAndItsDerivative) {
    const double p1 = 0.3, p2 = -0.2, p3 = 0.05, q1 = 0.4, q2 = -0.1, q3 = 0.25, q4 = 0.6;
    // Cosine and sine must belong to one angle, 0.64 + 0.36 = 1, because the expected value
    // recovers phi from them.
    const Eigen::Vector3d at(0.7, 0.8, -0.6);  // theta, cos phi, sin phi
    Eigen::Vector3d derivative;
    const double value = calib::KannalaBrandtCamera18::asymmetricTerm(
        p1, p2, p3, q1, q2, q3, q4, at(0), at(1), at(2), &derivative);
    const double phi = std::atan2(at(2), at(1));
    // An odd polynomial in theta times a sum over phi and its double angle. The factors are about
    // 0.1498 and 0.32 + 0.06 + 0.07 - 0.576 = -0.126, so the term is about -0.0189.
    EXPECT_NEAR(value,
                (p1 * 0.7 + p2 * std::pow(0.7, 3) + p3 * std::pow(0.7, 5)) *
                    (q1 * 0.8 + q2 * -0.6 + q3 * std::cos(2 * phi) + q4 * std::sin(2 * phi)),
                1e-15);
    // Cosine and sine are moved separately, which leaves the unit circle. The derivative therefore
    // treats them as independent inputs, and turning it into one by phi is a further chain-rule
    // step.
    const auto term = [&](const Eigen::VectorXd &a) -> Eigen::VectorXd {
        return Eigen::Matrix<double, 1, 1>(calib::KannalaBrandtCamera18::asymmetricTerm(
            p1, p2, p3, q1, q2, q3, q4, a(0), a(1), a(2)));
    };
    // The gradient comes back as a column, whereas the numerical Jacobian of a single output is a
    // row.
    EXPECT_JACOBIAN_NEAR(derivative.transpose(), test::numericalJacobian(term, at),
                         test::tolerance::JACOBIAN_DOUBLE);
}

} // namespace
