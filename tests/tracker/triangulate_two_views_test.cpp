#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "tracker/triangulate_two_views.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::triangulateTwoViews;
using Matrix34 = Eigen::Matrix<double, 3, 4>;

const Eigen::Vector3d SENTINEL(7.0, 8.0, 9.0);

Eigen::Matrix4d pose(const Eigen::Matrix3d &R, const Eigen::Vector3d &t) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = R;
    T.topRightCorner<3, 1>() = t;
    return T;
}

Eigen::Vector2d project(const Eigen::Vector3d &X) { return X.head<2>() / X.z(); }

// A slightly rotated stereo pair with a mostly horizontal baseline.
Eigen::Matrix4d stereoPair() {
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    return pose(R, Eigen::Vector3d(-0.11, 0.004, 0.01));
}

// Observations of a first-camera point X1 in both cameras.
void observe(const Eigen::Vector3d &X1, const Eigen::Matrix4d &T, Eigen::Vector2d &first,
             Eigen::Vector2d &second) {
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = T.topRightCorner<3, 1>();
    first = project(X1);
    second = project(R.transpose() * (X1 - t));
}

TEST(TriangulateTwoViews, NoiseFreePairGivesTheInverseDepthPoint) {
    const Eigen::Matrix4d T = stereoPair();
    Eigen::Vector2d first, second;
    observe(Eigen::Vector3d(0.2, -0.1, 4.0), T, first, second);
    Eigen::Vector3d result;
    Eigen::Matrix3d covariance;
    ASSERT_TRUE(triangulateTwoViews(first, second, T, result, &covariance));
    EXPECT_TRUE(result.isApprox(Eigen::Vector3d(0.05, -0.025, 0.25), 1e-12)) << result.transpose();
    // Unit noise on the coordinates gives an uncertainty mostly in depth.
    EXPECT_GT(covariance(2, 2), 0.0);
}

TEST(TriangulateTwoViews, BaselineOfOneMillimetre) {
    const Eigen::Vector3d X1(0.1, 0.05, 0.5);
    for (const double baseline : {0.000999, 0.001001}) {
        const Eigen::Matrix4d T =
            pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(baseline, 0, 0));
        Eigen::Vector2d first, second;
        observe(X1, T, first, second);
        Eigen::Vector3d result = SENTINEL;
        const bool ok = triangulateTwoViews(first, second, T, result);
        EXPECT_EQ(ok, baseline > 0.001) << baseline;
        if (ok) {
            EXPECT_TRUE(result.isApprox(Eigen::Vector3d(0.2, 0.1, 2.0), 1e-6));
        } else {
            EXPECT_EQ(result, SENTINEL);
        }
    }
}

TEST(TriangulateTwoViews, RefusesPointsBehindEitherCamera) {
    // The second camera looks back at the first: R turns by pi about y.
    const Eigen::Matrix4d T =
        pose(Eigen::Vector3d(-1.0, 1.0, -1.0).asDiagonal(), Eigen::Vector3d(0.2, 0.0, 0.0));
    struct Case {
        Eigen::Vector3d X1;
        bool ok;
    };
    const Case cases[] = {
        {Eigen::Vector3d(0.5, 0.1, -3.0), false},  // behind the first camera only
        {Eigen::Vector3d(0.5, 0.1, 3.0), false},   // behind the second camera only
    };
    for (const Case &c : cases) {
        Eigen::Vector2d first, second;
        observe(c.X1, T, first, second);
        Eigen::Vector3d result = SENTINEL;
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Constant(5.0);
        EXPECT_FALSE(triangulateTwoViews(first, second, T, result, &covariance));
        EXPECT_EQ(result, SENTINEL);
        EXPECT_EQ(covariance, Eigen::Matrix3d::Constant(5.0));
    }
    // A point in front of both cameras of a plain stereo pair passes.
    const Eigen::Matrix4d forward = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.2, 0, 0));
    Eigen::Vector2d first, second;
    observe(Eigen::Vector3d(0.5, 0.1, 3.0), forward, first, second);
    Eigen::Vector3d result;
    EXPECT_TRUE(triangulateTwoViews(first, second, forward, result));
    // The same observations with the second depth negated: the rays meet behind.
    EXPECT_FALSE(triangulateTwoViews(first, Eigen::Vector2d(first.x() + 0.1, first.y()),
                                     forward, result));
}

