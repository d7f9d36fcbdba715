#ifndef TERVALO_TESTS_AFT_BACKEND_IMU_WINDOW_HPP
#define TERVALO_TESTS_AFT_BACKEND_IMU_WINDOW_HPP

// A pre-integration window over a turning, accelerating motion: the states at
// both ends and the pre-integrator that made them. Shared by the IMU factor
// tests.

#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "aft/backend/imu_pre_integrator.hpp"
#include "config/parameters.hpp"
#include "least_squares/problem/noise_parameters.hpp"

namespace test {

struct ImuState {
    util::SE3 pose;
    aft::ImuPreIntegrator::VelocityBias velocityBias;
};

inline slam::NoiseParameters defaultNoise() { return slam::NoiseParameters::fromParameters(odometry::Parameters{}); }

inline ImuState tiltedStartState() {
    ImuState s;
    const Eigen::Quaterniond q = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()) *
                                 Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY());
    s.pose = util::SE3::fromTranslationRotation(Eigen::Vector3d(1.0, -2.0, 0.5), q);
    s.velocityBias << 0.4, -0.2, 0.1, 0.01, -0.02, 0.005, 0.05, 0.02, -0.03;
    return s;
}

// `steps` samples of 0.01 s with a varying angular rate and specific force.
struct ImuWindow {
    std::unique_ptr<aft::ImuPreIntegrator> integrator = aft::createImuPreIntegrator(defaultNoise());
    ImuState start = tiltedStartState();
    ImuState end;

    explicit ImuWindow(int steps = 20, const ImuState &from = tiltedStartState()) : start(from) {
        integrator->reset(start.pose, start.velocityBias);
        for (int i = 0; i < steps; ++i) integrator->integrate(0.01, sample(i));
        integrator->predict(end.pose, end.velocityBias);
    }

    static aft::ImuPreIntegrator::Sample sample(int i) {
        aft::ImuPreIntegrator::Sample s;
        const float t = 0.01f * static_cast<float>(i);
        s << 0.3f + 0.2f * std::sin(3.0f * t), -0.4f, 0.8f * std::cos(2.0f * t), 0.5f * std::cos(t), 1.0f,
            9.7f + 0.3f * std::sin(5.0f * t);
        return s;
    }
};

} // namespace test

#endif
