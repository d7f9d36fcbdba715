// Per-point cost of pixelToRay and rayToPixel (with the Jacobian) for every
// camera model, over a grid of pixels that every model maps.

#include <benchmark/benchmark.h>

#include <vector>

#include <Eigen/Geometry>

#include "tracker/camera/camera.hpp"

namespace {

// Times both mapping directions of seven camera configurations on one shared set of 256 pixels. An
// index from 0 to 6 picks the camera in makeCamera() and its label in NAMES, so the two must keep
// the same order. The rays for the projection runs come from the same camera's own unprojection,
// done before timing starts.
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;

tracker::Camera::Parameters parameters(int model, std::vector<double> coefficients) {
    tracker::Camera::Parameters p;
    p.focalLengthX = 250.0;
    p.focalLengthY = 255.0;
    p.principalPointX = 321.5;
    p.principalPointY = 238.25;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    return p;
}

// Indices 1 and 3 reuse the model numbers of 0 and 2, so only the coefficient list tells those
// pairs apart.
std::unique_ptr<tracker::Camera> makeCamera(int index) {
    // Static, so the address passed in case 5 stays valid however long the camera lives.
    static const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.08, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()).toRotationMatrix();
    switch (index) {
    case 0: return tracker::Camera::create(parameters(0, {}), WIDTH, HEIGHT);
    case 1: return tracker::Camera::create(parameters(0, {-0.2, 0.05, -0.004}), WIDTH, HEIGHT);
    case 2:
        return tracker::Camera::create(parameters(1, {0.05, -0.01, 0.002, -0.0005}), WIDTH, HEIGHT);
    case 3:
        return tracker::Camera::create(
            parameters(1, {0.05, -0.01, 0.002, -0.0005, 0.01, 0.004, -0.001, 0.008, -0.002, 0.0005,
                           0.5, -0.3, 0.2, 0.1, 0.4, 0.2, -0.1, 0.3}),
            WIDTH, HEIGHT);
    case 4:
        return tracker::Camera::create(
            parameters(2, {-0.1, 0.02, 0.001, -0.0005, 0.001, 0.05, 0.01, 0.002, 0.001, -0.0005,
                           0.0008, 0.0002, 0.01, -0.02}),
            WIDTH, HEIGHT);
    case 5: return tracker::Camera::create(parameters(3, {}), WIDTH, HEIGHT, &rotation);
    // Takes every index without a case, but NAMES ends at 6, so a larger index would read past it.
    default: {
        tracker::Camera::Parameters p = parameters(4, {-0.05, 0.01, 0.5, 0.9, 0.0005, -0.0003});
        p.fieldOfView = 220.0f;
        return tracker::Camera::create(p, WIDTH, HEIGHT);
    }
    }
}

const char *const NAMES[] = {"Pinhole",       "PinholeRadial", "Fisheye", "FullKannalaBrandt",
                             "BrownConrady14", "Cylindrical",   "Omnidir"};

// Pixels within 150 px of the principal point (the full Kannala-Brandt model
// unprojects only normalised radii below 1).
std::vector<Eigen::Vector2d> pixels() {
    // Offsets run from -150 to +150 px in steps of 20 on both axes. At a grid corner the
    // normalised radius is sqrt((150 / 250)^2 + (150 / 255)^2), about 0.84, still below 1. The
    // principal point itself is not sampled.
    std::vector<Eigen::Vector2d> result;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            result.emplace_back(171.5 + 20.0 * j, 88.25 + 20.0 * i);
        }
    }
    return result;
}

void BM_PixelToRay(benchmark::State &state) {
    const auto camera = makeCamera(static_cast<int>(state.range(0)));
    state.SetLabel(NAMES[state.range(0)]);
    const std::vector<Eigen::Vector2d> input = pixels();
    Eigen::Vector3d ray;
    for (auto _ : state) {
        for (const Eigen::Vector2d &pixel : input) {
            benchmark::DoNotOptimize(camera->pixelToRay(pixel, ray));
            benchmark::DoNotOptimize(ray);
        }
    }
    // One iteration maps the whole grid, so the item rate, not the iteration time, gives the cost
    // per point.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_RayToPixel(benchmark::State &state) {
    const auto camera = makeCamera(static_cast<int>(state.range(0)));
    state.SetLabel(NAMES[state.range(0)]);
    std::vector<Eigen::Vector3d> rays;
    for (const Eigen::Vector2d &pixel : pixels()) {
        Eigen::Vector3d ray;
        // Pixels that fail to unproject are dropped; the item count uses rays.size(), so the rate
        // stays per projected ray.
        if (camera->pixelToRay(pixel, ray)) rays.push_back(ray);
    }
    Eigen::Vector2d pixel;
    tracker::Camera::Jacobian jacobian;
    // The second argument decides whether a Jacobian is requested; 0 passes a null pointer.
    tracker::Camera::Jacobian *wanted = state.range(1) ? &jacobian : nullptr;
    for (auto _ : state) {
        for (const Eigen::Vector3d &ray : rays) {
            benchmark::DoNotOptimize(camera->rayToPixel(ray, pixel, wanted));
            benchmark::DoNotOptimize(pixel);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rays.size()));
}

BENCHMARK(BM_PixelToRay)->DenseRange(0, 6);
// Seven cameras, each without and with the Jacobian, give 14 runs.
BENCHMARK(BM_RayToPixel)->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {0, 1}});

} // namespace
