// An RGB-D room sequence through the public interface with SLAM and dense
// reconstruction on: the mapper callback receives textured meshes that lie
// on the room's surfaces, and the session writes the mesh as OBJ, MTL and
// PNG when it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <lodepng.h>

#include "tervalo/vio.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/render.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

using tervalo::mapping::MapperOutput;

// Face centres nearer than this to a surface of the room count as on it
// (the finest cells are 0.1 m; the map drifts a few centimetres).
constexpr double TOLERANCE = 0.05;

// What the test keeps of a mapper output.
struct MeshDelivery {
    bool finalMap = false;
    std::size_t keyFrames = 0;
    std::size_t faces = 0;
    // Face centres: the vertex list may keep vertices of faces left out.
    std::vector<Eigen::Vector3d> centres;
    // The scene-from-map transform, from the oldest key frame's pose and
    // the true pose at its time (the room's IMU is its camera).
    Eigen::Isometry3d sceneFromMap = Eigen::Isometry3d::Identity();
};

Eigen::Isometry3d isometry(const tervalo::Pose &pose) {
    const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                               pose.orientation.z);
    Eigen::Isometry3d m = Eigen::Isometry3d::Identity();
    m.linear() = q.normalized().toRotationMatrix();
    m.translation() = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return m;
}

const tervalo::Pose &truthAt(const test::SyntheticSequence &sequence, double time) {
    const auto nearest = std::min_element(
        sequence.groundTruth.begin(), sequence.groundTruth.end(),
        [time](const tervalo::Pose &a, const tervalo::Pose &b) {
            return std::abs(a.time - time) < std::abs(b.time - time);
        });
    return *nearest;
}

// Distance from a point to the nearest surface of the room.
double distanceToRoom(const test::TexturedScene &room, const Eigen::Vector3d &p) {
    double best = INFINITY;
    for (const test::TexturedPlane &plane : room.planes) {
        const Eigen::Vector3d d = p - plane.origin;
        double u = 0.0, v = 0.0;
        if (plane.halfExtentU > 0.0) u = std::max(0.0, std::abs(d.dot(plane.axisU)) - plane.halfExtentU);
        if (plane.halfExtentV > 0.0) v = std::max(0.0, std::abs(d.dot(plane.axisV)) - plane.halfExtentV);
        const double n = d.dot(plane.normal());
        best = std::min(best, std::sqrt(n * n + u * u + v * v));
    }
    return best;
}

MeshDelivery keep(const MapperOutput &output, const test::SyntheticSequence &sequence) {
    MeshDelivery d;
    d.finalMap = output.finalMap;
    if (output.map) d.keyFrames = output.map->keyFrames.size();
    if (output.mesh && !output.mesh->empty()) {
        d.faces = output.mesh->faceCount();
        for (std::size_t f = 0; f < d.faces; ++f) {
            const tervalo::mapping::Mesh::Triangle t = output.mesh->getTriangle(f);
            Eigen::Vector3d c = Eigen::Vector3d::Zero();
            for (const tervalo::Vector3f &p : t.positions) c += Eigen::Vector3d(p.x, p.y, p.z) / 3.0;
            d.centres.push_back(c);
        }
    }
    if (d.keyFrames > 0) {
        const auto &oldest = *output.map->keyFrames.begin()->second;
        const std::shared_ptr<tervalo::mapping::Frame> &frame =
            oldest.frameSet->rgbFrame ? oldest.frameSet->rgbFrame : oldest.frameSet->primaryFrame;
        const tervalo::Pose &mapPose = frame->cameraPose.pose;
        d.sceneFromMap = isometry(truthAt(sequence, mapPose.time)) * isometry(mapPose).inverse();
    }
    return d;
}

// The share of the points, mapped into the scene, within `tolerance` of the room.
double shareOnRoom(const test::TexturedScene &room, const std::vector<Eigen::Vector3d> &points,
                   const Eigen::Isometry3d &sceneFromMap, double tolerance) {
    if (points.empty()) return 0.0;
    std::size_t near = 0;
    for (const Eigen::Vector3d &p : points) {
        if (distanceToRoom(room, sceneFromMap * p) < tolerance) ++near;
    }
    return double(near) / double(points.size());
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The face centres of an OBJ text ("f" corners as v, v/t, v//n or v/t/n).
std::vector<Eigen::Vector3d> objFaceCentres(const std::string &obj) {
    std::vector<Eigen::Vector3d> vertices, centres;
    std::istringstream lines(obj);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line.substr(std::min<std::size_t>(2, line.size())));
        if (line.rfind("v ", 0) == 0) {
            Eigen::Vector3d v;
            fields >> v.x() >> v.y() >> v.z();
            vertices.push_back(v);
        } else if (line.rfind("f ", 0) == 0) {
            Eigen::Vector3d c = Eigen::Vector3d::Zero();
            std::string corner;
            for (int k = 0; k < 3 && fields >> corner; ++k) {
                c += vertices.at(std::stoul(corner.substr(0, corner.find('/'))) - 1) / 3.0;
            }
            centres.push_back(c);
        }
    }
    return centres;
}

