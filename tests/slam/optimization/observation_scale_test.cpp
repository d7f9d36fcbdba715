// The weights that put the map optimisation's residuals into pixels of the
// observing camera: against finite differences of the lens's own projection,
// exact identities where nothing is to be scaled, and the map optimisation's
// residual of a fisheye observation read in its pixels.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "slam/optimization/observation_scale.hpp"
#include "tests/support/finite_difference.hpp"
#include "tests/support/synthetic_map.hpp"
#include "tests/support/test_lenses.hpp"
#include "tracker/camera/camera.hpp"

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr double STEP = 1e-6;
constexpr double TOLERANCE = 1e-5;
constexpr int CHOSEN_POINT = 1000;

std::shared_ptr<const tracker::Camera> fisheye() {
    return tracker::Camera::create(test::fastFlightFisheye(), WIDTH, HEIGHT);
}

std::shared_ptr<const tracker::Camera> pinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 384.0;
    p.principalPointX = 319.5;
    p.principalPointY = 239.5;
    return tracker::Camera::create(p, WIDTH, HEIGHT);
}

slam::Camera cameraWith(std::shared_ptr<const tracker::Camera> lens) {
    slam::Camera camera;
    camera.model = slam::Camera::Model::create(slam::Camera::Model::KIND_NORMALIZED, nullptr, 0);
    camera.setLens(std::move(lens));
    return camera;
}

Eigen::Vector2d normalizedOf(const tracker::Camera &lens, const Eigen::Vector2d &pixel) {
    Eigen::Vector2d n;
    EXPECT_TRUE(lens.normalizePixel(pixel, n)) << pixel.transpose();
    return n;
}

Eigen::VectorXd pixelOverFocal(const tracker::Camera &lens, const Eigen::Vector3d &ray) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(lens.rayToPixel(ray, pixel));
    return pixel / lens.getFocalLength();
}

TEST(ObservationScale, FisheyeResidualsReadInPixelsOfTheLens) {
    const std::shared_ptr<const tracker::Camera> lens = fisheye();
    const slam::Camera camera = cameraWith(lens);
    const std::vector<Eigen::Vector2d> pixels = {{330.0, 250.0}, {470.0, 300.0}, {630.0, 240.0}, {15.0, 12.0}};
    for (const Eigen::Vector2d &pixel : pixels) {
        SCOPED_TRACE(testing::Message() << pixel.transpose());
        const Eigen::Vector2d n = normalizedOf(*lens, pixel);
        const Eigen::MatrixXd byImagePlane = test::numericalJacobian(
            [&](const Eigen::VectorXd &x) { return pixelOverFocal(*lens, Eigen::Vector3d(x.x(), x.y(), 1.0)); }, n,
            STEP);
        EXPECT_TRUE(test::jacobiansMatch(slam::imagePlaneScale(camera, n).cast<double>(), byImagePlane, TOLERANCE));

        // Coordinates of the plane at right angles to the ray, in any frame
        // whose third axis is the ray.
        const Eigen::Vector3d ray = Eigen::Vector3d(n.x(), n.y(), 1.0).normalized();
        const Eigen::Matrix3d alignment =
            (Eigen::Quaterniond::FromTwoVectors(ray, Eigen::Vector3d::UnitZ()) *
             Eigen::AngleAxisd(0.4, ray))
                .toRotationMatrix();
        const Eigen::MatrixXd byRayPlane = test::numericalJacobian(
            [&](const Eigen::VectorXd &t) {
                return pixelOverFocal(*lens, alignment.transpose() * Eigen::Vector3d(t.x(), t.y(), 1.0));
            },
            Eigen::Vector2d::Zero(), STEP);
        EXPECT_TRUE(test::jacobiansMatch(slam::rayPlaneScale(camera, n, alignment.cast<float>()).cast<double>(),
                                         byRayPlane, TOLERANCE));
    }
    // The image edge is squeezed: a pixel there is a larger normalized step.
    const Eigen::Vector2d corner = normalizedOf(*lens, pixels.back());
    EXPECT_LT(slam::imagePlaneScale(camera, corner).jacobiSvd().singularValues().minCoeff(), 0.3f);
}

