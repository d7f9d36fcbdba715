/*
 * Publishes the newest key frame, its IMU state, the trail of older key frames and the observed
 * map points as an odometry output. fill must come first: it sets the status that moveToImages
 * tests and the velocity and trail that it reads. moveToImages then replaces the poses with ones
 * shifted back by a lead time to the moment of the image. Both write poses through imagePose,
 * which alone sets the output's orientation convention.
 */
#include "aft/backend/output_converter.hpp"

#include <vector>

#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "util/allocator.hpp"

namespace aft {
namespace {

using PoseTrail = std::vector<odometry::Output::PoseTrailPose>;
using PointCloud = std::vector<odometry::PointFeature>;

// (w, x, y, z) of the conjugate of an (x, y, z, w) orientation.
Eigen::Vector4d conjugateWxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z()); }

// The body's pose `lead` seconds before `pose`, moving at world velocity
// `velocity` and body rate `rate`, to first order in the lead.
util::SE3 poseEarlier(const util::SE3 &pose, const Eigen::Vector3d &velocity, const Eigen::Vector3d &rate,
                      double lead) {
    // With no lead the pose is returned exactly, without rounding from a composition.
    if (lead == 0.0) return pose;
    // For a lead of 0.01 s and a rate of 2 rad/s about z, the turn is -0.02 rad about z.
    const Eigen::Vector3d turn = -lead * rate;
    const double angle = turn.norm();
    // The axis is the turn divided by its length, so a zero turn needs the identity instead.
    const Eigen::Quaterniond back =
        angle > 0.0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, turn / angle)) : Eigen::Quaterniond::Identity();
    // The velocity is in world axes and is subtracted directly; the rate is in body axes, so its
    // turn multiplies on the right.
    return util::SE3::fromTranslationRotation(pose.translation() - lead * velocity, pose.rotation() * back);
}

class OutputConverterImpl final : public OutputConverter {
public:
    explicit OutputConverterImpl(const KeyFrameCreator *keyFrameCreator)
        : keyFrameCreator_(keyFrameCreator), poseTrailPool_("AFT SLAM pose trail store"),
          pointCloudPool_("AFT SLAM point cloud store") {}

    void reset(odometry::Output &out) override { out.reset(); }

    void fill(const slam::Map &map, const slam::KeyFrame &newest, const VioSample &sample, bool initialized,
              bool failed, odometry::Output &out) override {
        // Time and pose are written before the status tests, so lost and initializing outputs
        // carry them too. Those early returns leave velocity, trail and cloud as the caller passed
        // them in.
        out.time = newest.time;
        out.pose.time = newest.time;
        out.pose.frameNumber = newest.frameIndex;
        keyFramePose(newest, out.pose.position, out.pose.orientation);
        if (failed) {
            out.status = odometry::Output::STATUS_LOST;
            out.trackingQuality = 0.0f;
            return;
        }
        if (!initialized) {
            out.status = odometry::Output::STATUS_INITIALIZING;
            return;
        }
        out.status = odometry::Output::STATUS_TRACKING;
        if (map.hasKeyFrameImuState(newest.id)) {
            // The block holds velocity in elements 0 to 2, gyroscope bias in 3 to 5 and
            // accelerometer bias in 6 to 8.
            const Eigen::Matrix<double, 9, 1> &state = map.keyFrameImuState(newest.id).velocityAndBiases;
            const Eigen::Vector3d gyroscopeBias = state.segment<3>(3), accelerometerBias = state.segment<3>(6);
            out.velocity = state.head<3>();
            out.velocityCovariance.setZero();
            out.setBiasAccelerometerAdditive(accelerometerBias, Eigen::Vector3d::Zero());
            out.setBiasGyroscopeAdditive(gyroscopeBias, Eigen::Vector3d::Zero());
            out.setBiasAccelerometerTransform(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero());
            // The acceleration stays in body axes with gravity still in it, while the angular rate
            // is rotated into world axes.
            out.acceleration = sample.accelerometer - accelerometerBias.cast<float>();
            out.angularVelocity =
                (newest.pose.rotation() * (sample.gyroscope.cast<double>() - gyroscopeBias)).cast<float>();
        }

        std::shared_ptr<PoseTrail> trail = poseTrailPool_.acquire();
        trail->clear();
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            // The newest key frame is already the output's main pose, so the trail holds only the
            // older ones, newest first. moveToImages relies on this order.
            if (id == newest.id) continue;
            odometry::Output::PoseTrailPose &pose = trail->emplace_back();
            pose.time = keyFrame.time;
            pose.frameNumber = keyFrame.frameIndex;
            keyFramePose(keyFrame, pose.position, pose.orientation);
        }
        out.setPoseTrail(std::move(trail));

