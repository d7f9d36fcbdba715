#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "examples/synthetic/track_truth.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/tracker.hpp"

namespace tracker_truth {

using tracker::Feature;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
constexpr int FRAMES = 30;
constexpr double RATE = 30.0;

// A stereo pair (camera 1 10 cm to the right of camera 0, which is the
// rig) in the textured room, turning at 0.6 rad/s and sliding sideways
// while it nods: 3 to 6 pixels of image motion a frame, from every depth of
// the room. Clean renders, so that any offset is the tracker's.
test::SyntheticSequence roomTurn() {
    test::SyntheticSequence sequence;
    for (int k = 0; k < 2; ++k) {
        test::SequenceCamera camera;
        camera.width = WIDTH;
        camera.height = HEIGHT;
        camera.parameters.focalLengthX = camera.parameters.focalLengthY = 0.6 * WIDTH;
        camera.parameters.principalPointX = 0.5 * (WIDTH - 1);
        camera.parameters.principalPointY = 0.5 * (HEIGHT - 1);
        camera.imuToCamera = test::translationMatrix(-0.1 * k, 0.0, 0.0);
        sequence.cameras.push_back(camera);
    }
    // Camera axes in the room (z up): looking along +x, image x along -y, image y down.
    Eigen::Matrix3d level;
    level << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    for (int i = 0; i < FRAMES; ++i) {
        const double t = i / RATE;
        const Eigen::Matrix3d rotation =
            Eigen::AngleAxisd(0.6 * t, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
            Eigen::AngleAxisd(0.1 * std::sin(4.0 * t), Eigen::Vector3d::UnitY()).toRotationMatrix() * level;
        const Eigen::Vector3d position(-1.0, -0.5 + 0.3 * t, 1.4);
        const Eigen::Quaterniond q(rotation);
        sequence.groundTruth.push_back({t, {position.x(), position.y(), position.z()}, {q.x(), q.y(), q.z(), q.w()}});
    }
    const test::TexturedScene scene = test::makeRoomScene(3);
    for (int k = 0; k < 2; ++k) {
        const test::SequenceCamera &c = sequence.cameras[static_cast<std::size_t>(k)];
        std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(c.parameters, WIDTH, HEIGHT);
        const test::RayTable rays = test::makeRayTable(WIDTH, HEIGHT, test::rayOf(camera));
        for (const tervalo::Pose &pose : sequence.groundTruth) {
            Eigen::Matrix4d cameraToImu = Eigen::Matrix4d::Identity();
            cameraToImu(0, 3) = 0.1 * k;
            const Eigen::Quaterniond q(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                                       pose.orientation.z);
            Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
            imuToWorld.topLeftCorner<3, 3>() = q.toRotationMatrix();
            imuToWorld.topRightCorner<3, 1>() =
                Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
            sequence.frames[k].push_back(test::renderScene(scene, rays, imuToWorld * cameraToImu));
        }
    }
    return sequence;
}

struct Audit {
    // Observed minus true pixel: the first camera at track ages >= 1, the second camera at any age.
    test::PixelErrorStats first;
    test::PixelErrorStats second;
    long jumps = 0;
    // Sums over frame-to-frame steps: the change of the error along the true image motion, and the motion.
    double lag = 0.0;
    double motion = 0.0;
};

// Each track's first pixel in the first camera fixes its scene point; every
// later pixel in either camera is compared with that point's true projection.
Audit auditTracks(const test::SyntheticSequence &sequence, const test::TrackTruth &truth) {
    odometry::Parameters parameters;
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    for (const test::SequenceCamera &c : sequence.cameras) {
        cameras.push_back(tracker::Camera::create(c.parameters, c.width, c.height));
        imuToCameras.push_back(c.imuToCamera);
    }
    test::FrameSetBuilder builder(parameters, cameras, imuToCameras);
    auto tracks = tracker::Tracker::create(parameters);
    const tracker::FlowPredictor still = [](const std::vector<Feature::Point> &points, const std::vector<int> &,
                                            const tracker::Frame *, const tracker::Frame *, int, int,
                                            std::vector<Feature::Point> &out) { out = points; };
    struct Track {
        int firstFrame = 0;
        Eigen::Vector3d point;
        Eigen::Vector2d lastError = Eigen::Vector2d::Zero();
    };
    std::map<int, Track> known;
    std::vector<tracker::OverlapRect> overlaps;
    Audit audit;
    for (int i = 0; i < FRAMES; ++i) {
        auto set = builder.make({sequence.frames[0][static_cast<std::size_t>(i)],
                                 sequence.frames[1][static_cast<std::size_t>(i)]},
                                i / RATE, i);
        if (i == 0) {
            std::vector<const tracker::Frame *> frames;
            set->getVioFrames(frames);
            overlaps = tracker::findOverlapRects(*set, frames);
        }
        std::vector<Feature> output;
        tracks->process({set, &overlaps, &still, nullptr}, output);
        for (const Feature &f : output) {
            if (!f.isAlive() || f.cameraIndex != 0) continue;
            const Eigen::Vector2d pixel(f.pixel.x, f.pixel.y);
            auto found = known.find(f.id);
            if (found == known.end()) {
                Track track;
                track.firstFrame = i;
                if (!truth.pointAt(i, 0, pixel, track.point)) continue;
                found = known.emplace(f.id, track).first;
            }
            Track &track = found->second;
            Eigen::Vector2d expected;
            Eigen::Vector2d before;
            if (i > track.firstFrame && truth.projection(i, 0, track.point, expected) &&
                truth.projection(i - 1, 0, track.point, before)) {
                const Eigen::Vector2d error = pixel - expected;
                if (error.norm() > 3.0) {
                    ++audit.jumps;
                } else {
                    audit.first.add(error);
                    const Eigen::Vector2d step = expected - before;
                    audit.lag += step.normalized().dot(error - track.lastError);
                    audit.motion += step.norm();
                }
                track.lastError = error;
            }
            if (Feature::isUsable(f.stereoStatus) && truth.projection(i, 1, track.point, expected)) {
                const Eigen::Vector2d error = Eigen::Vector2d(f.stereoPixel.x, f.stereoPixel.y) - expected;
                if (error.norm() > 3.0) {
                    ++audit.jumps;
                } else {
                    audit.second.add(error);
                }
            }
        }
    }
    return audit;
}

// The tracks against the rendered truth: no mean offset in either camera, no
// lag behind the image motion, sub-pixel spread and few jumps.
TEST(TrackerTruth, TracksFollowTheTrueProjectionsWithoutOffset) {
    const test::SyntheticSequence sequence = roomTurn();
    const test::TrackTruth truth(sequence, test::makeRoomScene(3));
    const Audit audit = auditTracks(sequence, truth);

    ASSERT_GT(audit.first.count, 2000);
    ASSERT_GT(audit.second.count, 1000);
    for (const test::PixelErrorStats *stats : {&audit.first, &audit.second}) {
        EXPECT_LT(stats->mean().cwiseAbs().maxCoeff(), 0.05) << stats->mean().transpose();
        EXPECT_LT(stats->rms(), 0.5);
    }
    EXPECT_LT(audit.jumps * 50, audit.first.count + audit.second.count) << audit.jumps;
    // Steps along the motion that sum to 1 % of it would be a lag of a third of a millisecond.
    ASSERT_GT(audit.motion, 5000.0);
    EXPECT_LT(std::abs(audit.lag / audit.motion), 0.01) << audit.lag / audit.motion;
    std::printf("first %ld: mean %.4f %.4f rms %.4f; second %ld: mean %.4f %.4f rms %.4f; jumps %ld; lag %.5f of %.0f px\n",
                audit.first.count, audit.first.mean().x(), audit.first.mean().y(), audit.first.rms(),
                audit.second.count, audit.second.mean().x(), audit.second.mean().y(), audit.second.rms(),
                audit.jumps, audit.lag / audit.motion, audit.motion);
}

} // namespace tracker_truth