// The IMU samples up to time t, from the `next` one on.
void feedImuUntil(tervalo::Vio &vio, const test::SyntheticSequence &sequence, double t, std::size_t &next) {
    for (; next < sequence.gyroscope.size() && sequence.gyroscope[next].time <= t; ++next) {
        vio.addGyro(sequence.gyroscope[next].time, sequence.gyroscope[next].value);
        vio.addAcc(sequence.accelerometer[next].time, sequence.accelerometer[next].value);
    }
}

TEST(SlamEndToEndMesh, RgbdSessionDeliversTexturedMeshesAndSavesTheLastOne) {
    test::TemporaryDirectory directory;
    // The session reads ../data/cmd.json: run where there is none.
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
    const std::string meshPath = (directory.path() / "out" / "room.obj").string();

    test::RecordingSpec setup = test::roomSequenceSpec(false);
    setup.depth = true;
    setup.colorFormat = tervalo::ColorFormat::RGB;
    setup.frameCount = 90;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    const test::TexturedScene room = test::makeRoomScene(setup.seed);

    std::mutex mutex;
    std::vector<MeshDelivery> deliveries;
    {
        std::unique_ptr<tervalo::Vio> vio =
            tervalo::Vio::builder()
                .setCalibrationJSON(sequence.calibrationJson)
                .setConfigurationYAML(sequence.configurationYaml +
                                      "vioThread: false\n"
                                      "useSlam: true\n"
                                      "reconstructionEnabled: true\n"
                                      "reconstructionTexture: true\n"
                                      // As the dense-reconstruction set, denser on small images.
                                      "pointCloudNormalsEnabled: true\n"
                                      "pointCloudStride: 2\n"
                                      "reconstructionMeshPath: \"" + meshPath + "\"\n")
                .setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
                    MeshDelivery d = keep(*output, sequence);
                    std::lock_guard<std::mutex> lock(mutex);
                    deliveries.push_back(std::move(d));
                })
                .build();
        // As a live camera: frames at their own rate, so that the
        // reconstruction worker builds while SLAM goes on. Once a mesh has
        // been delivered, the rest goes at full speed.
        const auto start = std::chrono::steady_clock::now();
        std::size_t imu = 0;
        for (std::size_t i = 0; i < sequence.frameTimes.size(); ++i) {
            const double t = sequence.frameTimes[i];
            feedImuUntil(*vio, sequence, t, imu);
            vio->addFrameRGBDEqualSize(t, setup.width, setup.height, sequence.frames[0][i].data,
                                       sequence.depthFrames[i].data, setup.colorFormat,
                                       tervalo::ColorFormat::GRAY16, test::GENERATOR_DEPTH_SCALE,
                                       static_cast<int>(i));
            const auto meshSeen = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                for (const MeshDelivery &d : deliveries) {
                    if (d.faces > 0) return true;
                }
                return false;
            };
            if (!meshSeen()) {
                const std::chrono::duration<double> due(t - sequence.frameTimes.front());
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
            }
            // On a busy machine the worker may need longer than the camera
            // gives it: in the second half, wait up to a second per frame for
            // the first mesh, so it can still ride on a later mapper output.
            const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (2 * i >= sequence.frameTimes.size() && !meshSeen() &&
                   std::chrono::steady_clock::now() < patience) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    ASSERT_FALSE(deliveries.empty());
    const MeshDelivery &last = deliveries.back();
    EXPECT_TRUE(last.finalMap);
    EXPECT_GT(last.keyFrames, 3u);
    // Meshes arrive during the session, not only with the final map, and
    // lie on the room (the surface frays a little where the views end).
    std::size_t duringSession = 0;
    for (const MeshDelivery &d : deliveries) {
        if (d.faces == 0) continue;
        if (!d.finalMap) ++duringSession;
        const double share = shareOnRoom(room, d.centres, d.sceneFromMap, TOLERANCE);
        std::printf("delivery with %zu key frames: %zu faces, %.1f %% within %.2f m of the room\n",
                    d.keyFrames, d.faces, 100.0 * share, TOLERANCE);
        // The first meshes, from one or two key frames, are the coarsest.
        EXPECT_GT(share, 0.6);
    }
    EXPECT_GT(duringSession, 0u);

    // The saved mesh is the final map's: built at shutdown from all its key frames.
    const std::vector<Eigen::Vector3d> saved = objFaceCentres(fileText(meshPath));
    EXPECT_FALSE(saved.empty());
    const double share = shareOnRoom(room, saved, last.sceneFromMap, TOLERANCE);
    std::printf("saved mesh: %zu faces, %.1f %% within %.2f m of the room\n", saved.size(), 100.0 * share,
                TOLERANCE);
    EXPECT_GT(share, 0.9);
    const std::string obj = fileText(meshPath);
    EXPECT_NE(obj.find("mtllib room.mtl\n"), std::string::npos);
    EXPECT_NE(fileText((directory.path() / "out" / "room.mtl").string()).find("map_Kd room.png\n"),
              std::string::npos);
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    EXPECT_EQ(lodepng::decode(pixels, width, height, (directory.path() / "out" / "room.png").string()), 0u);
    EXPECT_GT(width * height, 0u);
}

