/*
 * Turns the filter's state and the tracked features into what SLAM takes for one key frame.
 * createSlamInput runs first, while the filter still stands at that frame: it copies the tracks,
 * measures their distances and stores the camera's motion, which candidateScore then reads to rank
 * the candidate. completeSlamInput later adds the pose trail to the same input, using the frame
 * number stored in the first stage to leave out newer poses. No state is kept here between the
 * calls, so the input itself carries everything from one stage to the next.
 */
#include "odometry/slam_input_builder.hpp"

#include <stdexcept>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/coordinate_transformer.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/sensors/external_pose_state.hpp"
#include "odometry/sensors/vio_adapter.hpp"
#include "odometry/visual_update/ekf_state_index.hpp"
#include "odometry/visual_update/output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

// Maps world vectors into IMU coordinates.
Eigen::Matrix3d worldToImu(const Eigen::Vector4d &q) {
    // Normalising first keeps the matrix a pure rotation, which cameraMotion relies on when it
    // uses the transpose as the inverse.
    return util::quaternionFromWxyz(q).normalized().toRotationMatrix();
}

const tracker::Frame &frameAt(const std::vector<const tracker::Frame *> &frames, std::size_t i) {
    const tracker::Frame *frame = frames.at(i);
    TERVALO_CHECK(frame);
    return *frame;
}

} // namespace

slam::TrackObservation toTrackObservation(const tracker::Feature &f) {
    slam::TrackObservation t;
    t.id = f.id;
    t.cameraIndex = {{f.cameraIndex, f.stereoCameraIndex}};
    t.status = {{f.status, f.stereoStatus}};
    t.pixel = {{Eigen::Vector2f(f.pixel.x, f.pixel.y), Eigen::Vector2f(f.stereoPixel.x, f.stereoPixel.y)}};
    t.keyPointIndex = {{f.featureIndex, f.stereoFeatureIndex}};
    return t;
}

std::shared_ptr<slam::Slam::Input> createSlamInput(util::Allocator<slam::Slam::Input> &pool,
                                                   const std::shared_ptr<tracker::FrameSet> &frameSet,
                                                   const std::vector<tracker::Feature> &features,
                                                   const slam::DescriptorObservationStore &descriptors,
                                                   const Eigen::Vector3d &gyroscope, int frameNumber,
                                                   const SlamCandidateSources &sources) {
    std::shared_ptr<slam::Slam::Input> input = pool.acquire();
    // The input comes from a pool, so its lists and flags are reset here rather than assumed
    // empty. The trail stays empty until completeSlamInput.
    input->poseTrail.clear();
    input->pointCloud.clear();
    input->frameSet = frameSet;
    input->frameNumber = frameNumber;
    input->externalPoseActive = sources.externalPoseState && sources.externalPoseState->isAligned();
    input->hasAbsolutePose = false;
    input->trackDescriptors = descriptors;
    if (frameSet->frames.empty()) throw std::out_of_range("invalid vector subscript");
    cameraMotion(*frameSet->frames.at(0), gyroscope, *sources.ekf, input->angularVelocity, input->velocity);

    const std::vector<const tracker::Frame *> &frames = *sources.trackingFrames;
    input->tracks.clear();
    for (const tracker::Feature &f : features) {
        slam::TrackObservation t = toTrackObservation(f);
        Eigen::Vector3d point;
        // The range and null tests must come before the point lookup, because that frame's
        // extrinsics are read next. A track that fails here is still pushed, only without a
        // distance, and candidateScore skips it.
        if (f.cameraIndex >= 0 && std::size_t(f.cameraIndex) < frames.size() && frames[f.cameraIndex] &&
            sources.vio->trackPointWithDefaults(f.id, *sources.parameters, false, point)) {
            const Eigen::Matrix4d cameraToWorld =
                sources.vio->currentCameraToWorld(frames[f.cameraIndex]->getExtrinsics());
            // Straight-line distance from the camera centre, not the z coordinate: a point at (3,
            // 0, 4) in camera axes gives 5.
            t.depth = float((point - cameraToWorld.block<3, 1>(0, 3)).norm());
        }
        input->tracks.push_back(t);
    }
    return input;
}

void cameraMotion(const tracker::Frame &frame, const Eigen::Vector3d &gyroscope, const EKF &ekf,
                  Eigen::Vector3d &angularVelocity, Eigen::Vector3d &velocity) {
    const Eigen::Vector3d p = ekf.getPosition();
    const Eigen::Vector3d v = ekf.getVelocity();
    const Eigen::Vector4d q = ekf.getOrientation();
    const Eigen::Matrix3d r = worldToImu(q);
    const Eigen::Matrix4d m = frame.getExtrinsics();
    // The bias is in IMU axes like the reading, so it is subtracted before the turn into world
    // axes.
    const Eigen::Vector3d omegaWorld = r.transpose() * (gyroscope - ekf.getBga());
    // The extrinsics map IMU to camera coordinates as R x + t, so the camera centre is the x that
    // gives zero: -R^T t.
    const Eigen::Vector3d centreImu = -m.block<3, 3>(0, 0).transpose() * m.block<3, 1>(0, 3);
    // A camera mounted away from the IMU moves even when the device only turns: at 2 rad/s about
    // an axis perpendicular to a 0.1 m offset it gains 0.2 m/s.
    const Eigen::Vector3d velocityWorld = v + omegaWorld.cross(r.transpose() * centreImu);
    const Eigen::Matrix3d cameraToWorld = composePoseMatrix(p, q, m).block<3, 3>(0, 0);
    angularVelocity = cameraToWorld.transpose() * omegaWorld;
    velocity = cameraToWorld.transpose() * velocityWorld;
}

