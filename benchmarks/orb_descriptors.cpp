// ORB keypoints with descriptors on a 640x480 textured image, 500 keypoints:
// the own ORB detector (FAST per pyramid level, intensity-centroid angle,
// rotated binary tests) beside OpenCV's cv::ORB with the settings of the
// OpenCV ORB back end. Counters report the keypoints each one delivers.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "config/parameters.hpp"
#include "tests/support/render.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptors.hpp"

namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int KEYPOINTS = 500;

const cv::Mat &image() {
    static const cv::Mat textured = test::texturedImage(WIDTH, HEIGHT, 42, 2.0);
    return textured;
}

void BM_OwnOrbDetectAndCompute(benchmark::State &state) {
    odometry::Parameters parameters;
    auto descriptors = slam::Descriptors::create(parameters);
    auto detector = descriptors->createDetector(WIDTH, HEIGHT, KEYPOINTS, 0.0f, parameters);
    slam::CameraDescriptors store;
    for (auto _ : state) {
        detector->detectAndCompute(image(), store, nullptr);
        benchmark::DoNotOptimize(store.size());
    }
    state.counters["keypoints"] = static_cast<double>(store.size());
}
BENCHMARK(BM_OwnOrbDetectAndCompute)->Unit(benchmark::kMillisecond);

void BM_OpenCvOrbDetectAndCompute(benchmark::State &state) {
    const odometry::ParametersSlam settings;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(KEYPOINTS, settings.orbScaleFactor,
                                           static_cast<int>(settings.orbPyramidLevels), 31, 0, 2,
                                           cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keyPoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        orb->detectAndCompute(image(), cv::noArray(), keyPoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["keypoints"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_OpenCvOrbDetectAndCompute)->Unit(benchmark::kMillisecond);

} // namespace