TEST(TriangulateTwoViews, ParallelRays) {
    const Eigen::Matrix4d T = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0.0, 0.0));
    Eigen::Vector3d result = SENTINEL;
    EXPECT_FALSE(triangulateTwoViews(Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), T, result));
    EXPECT_EQ(result, SENTINEL);
    // Parallel up to rounding: a point 1e11 m away.
    ASSERT_TRUE(triangulateTwoViews(Eigen::Vector2d::Zero(), Eigen::Vector2d(-1e-12, 0.0), T,
                                    result));
    EXPECT_NEAR(result.z(), 1e-11, 1e-13);
    EXPECT_NEAR(result.x(), 0.0, 1e-9);
}

TEST(TriangulateTwoViews, JacobianMatchesCentralDifferences) {
    const Eigen::Matrix4d T = stereoPair();
    Eigen::Vector2d first, second;
    observe(Eigen::Vector3d(-0.4, 0.3, 2.5), T, first, second);
    // Consistent, then inconsistent pairs (the rays miss each other).
    const Eigen::Vector4d offsets[] = {Eigen::Vector4d::Zero(),
                                       Eigen::Vector4d(0.003, -0.002, -0.004, 0.006),
                                       Eigen::Vector4d(-0.01, 0.0, 0.02, -0.015)};
    for (const Eigen::Vector4d &offset : offsets) {
        Eigen::Vector4d x;
        x << first, second;
        x += offset;
        Eigen::Vector3d result;
        Eigen::Matrix3d covariance;
        Matrix34 jacobian;
        ASSERT_TRUE(triangulateTwoViews(x.head<2>(), x.tail<2>(), T, result, &covariance,
                                        &jacobian));
        const auto f = [&](const Eigen::VectorXd &a) {
            Eigen::Vector3d r;
            EXPECT_TRUE(triangulateTwoViews(a.head<2>(), a.tail<2>(), T, r));
            return Eigen::VectorXd(r);
        };
        EXPECT_JACOBIAN_NEAR(jacobian, test::numericalJacobian(f, x),
                             test::tolerance::JACOBIAN_DOUBLE);
        EXPECT_TRUE(covariance.isApprox(jacobian * jacobian.transpose(), 1e-14));
    }
}

TEST(TriangulateTwoViews, JacobianOnlyWithCovariance) {
    const Eigen::Matrix4d T = stereoPair();
    Eigen::Vector2d first, second;
    observe(Eigen::Vector3d(0.3, 0.2, 3.0), T, first, second);
    Eigen::Vector3d result;
    Matrix34 jacobian = Matrix34::Constant(3.0);
    ASSERT_TRUE(triangulateTwoViews(first, second, T, result, nullptr, &jacobian));
    EXPECT_EQ(jacobian, Matrix34::Constant(3.0));
}

TEST(TriangulateTwoViews, NonFiniteDerivativesWriteNothing) {
    // The first ray runs along the baseline to the second camera's centre:
    // the point is finite, its derivative by the first ray is not.
    const Eigen::Matrix4d T = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.0, 0.0, 0.1));
    const Eigen::Vector2d first(0.0, 0.0), second(0.5, 0.0);
    Eigen::Vector3d result = SENTINEL;
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Constant(5.0);
    Matrix34 jacobian = Matrix34::Constant(3.0);
    EXPECT_FALSE(triangulateTwoViews(first, second, T, result, &covariance, &jacobian));
    EXPECT_EQ(result, SENTINEL);
    EXPECT_EQ(covariance, Eigen::Matrix3d::Constant(5.0));
    EXPECT_EQ(jacobian, Matrix34::Constant(3.0));
    // Without derivatives the point itself is usable.
    ASSERT_TRUE(triangulateTwoViews(first, second, T, result));
    EXPECT_TRUE(result.isApprox(Eigen::Vector3d(0.0, 0.0, 10.0)));
}

} // namespace
