// Mesh build time of the dense reconstruction per key frame, rebuilt in one
// synchronous call as the reconstruction worker does for every map update,
// untextured and textured (default settings otherwise). Two sets of 640 x 480
// RGB-D key frames:
// - Room: a textured 8 x 8 x 3 m room seen from a camera turning on a 1.2 m
//   circle, clean depth, every 4th pixel of the depth image as a point.
// - Handheld: the hand-held RGB-D walk through the hall (motion blur, image
//   noise, exposure changes, depth noise growing with the square of the
//   depth), three key frames a second at their true poses, every 5th pixel as
//   a point (the depth frame's default point-cloud stride).
// The counter perKeyFrame is the build time divided by the number of key frames.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "tests/support/reconstruction_scene.hpp"
#include "tests/support/recording_generator.hpp"

namespace {

constexpr double DEPTH_SCALE = 0.001;
constexpr int ROOM_STRIDE = 4;
constexpr int HANDHELD_STRIDE = 5;

// The key frame of a grey image and its aligned depth (DEPTH_SCALE units).
test::RenderedView viewWithCloud(const test::PinholeView &view, const test::RayTable &rays,
                                 const cv::Mat &grey, const cv::Mat &depth, int stride) {
    test::RenderedView rendered;
    rendered.view = view;
    cv::cvtColor(grey, rendered.rgb, cv::COLOR_GRAY2RGB);
    rendered.cloud = std::make_shared<test::SyntheticPointCloud>();
    for (int y = 0; y < view.height; y += stride) {
        for (int x = 0; x < view.width; x += stride) {
            const std::uint16_t d = depth.at<std::uint16_t>(y, x);
            if (d == 0) continue;
            const Eigen::Vector3d &ray = rays.rays[static_cast<std::size_t>(y) * view.width + x];
            const Eigen::Vector3d p = ray * (d * DEPTH_SCALE / ray.z());
            rendered.cloud->positions.push_back({float(p.x()), float(p.y()), float(p.z())});
            const std::uint8_t g = grey.at<std::uint8_t>(y, x);
            rendered.cloud->rgb.insert(rendered.cloud->rgb.end(), {g, g, g});
        }
    }
    return rendered;
}

test::RenderedView renderRoomView(const test::TexturedScene &room, const test::PinholeView &view) {
    const test::RayTable rays = test::makeRayTable(view.width, view.height, test::pinholeRay(view));
    const Eigen::Matrix4d cameraToWorld = view.worldToCamera.inverse();
    const cv::Mat grey = test::renderScene(room, rays, cameraToWorld);
    const cv::Mat depth = test::renderSceneDepth(room, rays, cameraToWorld, DEPTH_SCALE);
    return viewWithCloud(view, rays, grey, depth, ROOM_STRIDE);
}

const std::vector<tervalo::mapping::KeyFrame> &roomKeyFrames() {
    static const std::vector<tervalo::mapping::KeyFrame> keyFrames = [] {
        const test::TexturedScene room = test::makeRoomScene(5);
        std::vector<tervalo::mapping::KeyFrame> list;
        for (int k = 0; k < 20; ++k) {
            const double angle = 0.3 * k;
            const Eigen::Vector3d position(1.2 * std::cos(angle), 1.2 * std::sin(angle), 1.4);
            const Eigen::Vector3d forward(std::cos(angle + 1.2), std::sin(angle + 1.2), -0.15);
            const test::PinholeView view = test::lookAt(position, position + forward,
                                                        Eigen::Vector3d::UnitZ(), 640, 480, 500.0);
            list.push_back(test::makeKeyFrame(k + 1, renderRoomView(room, view)));
        }
        return list;
    }();
    return keyFrames;
}

const std::vector<tervalo::mapping::KeyFrame> &handheldKeyFrames() {
    static const std::vector<tervalo::mapping::KeyFrame> keyFrames = [] {
        test::RecordingSpec setup = test::handheldSpec(test::Handheld::RGBD, 10.0);
        // Only the key frames are rendered.
        setup.frameRate = 3.0;
        setup.frameCount = 30;
        const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
        const test::SequenceCamera &camera = sequence.cameras.at(0);
        test::PinholeView view;
        view.width = camera.width;
        view.height = camera.height;
        view.fx = camera.parameters.focalLengthX;
        view.fy = camera.parameters.focalLengthY;
        view.cx = camera.parameters.principalPointX;
        view.cy = camera.parameters.principalPointY;
        const test::RayTable rays = test::makeRayTable(view.width, view.height, test::pinholeRay(view));
        std::vector<tervalo::mapping::KeyFrame> list;
        for (std::size_t i = 0; i < sequence.frameTimes.size(); ++i) {
            // The truth is the IMU's pose.
            const tervalo::Pose &truth = sequence.groundTruth[i];
            Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
            imuToWorld.topLeftCorner<3, 3>() =
                Eigen::Quaterniond(truth.orientation.w, truth.orientation.x, truth.orientation.y,
                                   truth.orientation.z).toRotationMatrix();
            imuToWorld.topRightCorner<3, 1>() =
                Eigen::Vector3d(truth.position.x, truth.position.y, truth.position.z);
            view.worldToCamera = camera.imuToCamera * imuToWorld.inverse();
            list.push_back(test::makeKeyFrame(
                static_cast<std::int64_t>(i + 1),
                viewWithCloud(view, rays, sequence.frames[0][i], sequence.depthFrames[i], HANDHELD_STRIDE)));
        }
        return list;
    }();
    return keyFrames;
}

void runBuild(benchmark::State &state, const std::vector<tervalo::mapping::KeyFrame> &all) {
    const auto count = static_cast<std::size_t>(state.range(0));
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexture = state.range(1) != 0;
    const std::vector<tervalo::mapping::KeyFrame> keyFrames(all.begin(), all.begin() + count);
    auto builder = reconstruction::SyncReconstruction::create(parameters);
    reconstruction::Mesh mesh;
    for (auto _ : state) {
        builder->process(keyFrames, mesh);
        benchmark::DoNotOptimize(mesh.vertices.data());
    }
    std::size_t points = 0;
    for (const auto &keyFrame : keyFrames) points += keyFrame.pointCloud->size();
    state.counters["points"] = static_cast<double>(points);
    state.counters["vertices"] = static_cast<double>(mesh.vertices.size());
    state.counters["faces"] = static_cast<double>(mesh.faceVertices.size());
    state.counters["perKeyFrame"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReconstructionBuild(benchmark::State &state) {
    runBuild(state, roomKeyFrames());
}
BENCHMARK(BM_ReconstructionBuild)
    ->ArgsProduct({{5, 10, 20}, {0, 1}})
    ->ArgNames({"keyFrames", "texture"})
    ->Unit(benchmark::kMillisecond);

void BM_ReconstructionBuildHandheld(benchmark::State &state) {
    runBuild(state, handheldKeyFrames());
}
BENCHMARK(BM_ReconstructionBuildHandheld)
    ->ArgsProduct({{10, 20, 30}, {0, 1}})
    ->ArgNames({"keyFrames", "texture"})
    ->Unit(benchmark::kMillisecond);

} // namespace