// A stereo room walk with the dense-reconstruction set: the key frames get
// clouds from the disparity of their camera pair, and the saved mesh lies
// on the room's walls.
TEST(SlamEndToEndMesh, StereoSessionKeyFramesCarryCloudsAndTheMeshLiesOnTheWalls) {
    test::TemporaryDirectory directory;
    test::WorkingDirectory workingDirectory{directory.path() / "run"};
    const std::string meshPath = (directory.path() / "out" / "room.obj").string();

    test::RecordingSpec setup = test::roomSequenceSpec(true);
    setup.frameCount = 90;
    const test::SyntheticSequence sequence = test::makeSyntheticSequence(setup);
    const test::TexturedScene room = test::makeRoomScene(setup.seed);

    std::mutex mutex;
    std::shared_ptr<const MapperOutput> finalOutput;
    {
        std::unique_ptr<tervalo::Vio> vio =
            tervalo::Vio::builder()
                .setCalibrationJSON(sequence.calibrationJson)
                .setConfigurationYAML(sequence.configurationYaml +
                                      "vioThread: false\n"
                                      "useSlam: true\n"
                                      "parameterSets: [\"dense-reconstruction\"]\n"
                                      // Denser on small images, as in the RGB-D case.
                                      "pointCloudStride: 2\n"
                                      "reconstructionMeshPath: \"" + meshPath + "\"\n")
                .setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (output->finalMap) finalOutput = output;
                })
                .build();
        std::size_t imu = 0;
        for (std::size_t i = 0; i < sequence.frameTimes.size(); ++i) {
            const double t = sequence.frameTimes[i];
            feedImuUntil(*vio, sequence, t, imu);
            vio->addStereoFrame(t, setup.width, setup.height, sequence.frames[0][i].data,
                                sequence.frames[1][i].data, setup.colorFormat, static_cast<int>(i));
        }
    }

    ASSERT_TRUE(finalOutput);
    ASSERT_TRUE(finalOutput->map);
    std::size_t keyFrames = 0, withCloud = 0;
    for (const auto &[id, keyFrame] : finalOutput->map->keyFrames) {
        ++keyFrames;
        withCloud += keyFrame->pointCloud && !keyFrame->pointCloud->empty();
    }
    std::printf("%zu of %zu key frames with a point cloud\n", withCloud, keyFrames);
    EXPECT_GT(keyFrames, 3u);
    EXPECT_EQ(withCloud, keyFrames);

    // Stereo depth of a 10 cm baseline on 256-pixel images is good to about
    // 0.1-0.2 m at the room's 3-4 m (RGB-D depth is exact here), and the
    // key-frame poses are the map's, a few centimetres off.
    constexpr double STEREO_TOLERANCE = 0.2;
    const MeshDelivery last = keep(*finalOutput, sequence);
    const std::vector<Eigen::Vector3d> saved = objFaceCentres(fileText(meshPath));
    const double share = shareOnRoom(room, saved, last.sceneFromMap, STEREO_TOLERANCE);
    std::printf("saved mesh: %zu faces, %.1f %% within %.2f m of the room\n", saved.size(), 100.0 * share,
                STEREO_TOLERANCE);
    EXPECT_GT(saved.size(), 1000u);
    EXPECT_GT(share, 0.7);
}

} // namespace
