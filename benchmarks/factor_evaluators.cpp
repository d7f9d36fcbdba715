// Cost of one evaluator call of the two most frequent factor kinds, as the
// solvers make it in every iteration: the kind-0 reprojection (one per
// observation) and the kind-10 IMU factor (one per key frame), residuals only
// and with every Jacobian, in double (Ceres and the own solver) and single
// precision (the own solver's compact problem).

#include <benchmark/benchmark.h>

#include <cmath>

#include <Eigen/Geometry>

#include "least_squares/factors/imu_factor.hpp"
#include "least_squares/factors/reprojection_factors.hpp"

namespace {

using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

// A key frame, a camera 10 cm off the body and a map point 4 m ahead, with a
// rolling-shutter correction, as the map optimiser builds them.
struct ReprojectionScene {
    ReprojectionScene() {
        // The point 4 m ahead of the camera, slightly off its axis.
        const Eigen::Quaterniond q(orientation[3], orientation[0], orientation[1], orientation[2]);
        const Eigen::Quaterniond qc(cameraRotation[3], cameraRotation[0], cameraRotation[1],
                                    cameraRotation[2]);
        const Eigen::Vector3d inCamera(0.3, -0.2, 4.0);
        const Eigen::Vector3d body = qc.conjugate() * (inCamera - Eigen::Vector3d(cameraTranslation));
        const Eigen::Vector3d world = Eigen::Vector3d(position) + q * body;
        for (int i = 0; i < 3; ++i) point[i] = world[i];
        record.observation = Eigen::Vector2f(0.08f, -0.045f);
        record.weight = Eigen::Matrix2f::Identity() * 458.0f;
        record.timeOffset = 0.004f;
        motion.angularVelocity = Eigen::Vector3d(0.2, -0.4, 0.1);
        motion.linearVelocity = Eigen::Vector3d(0.5, 0.0, -0.2);
        record.motion = &motion;
    }

    ResidualBlock::ReprojectionError record;
    slam::RollingShutterData motion;
    const double position[3] = {12.0, -4.0, 1.5};
    const double orientation[4] = {0.1, -0.2, 0.3, std::sqrt(1.0 - 0.14)};
    double point[3];
    const double cameraTranslation[3] = {0.1, 0.0, 0.0};
    const double cameraRotation[4] = {0.5, -0.5, 0.5, -0.5};
    const double *parameters[5] = {position, orientation, point, cameraTranslation, cameraRotation};
};

template <class T>
void BM_ReprojectionError(benchmark::State &state) {
    ReprojectionScene scene;
    const bool withJacobians = state.range(0) != 0;
    T residuals[2], j0[6], j1[8], j2[6], j3[6], j4[8];
    T *jacobians[5] = {j0, j1, j2, j3, j4};
    if (!ResidualBlock::ReprojectionError::evaluate(scene.record, scene.parameters, residuals, jacobians)) {
        state.SkipWithError("the point is not in front of the camera");
    }
    for (auto _ : state) {
        ResidualBlock::ReprojectionError::evaluate(scene.record, scene.parameters, residuals,
                                                   withJacobians ? jacobians : nullptr);
        benchmark::DoNotOptimize(residuals);
        benchmark::DoNotOptimize(j4);
    }
}
BENCHMARK_TEMPLATE(BM_ReprojectionError, double)->ArgName("jacobians")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_ReprojectionError, float)->ArgName("jacobians")->Arg(0)->Arg(1);

template <class T>
void BM_ImuFactor(benchmark::State &state) {
    slam::NoiseParameters noise;
    noise.gravityNorm = 9.819f;
    noise.imuMinSigmaWeight = 5.352e5f;
    noise.imuNoiseWeight1 = 3.0327f;
    noise.imuNoiseWeight2 = 53.518f;
    noise.biasWalkSigma1 = 1.09914e-4f;
    noise.biasWalkSigma2 = 5.49569e-5f;
    ResidualBlock::ImuFactor record;
    record.dt = 0.1f;
    record.angularVelocity = Eigen::Vector3f(0.1f, -0.3f, 0.2f);
    record.acceleration = Eigen::Vector3f(0.3f, 0.1f, 9.9f);
    const double p1[3] = {12.0, -4.0, 1.5}, p2[3] = {12.1, -3.95, 1.52};
    const double q1[4] = {0.1, -0.2, 0.3, std::sqrt(1.0 - 0.14)},
                 q2[4] = {0.11, -0.21, 0.3, std::sqrt(1.0 - 0.1562)};
    const double s1[9] = {1.0, 0.5, 0.2, 0.001, -0.002, 0.001, 0.05, 0.02, -0.03};
    const double s2[9] = {1.05, 0.48, 0.22, 0.001, -0.002, 0.001, 0.05, 0.02, -0.03};
    const double *parameters[6] = {p1, q1, s1, p2, q2, s2};
    const bool withJacobians = state.range(0) != 0;
    T residuals[15], j0[45], j1[60], j2[135], j3[45], j4[60], j5[135];
    T *jacobians[6] = {j0, j1, j2, j3, j4, j5};
    for (auto _ : state) {
        ResidualBlock::ImuFactor::evaluate(record, noise, parameters, residuals,
                                           withJacobians ? jacobians : nullptr);
        benchmark::DoNotOptimize(residuals);
        benchmark::DoNotOptimize(j5);
    }
}
BENCHMARK_TEMPLATE(BM_ImuFactor, double)->ArgName("jacobians")->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_ImuFactor, float)->ArgName("jacobians")->Arg(0)->Arg(1);

} // namespace