float candidateScore(const slam::Slam::Input &input) {
    TERVALO_CHECK(input.frameSet);
    const tracker::Frame &frame = *input.frameSet->frames.at(0);
    TERVALO_CHECK(frame.camera);
    float sum = 0.0f;
    int count = 0;
    for (const slam::TrackObservation &t : input.tracks) {
        // This also drops the -1 of tracks without a known point, so they touch neither the sum
        // nor the count.
        if (t.depth < 2e-6f) continue;
        Eigen::Vector3d ray;
        if (!frame.camera->pixelToRay(t.pixel[0].cast<double>(), ray)) continue;
        const Eigen::Vector3d point = ray * double(t.depth);
        const Eigen::Vector3d rotational = input.angularVelocity.cross(point);
        // A static point moves by -v - omega x P in camera axes. Only x and y are used, so image
        // motion caused by moving along the optical axis is left out. With v = (0.4, 0, 0), no
        // rotation and z = 2, a track adds 0.2, and alone it scores -10.
        const Eigen::Vector2d a(-input.velocity.x() - rotational.x(), -input.velocity.y() - rotational.y());
        if (point.z() < 1e-6) continue;
        ++count;
        sum += float((a / point.z()).norm());
    }
    return count > 0 ? -(sum / float(count)) * 50.0f : -1000000.0f;
}

std::array<double, 18> trailStepUncertainty(const EKF &ekf, int i, const Eigen::Matrix3d &g) {
    const Eigen::MatrixXd &p = ekf.getCovariance();
    const int s0 = ekf.getStateLayout().cam;
    // Each trail pose takes seven covariance rows, position first and then the quaternion, so i =
    // 2 pairs the blocks at s0 + 14 and s0 + 21. Pose i + 1 must exist in the trail.
    const int a = s0 + 7 * i;
    const int b = s0 + 7 * (i + 1);
    using Matrix7 = Eigen::Matrix<double, 7, 7>;
    const Matrix7 sii = p.block<7, 7>(a, a);
    const Matrix7 sij = p.block<7, 7>(a, b);
    const Matrix7 sji = p.block<7, 7>(b, a);
    const Matrix7 sjj = p.block<7, 7>(b, b);
    // Schur complement: the covariance left in pose i once pose i + 1 is known, so uncertainty
    // common to both drops out. In one dimension, sii = 4 and sij = sjj = 3 leave 4 - 9 / 3 = 1.
    const Matrix7 c = sii - sij * sjj.partialPivLu().solve(sji);
    const double spread = c.block<4, 4>(3, 3).norm();
    Eigen::Matrix<double, 3, 6> u = Eigen::Matrix<double, 3, 6>::Zero();
    u.block<3, 3>(0, 0) = spread * Eigen::Matrix3d::Identity();
    u.block<3, 3>(0, 3) = g * c.block<3, 3>(0, 0) * g.transpose();
    std::array<double, 18> out;
    // Eigen stores this matrix by column, so the first nine values are the orientation block and
    // the last nine the position block.
    for (int k = 0; k < 18; ++k) out[std::size_t(k)] = u.data()[k];
    return out;
}

void completeSlamInput(slam::Slam::Input &input, const EKF &ekf, const EKFStateIndex &trackStore,
                       const CoordinateTransformer &transformer, const tracker::FrameSet &frameSet,
                       const Parameters &parameters) {
    std::vector<const tracker::Frame *> frames;
    frameSet.getVioFrames(frames);
    const Eigen::Matrix3d imuToCameraRotation = frameAt(frames, 0).getExtrinsics().block<3, 3>(0, 0);
    input.poseTrail.clear();
    const int n = int(trackStore.frameCount());
    const int keyFrame = input.frameNumber;
    const unsigned delay = parameters.slam.delayFrames;
    for (int i = 0; i + 1 < n; ++i) {
        // With key frame 40, store entries numbered 42 and 41 are skipped and 40 is kept. Without
        // a delay nothing is filtered.
        if (delay > 0 && trackStore.frameNumberAt(i + 1) > keyFrame) continue;
        std::array<double, 18> uncertainty{};
        // The oldest entry has no older pose to be measured against and keeps zeros: with n = 4,
        // entries 0 and 1 get an uncertainty and entry 2 does not. The rotation passed in takes
        // world axes to the camera axes of the older pose.
        if (i + 1 < n - 1) {
            uncertainty = trailStepUncertainty(ekf, i, imuToCameraRotation * worldToImu(ekf.getTrailOrientation(i + 1)));
        }
        TERVALO_CHECK(transformer.ready);
        slam::PoseTrailEntry entry;
        if (i == 0) {
            entry.pose = toWorldToCameraMatrix(ekf.getPosition(), ekf.getOrientation(), transformer.imuToCamera);
            double t = 0.0;
            TERVALO_CHECK(ekf.getTime(t));
            entry.time = t;
            entry.frameNumber = frameSet.sequenceNumber;
        } else {
            entry.pose = toWorldToCameraMatrix(ekf.getTrailPosition(i), ekf.getTrailOrientation(i),
                                               transformer.imuToCamera);
            entry.time = ekf.getTrailTime(i);
            entry.frameNumber = trackStore.frameNumberAt(i + 1);
        }
        entry.stepWeights = uncertainty;
        input.poseTrail.push_back(entry);
    }
}

} // namespace odometry