        std::shared_ptr<PointCloud> cloud = pointCloudPool_.acquire();
        // The output shares the vector, so the points added below reach it without another
        // assignment.
        out.pointCloud = cloud;
        cloud->clear();
        for (const slam::MapPointObservation &observation : map.keyFrameObservations(newest.id)) {
            const slam::MapPoint &point = map.mapPoint(observation.mapPointId);
            const int track = keyFrameCreator_ ? keyFrameCreator_->trackIdForMapPoint(point.id) : -1;
            // The tracker numbers its tracks from 1.
            const int id = track > 0 ? track : -point.id;
            // Only the first measurement of an observation is used, so a point seen by several
            // cameras appears once.
            if (observation.measurements.empty()) continue;
            const slam::MapPointObservation::Measurement &m = observation.measurements.front();
            const slam::Camera &camera = map.camera(m.cameraIndex);
            Eigen::Vector2f pixel(-1.0f, -1.0f);
            // The stored measurement is in the camera model's coordinates; a point that cannot be
            // turned into a pixel is left out of the cloud.
            if (!camera.model || !camera.model->modelToPixel(Eigen::Vector2f(m.x, m.y), pixel)) continue;
            odometry::PointFeature &feature = cloud->emplace_back();
            feature.id = id;
            feature.status = id > 0 ? 1 : 3;
            feature.pixel = pixel;
            feature.position = point.position;
        }
    }

    void moveToImages(const slam::Map &map, const slam::KeyFrame &newest, const VioSample &sample,
                      double imageLead, odometry::Output &out) override {
        // Anything but a tracking output keeps the poses that fill wrote, as does a key frame
        // without an IMU state, whose velocity and bias are needed here.
        if (out.status != odometry::Output::STATUS_TRACKING || !map.hasKeyFrameImuState(newest.id)) return;
        const Eigen::Vector3d gyroscopeBias = map.keyFrameImuState(newest.id).velocityAndBiases.segment<3>(3);
        const Eigen::Vector3d rate = sample.gyroscope.cast<double>() - gyroscopeBias;
        // Starts from the key frame's pose, not from the one in the output, so a repeated call
        // does not add up the shift.
        imagePose(poseEarlier(newest.pose, out.velocity, rate, imageLead), out.pose.position, out.pose.orientation);
        if (!out.poseTrail) return;
        // A copy: holders of the filled output keep the key frames' own poses.
        std::shared_ptr<PoseTrail> trail = poseTrailPool_.acquire();
        trail->clear();
        std::size_t index = 0;
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            if (id == newest.id) continue;
            // Entries are paired with key frames by position, so the map must hold the same key
            // frames as when fill ran. The test only stops reads past the end of the trail.
            if (index >= out.poseTrail->size()) break;
            // Copying the old entry keeps its time and frame number; only the pose is replaced.
            odometry::Output::PoseTrailPose &pose = trail->emplace_back((*out.poseTrail)[index++]);
            imagePose(atImage(map, keyFrame, imageLead), pose.position, pose.orientation);
        }
        out.setPoseTrail(std::move(trail));
    }

    // Gives the pose in the output's convention, without any shift to the image.
    void keyFramePose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) const override {
        imagePose(keyFrame.pose, position, orientation);
    }

private:
    static void imagePose(const util::SE3 &pose, Eigen::Vector3d &position, Eigen::Vector4d &orientation) {
        position = pose.translation();
        // The position is the body's in the world, but the orientation is the inverse rotation,
        // world to body. A quarter turn about z, (0, 0, 0.707, 0.707) as x y z w, goes out as
        // (0.707, 0, 0, -0.707) in w x y z order.
        orientation = conjugateWxyz(pose.rotation());
    }

    // An older key frame at its image's moment: its velocity now and the
    // body rate of its motion record (kept in camera 0's coordinates).
    static util::SE3 atImage(const slam::Map &map, const slam::KeyFrame &keyFrame, double lead) {
        if (!map.hasKeyFrameImuState(keyFrame.id)) return keyFrame.pose;
        // Without a motion record or camera 0 the rate stays zero, so only the position is
        // shifted.
        Eigen::Vector3d rate = Eigen::Vector3d::Zero();
        if (map.hasKeyFrameMotion(keyFrame.id) && map.hasCamera(0)) {
            // The camera's pose takes body axes to camera axes, so its conjugate brings the
            // recorded rate back to the body.
            rate = map.camera(0).pose.rotation().conjugate() * map.keyFrameMotion(keyFrame.id).angularVelocity;
        }
        const Eigen::Vector3d velocity = map.keyFrameImuState(keyFrame.id).velocityAndBiases.head<3>();
        return poseEarlier(keyFrame.pose, velocity, rate, lead);
    }

    // Not owned and may be null, in which case every point gets a negated map-point id. Otherwise
    // it must outlive this object, since fill queries it.
    const KeyFrameCreator *keyFrameCreator_;
    util::Allocator<PoseTrail> poseTrailPool_;
    util::Allocator<PointCloud> pointCloudPool_;
};

} // namespace

std::unique_ptr<OutputConverter> createOutputConverter(const odometry::Parameters &,
                                                       const KeyFrameCreator *keyFrameCreator) {
    return std::make_unique<OutputConverterImpl>(keyFrameCreator);
}

} // namespace aft
