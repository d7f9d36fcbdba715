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

// What the test keeps of a mapper output.
struct MeshDelivery {
    bool finalMap = false;
    std::size_t keyFrames = 0;
    std::size_t faces = 0;
    std::vector<Eigen::Vector3d> vertices;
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
        const tervalo::Vector3f *p = output.mesh->getPositionData();
        for (std::size_t i = 0; i < output.mesh->vertexCount(); ++i) {
            d.vertices.emplace_back(p[i].x, p[i].y, p[i].z);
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

// The median distance of the vertices, mapped into the scene, to the room.
double medianDistanceToRoom(const test::TexturedScene &room, const std::vector<Eigen::Vector3d> &vertices,
                            const Eigen::Isometry3d &sceneFromMap) {
    if (vertices.empty()) return INFINITY;
    std::vector<double> distances;
    for (const Eigen::Vector3d &v : vertices) distances.push_back(distanceToRoom(room, sceneFromMap * v));
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    return distances[distances.size() / 2];
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Eigen::Vector3d> objVertices(const std::string &obj, std::size_t &faces) {
    std::vector<Eigen::Vector3d> vertices;
    faces = 0;
    std::istringstream lines(obj);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("v ", 0) == 0) {
            Eigen::Vector3d v;
            std::istringstream(line.substr(2)) >> v.x() >> v.y() >> v.z();
            vertices.push_back(v);
        } else if (line.rfind("f ", 0) == 0) {
            ++faces;
        }
    }
    return vertices;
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
            for (; imu < sequence.gyroscope.size() && sequence.gyroscope[imu].time <= t; ++imu) {
                vio->addGyro(sequence.gyroscope[imu].time, sequence.gyroscope[imu].value);
                vio->addAcc(sequence.accelerometer[imu].time, sequence.accelerometer[imu].value);
            }
            vio->addFrameRGBDEqualSize(t, setup.width, setup.height, sequence.frames[0][i].data,
                                       sequence.depthFrames[i].data, setup.colorFormat,
                                       tervalo::ColorFormat::GRAY16, test::GENERATOR_DEPTH_SCALE,
                                       static_cast<int>(i));
            bool meshSeen = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const MeshDelivery &d : deliveries) meshSeen = meshSeen || d.faces > 0;
            }
            if (!meshSeen) {
                const std::chrono::duration<double> due(t - sequence.frameTimes.front());
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
            }
        }
    }

    ASSERT_FALSE(deliveries.empty());
    const MeshDelivery &last = deliveries.back();
    EXPECT_TRUE(last.finalMap);
    EXPECT_GT(last.keyFrames, 3u);
    // Meshes arrive during the session, not only with the final map, and
    // lie on the room (most vertices; the surface frays where the views end).
    std::size_t duringSession = 0;
    for (const MeshDelivery &d : deliveries) {
        if (d.faces == 0) continue;
        if (!d.finalMap) ++duringSession;
        const double median = medianDistanceToRoom(room, d.vertices, d.sceneFromMap);
        std::printf("delivery with %zu key frames: %zu faces, median vertex distance to the room %.3f m\n",
                    d.keyFrames, d.faces, median);
        EXPECT_LT(median, 0.3);
    }
    EXPECT_GT(duringSession, 0u);

    // The saved mesh is the final map's: built at shutdown from all its key frames.
    std::size_t faces = 0;
    const std::vector<Eigen::Vector3d> saved = objVertices(fileText(meshPath), faces);
    EXPECT_GT(faces, 0u);
    const double median = medianDistanceToRoom(room, saved, last.sceneFromMap);
    std::printf("saved mesh: %zu vertices, %zu faces, median vertex distance to the room %.3f m\n",
                saved.size(), faces, median);
    EXPECT_LT(median, 0.1);
    const std::string obj = fileText(meshPath);
    EXPECT_NE(obj.find("mtllib room.mtl\n"), std::string::npos);
    EXPECT_NE(fileText((directory.path() / "out" / "room.mtl").string()).find("map_Kd room.png\n"),
              std::string::npos);
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    EXPECT_EQ(lodepng::decode(pixels, width, height, (directory.path() / "out" / "room.png").string()), 0u);
    EXPECT_GT(width * height, 0u);
}

} // namespace