// Where the residuals' units already are pixels over the focal length (a
// pinhole lens) or no lens is known (a map read from a file), nothing moves.
TEST(ObservationScale, IdentityWithoutADistortingLens) {
    const slam::Camera withPinhole = cameraWith(pinhole());
    const slam::Camera withoutLens = cameraWith(nullptr);
    const Eigen::Vector2d n(0.6, -0.4);
    const Eigen::Matrix3f alignment =
        Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d(n.x(), n.y(), 1.0), Eigen::Vector3d::UnitZ())
            .toRotationMatrix()
            .cast<float>();
    for (const slam::Camera *camera : {&withPinhole, &withoutLens}) {
        EXPECT_EQ(slam::imagePlaneScale(*camera, n), Eigen::Matrix2f::Identity());
        EXPECT_EQ(slam::rayPlaneScale(*camera, n, alignment), Eigen::Matrix2f::Identity());
    }
    // A working copy of the map weighs as the original does.
    slam::Camera copy;
    cameraWith(fisheye()).assign(copy);
    EXPECT_NE(slam::imagePlaneScale(copy, n), Eigen::Matrix2f::Identity());
}

// Built into the map optimisation's problem, a fisheye observation a few
// pixels off reads as that many pixels over the noise, at the image edge as
// at the centre, along the image radius and across it, with and without a
// measured depth (in normalized units the edge's radial error would read
// six times larger).
TEST(ObservationScale, AFisheyeObservationsResidualReadsItsPixelError) {
    struct Case {
        const char *name;
        bool atEdge;
        bool radial;
        bool withDepth;
    };
    const std::vector<Case> cases = {
        {"edge, radial", true, true, false},       {"edge, across", true, false, false},
        {"edge, radial, depth", true, true, true}, {"edge, across, depth", true, false, true},
        {"centre, radial", false, true, false},    {"centre, across, depth", false, false, true},
    };
    constexpr double PIXELS = 2.0;
    const std::shared_ptr<const tracker::Camera> lens = fisheye();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::SyntheticMapOptions options;
        options.cameras = 2;
        test::SyntheticMap synthetic(options);
        slam::Map &map = synthetic.map();
        for (int camera : {0, 1}) map.camera(camera).setLens(lens);
        // The synthetic points lie within some 35 degrees of the optical
        // axes: one more point 66 degrees off key frame 5's axis.
        const Eigen::Vector3d point = c.atEdge ? synthetic.truePose(5) * Eigen::Vector3d(4.0, 2.0, 2.0)
                                               : synthetic.truePose(5) * Eigen::Vector3d(0.05, 0.02, 4.0);
        map.addMapPoint(CHOSEN_POINT).position = point;
        slam::MapPointObservation &observation = map.addObservation(5, CHOSEN_POINT);
        for (int camera : {0, 1}) {
            const Eigen::Vector3d x = map.camera(camera).pose * (synthetic.truePose(5).inverse() * point);
            observation.measurements.push_back({camera, float(x.x() / x.z()), float(x.y() / x.z())});
            if (camera == 0) observation.depth = float(x.norm());
        }
        observation.hasMeasuredDepth = c.withDepth;

        slam::MapPointObservation::Measurement &m = observation.measurements[0];
        Eigen::Vector2d pixel;
        ASSERT_TRUE(lens->rayToPixel(Eigen::Vector3d(m.x, m.y, 1.0), pixel));
        const Eigen::Vector2d outward = (pixel - Eigen::Vector2d(319.5, 239.5)).normalized();
        const Eigen::Vector2d direction = c.radial ? outward : Eigen::Vector2d(-outward.y(), outward.x());
        const Eigen::Vector2d moved = normalizedOf(*lens, pixel + PIXELS * direction);
        m.x = float(moved.x());
        m.y = float(moved.y());

        odometry::Parameters parameters;
        const auto optimizer = slam::MapOptimizer::create(parameters, slam::MapOptimizer::BACK_END_CERES);
        slam::MapSlice slice;
        slice.assign(map, nullptr);
        Eigen::VectorXd residuals;
        optimizer->evaluate(map, &slice, nullptr, &residuals, nullptr, nullptr);
        const double expected = PIXELS / (double(parameters.slam.slamReprojectionNoise) * lens->getFocalLength());
        EXPECT_NEAR(residuals.norm(), expected, 0.02 * expected);
    }
}

} // namespace
