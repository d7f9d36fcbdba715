#ifndef TERVALO_TESTS_AFT_BACKEND_IMU_TRUTH_HPP
#define TERVALO_TESTS_AFT_BACKEND_IMU_TRUTH_HPP

// A smooth, known hand-held-like motion and the IMU readings it gives: each
// reading is the mean body rate and specific force over the sample interval
// that ends at its stamp (as a MEMS IMU reports them), plus constant biases.
// Lets the IMU factor tests compare pre-integration with the truth.

#include <cmath>

#include <Eigen/Geometry>

#include "aft/backend/imu_pre_integrator.hpp"
#include "tests/aft/backend/imu_window.hpp"

namespace test {

struct ImuTruth {
    double gravity = 9.819;
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();

    Eigen::Vector3d position(double t) const {
        return {0.4 * t + 0.30 * std::sin(2.1 * t), 0.20 * std::cos(1.7 * t) - 0.1 * t, 0.10 * std::sin(3.3 * t + 0.5)};
    }
    Eigen::Vector3d velocity(double t) const {
        return {0.4 + 0.63 * std::cos(2.1 * t), -0.34 * std::sin(1.7 * t) - 0.1, 0.33 * std::cos(3.3 * t + 0.5)};
    }
    Eigen::Vector3d acceleration(double t) const {
        return {-1.323 * std::sin(2.1 * t), -0.578 * std::cos(1.7 * t), -1.089 * std::sin(3.3 * t + 0.5)};
    }
    // Body to world; turns of up to about 1.5 rad/s.
    Eigen::Quaterniond orientation(double t) const {
        return Eigen::AngleAxisd(0.3 + 0.6 * std::sin(1.3 * t), Eigen::Vector3d::UnitZ()) *
               Eigen::AngleAxisd(0.3 * std::sin(2.2 * t + 0.4), Eigen::Vector3d::UnitY()) *
               Eigen::AngleAxisd(0.2 + 0.4 * std::sin(1.9 * t), Eigen::Vector3d::UnitX());
    }
    // Body-frame angular rate, from the orientation's central difference
    // (truncation below 1e-11 rad/s with this step).
    Eigen::Vector3d angularRate(double t) const {
        const double h = 1e-6;
        const Eigen::Quaterniond d = orientation(t - h).conjugate() * orientation(t + h);
        const Eigen::AngleAxisd turn(d);
        return turn.axis() * turn.angle() / (2.0 * h);
    }
    Eigen::Vector3d specificForce(double t) const {
        return orientation(t).conjugate() * (acceleration(t) + Eigen::Vector3d(0.0, 0.0, gravity));
    }

    // Mean rate and force over [t - dt, t] (five-point Gauss-Legendre), biased.
    aft::ImuPreIntegrator::Sample reading(double t, double dt) const {
        static const double nodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831,
                                        0.9061798459386640};
        static const double weights[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                          0.4786286704993665, 0.2369268850561891};
        Eigen::Vector3d rate = Eigen::Vector3d::Zero(), force = Eigen::Vector3d::Zero();
        for (int i = 0; i < 5; ++i) {
            const double s = t - 0.5 * dt * (1.0 - nodes[i]);
            rate += 0.5 * weights[i] * angularRate(s);
            force += 0.5 * weights[i] * specificForce(s);
        }
        aft::ImuPreIntegrator::Sample sample;
        sample << (rate + gyroscopeBias).cast<float>(), (force + accelerometerBias).cast<float>();
        return sample;
    }

    ImuState state(double t) const {
        ImuState s;
        s.pose = util::SE3::fromTranslationRotation(position(t), orientation(t));
        s.velocityBias << velocity(t), gyroscopeBias, accelerometerBias;
        return s;
    }

    // Integrates the readings of (t0, t0 + span] at `rate` Hz from `start`.
    void integrate(aft::ImuPreIntegrator &integrator, const ImuState &start, double t0, double span,
                   double rate) const {
        integrator.reset(start.pose, start.velocityBias);
        const int steps = static_cast<int>(std::lround(span * rate));
        for (int i = 1; i <= steps; ++i) integrator.integrate(1.0 / rate, reading(t0 + i / rate, 1.0 / rate));
    }
};

} // namespace test

#endif
