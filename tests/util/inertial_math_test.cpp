/*
 * Checks small kernels for inertial and visual estimation: quaternion rates and transitions,
 * inverse-depth coordinates and heading conversion. Quaternions are plain 4-vectors in (w, x, y,
 * z) order. Simple inputs have hand-computed results, while general inputs compare the analytic
 * derivatives with central differences. A last test requires the matrix kernels to run without
 * heap allocation.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "tests/support/allocation_counter.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/inertial_math.hpp"

namespace {

// (w, x, y, z) of a rotation by `angle` about `axis`.
Eigen::Vector4d wxyz(double angle, const Eigen::Vector3d &axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Vector4d hamilton(const Eigen::Vector4d &a, const Eigen::Vector4d &b) {
    // Eigen's constructor takes w first, although its coeffs() store x, y, z, w, so the elements
    // are passed and read by name.
    const Eigen::Quaterniond p(a(0), a(1), a(2), a(3)), q(b(0), b(1), b(2), b(3));
    const Eigen::Quaterniond r = p * q;
    return Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
}

TEST(InertialMath, AngularVelocityBetweenRotations) {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    const Eigen::Vector4d b = wxyz(0.9, Eigen::Vector3d(1, -2, 0.5));
    EXPECT_EQ(util::angularVelocityBetween(b, b, 0.1), Eigen::Vector3d::Zero());
    // b and -b are the same rotation, so the rate must be exactly zero and not a full turn divided
    // by dt.
    EXPECT_EQ(util::angularVelocityBetween(-b, b, 0.1), Eigen::Vector3d::Zero());
    // A zero or negative time step yields zero instead of a division by it.
    EXPECT_EQ(util::angularVelocityBetween(wxyz(0.3, Eigen::Vector3d::UnitX()), b, 0.0),
              Eigen::Vector3d::Zero());
    EXPECT_EQ(util::angularVelocityBetween(wxyz(0.3, Eigen::Vector3d::UnitX()), b, -1.0),
              Eigen::Vector3d::Zero());
    // The first argument is the later rotation: 0.1 rad about z in 0.5 s gives +0.2 rad/s.
    EXPECT_TRUE(util::angularVelocityBetween(wxyz(0.1, Eigen::Vector3d::UnitZ()), identity, 0.5)
                    .isApprox(Eigen::Vector3d(0, 0, 0.2), 1e-12));

    // A = B * exp(omega dt) gives omega back, on either sign of A and through
    // the small-angle branch.
    for (const Eigen::Vector3d &omega :
         {Eigen::Vector3d(0.4, -1.2, 2.0), Eigen::Vector3d(1e-8, 0, -2e-8)}) {
        const double dt = 0.05;
        // The increment is multiplied on the right, so omega is expressed in the rotated frame of
        // b. The second omega turns by only about 1.1e-9 rad in one step.
        const Eigen::Vector4d a = hamilton(b, wxyz(omega.norm() * dt, omega));
        for (const Eigen::Vector4d &sign : {a, Eigen::Vector4d(-a)}) {
            const Eigen::Vector3d result = util::angularVelocityBetween(sign, b, dt);
            // The relative term governs the ordinary rate; for the tiny one, of norm 2.2e-8, the
            // absolute 1e-12 takes over.
            EXPECT_LE((result - omega).norm(), 1e-9 * omega.norm() + 1e-12) << result.transpose();
        }
    }
}

TEST(InertialMath, QuaternionTransitionMatrix) {
    std::array<Eigen::Matrix4d, 3> derivatives;
    const double dt = 0.01;
    // Zero rate must give the exact identity and finite derivatives, although the general formula
    // divides by the norm of omega.
    EXPECT_EQ(util::quaternionTransitionMatrix(Eigen::Vector3d::Zero(), dt, &derivatives),
              Eigen::Matrix4d::Identity());
    // With omega = 0 each derivative is dM/d omega_k: +-dt/2 where omega_k occurs.
    Eigen::Matrix4d dz = Eigen::Matrix4d::Zero();
    dz(0, 3) = dz(1, 2) = 0.5 * dt;
    dz(2, 1) = dz(3, 0) = -0.5 * dt;
    EXPECT_TRUE(derivatives[2].isApprox(dz, 1e-15));
    EXPECT_TRUE(derivatives[0].isApprox(derivatives[0].transpose() * -1.0, 1e-15));
    // Four entries of size dt / 2 = 0.005 make 0.02, so omega_x occurs nowhere else in the matrix.
    EXPECT_EQ(derivatives[0].cwiseAbs().sum(), 4 * 0.5 * dt);

    const double c = 3.0, step = 0.2;
    // The angle is 3 * 0.2 = 0.6 rad, half of it 0.3. The negative z part shows that the matrix
    // applies the inverse of the rotation by omega * dt.
    const Eigen::Vector4d rotated =
        util::quaternionTransitionMatrix(Eigen::Vector3d(0, 0, c), step) *
        Eigen::Vector4d(1, 0, 0, 0);
    EXPECT_TRUE(rotated.isApprox(
        Eigen::Vector4d(std::cos(c * step / 2), 0, 0, -std::sin(c * step / 2)), 1e-14));

    // The derivatives against central differences, at an IMU-sized step.
    const Eigen::Vector3d omega(0.7, -1.9, 0.4);
    const Eigen::Matrix4d transition = util::quaternionTransitionMatrix(omega, dt, &derivatives);
    // An orthogonal transition keeps a unit quaternion at unit length.
    EXPECT_TRUE((transition.transpose() * transition).isApprox(Eigen::Matrix4d::Identity(), 1e-14));
    Eigen::Matrix<double, 16, 3> analytic;
    // Each 4 x 4 derivative becomes a column of 16 values. The numeric side is flattened by the
    // same column-major reshaped(), so the rows correspond.
    for (int k = 0; k < 3; ++k) analytic.col(k) = derivatives[k].reshaped();
    const auto flattened = [dt](const Eigen::VectorXd &w) {
        return Eigen::VectorXd(util::quaternionTransitionMatrix(w, dt).reshaped());
    };
    EXPECT_JACOBIAN_NEAR(analytic, test::numericalJacobian(flattened, omega),
                         test::tolerance::JACOBIAN_DOUBLE);
}

TEST(InertialMath, InverseDepthCoordinates) {
    Eigen::Matrix3d jacobian;
    std::array<Eigen::Matrix3d, 3> second;
    const Eigen::Vector3d result =
        util::inverseDepthCoordinates(Eigen::Vector3d(2, 4, 2), jacobian, &second);
    // (x, y, z) maps to (x / z, y / z, 1 / z), here (2/2, 4/2, 1/2).
    EXPECT_EQ(result, Eigen::Vector3d(1, 2, 0.5));
    Eigen::Matrix3d expected;
    // The last column is the derivative by z: -2/4, -4/4 and -1/4.
    expected << 0.5, 0, -0.5, 0, 0.5, -1, 0, 0, -0.25;
    EXPECT_EQ(jacobian, expected);

    const Eigen::Vector3d point(-0.7, 1.3, 2.6);
    util::inverseDepthCoordinates(point, jacobian, &second);
    const auto coordinates = [](const Eigen::VectorXd &p) {
        Eigen::Matrix3d unused;
        return Eigen::VectorXd(util::inverseDepthCoordinates(p, unused));
    };
    EXPECT_JACOBIAN_NEAR(jacobian, test::numericalJacobian(coordinates, point),
                         test::tolerance::JACOBIAN_DOUBLE);
    Eigen::Matrix<double, 9, 3> analyticSecond;
    // second[k] is the derivative of the whole Jacobian by coordinate k, so differencing the
    // flattened Jacobian checks it.
    for (int k = 0; k < 3; ++k) analyticSecond.col(k) = second[k].reshaped();
    const auto flattenedJacobian = [](const Eigen::VectorXd &p) {
        Eigen::Matrix3d j;
        util::inverseDepthCoordinates(p, j);
        return Eigen::VectorXd(j.reshaped());
    };
    EXPECT_JACOBIAN_NEAR(analyticSecond, test::numericalJacobian(flattenedJacobian, point),
                         test::tolerance::JACOBIAN_DOUBLE);
}

TEST(InertialMath, HeadingToEnuYaw) {
    // Heading runs clockwise from north in degrees, yaw counter-clockwise from east in radians:
    // yaw = 90 - heading, so 450 gives -360 degrees.
    EXPECT_DOUBLE_EQ(util::headingToEnuYaw(0.0), M_PI / 2);
    EXPECT_DOUBLE_EQ(util::headingToEnuYaw(90.0), 0.0);
    EXPECT_DOUBLE_EQ(util::headingToEnuYaw(180.0), -M_PI / 2);
    EXPECT_DOUBLE_EQ(util::headingToEnuYaw(450.0), -2 * M_PI);  // not wrapped
}

TEST(InertialMath, KernelsDoNotAllocate) {
    std::array<Eigen::Matrix4d, 3> derivatives;
    std::array<Eigen::Matrix3d, 3> second;
    Eigen::Matrix3d jacobian;
    // Counting starts here, and the total is read before the remaining expectations run.
    const test::AllocationScope scope;
    const Eigen::Matrix4d transition =
        util::quaternionTransitionMatrix(Eigen::Vector3d(0.3, 0.2, -0.1), 0.005, &derivatives);
    const Eigen::Vector3d omega = util::angularVelocityBetween(
        transition.col(0), Eigen::Vector4d(1, 0, 0, 0), 0.005);
    const Eigen::Vector3d coordinates =
        util::inverseDepthCoordinates(Eigen::Vector3d(1, 2, 3), jacobian, &second);
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_GT(omega.norm(), 0.0);
    EXPECT_GT(coordinates.z(), 0.0);
}

} // namespace
