#include "aft/backend/output_converter.hpp"

#include <vector>

#include "slam/map/map.hpp"
#include "util/allocator.hpp"

namespace aft {
namespace {

using PoseTrail = std::vector<odometry::Output::PoseTrailPose>;
using PointCloud = std::vector<odometry::PointFeature>;

// (w, x, y, z) of the conjugate of an (x, y, z, w) orientation.
Eigen::Vector4d conjugateWxyz(const Eigen::Quaterniond &q) { return Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z()); }

class OutputConverterImpl final : public OutputConverter {
public:
    explicit OutputConverterImpl(const KeyFrameCreator *keyFrameCreator)
        : keyFrameCreator_(keyFrameCreator), poseTrailPool_("AFT SLAM pose trail store"),
          pointCloudPool_("AFT SLAM point cloud store") {}

    void reset(odometry::Output &out) override { out.reset(); }

    void fill(const slam::Map &map, const slam::KeyFrame &newest, const VioSample &sample, bool initialized,
              bool failed, odometry::Output &out) override {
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
            const Eigen::Matrix<double, 9, 1> &state = map.keyFrameImuState(newest.id).velocityAndBiases;
            const Eigen::Vector3d gyroscopeBias = state.segment<3>(3), accelerometerBias = state.segment<3>(6);
            out.velocity = state.head<3>();
            out.velocityCovariance.setZero();
            out.setBiasAccelerometerAdditive(accelerometerBias, Eigen::Vector3d::Zero());
            out.setBiasGyroscopeAdditive(gyroscopeBias, Eigen::Vector3d::Zero());
            out.setBiasAccelerometerTransform(Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero());
            out.acceleration = sample.accelerometer - accelerometerBias.cast<float>();
            out.angularVelocity =
                (newest.pose.rotation() * (sample.gyroscope.cast<double>() - gyroscopeBias)).cast<float>();
        }

        std::shared_ptr<PoseTrail> trail = poseTrailPool_.acquire();
        trail->clear();
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            if (id == newest.id) continue;
            odometry::Output::PoseTrailPose &pose = trail->emplace_back();
            pose.time = keyFrame.time;
            pose.frameNumber = keyFrame.frameIndex;
            keyFramePose(keyFrame, pose.position, pose.orientation);
        }
        out.setPoseTrail(std::move(trail));

        std::shared_ptr<PointCloud> cloud = pointCloudPool_.acquire();
        out.pointCloud = cloud;
        cloud->clear();
        for (const slam::MapPointObservation &observation : map.keyFrameObservations(newest.id)) {
            const slam::MapPoint &point = map.mapPoint(observation.mapPointId);
            const int track = keyFrameCreator_ ? keyFrameCreator_->trackIdForMapPoint(point.id) : -1;
            // The tracker numbers its tracks from 1.
            const int id = track > 0 ? track : -point.id;
            if (observation.measurements.empty()) continue;
            const slam::MapPointObservation::Measurement &m = observation.measurements.front();
            const slam::Camera &camera = map.camera(m.cameraIndex);
            Eigen::Vector2f pixel(-1.0f, -1.0f);
            if (!camera.model || !camera.model->modelToPixel(Eigen::Vector2f(m.x, m.y), pixel)) continue;
            odometry::PointFeature &feature = cloud->emplace_back();
            feature.id = id;
            feature.status = id > 0 ? 1 : 3;
            feature.pixel = pixel;
            feature.position = point.position;
        }
    }

    void keyFramePose(const slam::KeyFrame &keyFrame, Eigen::Vector3d &position,
                      Eigen::Vector4d &orientation) const override {
        position = keyFrame.pose.translation();
        orientation = conjugateWxyz(keyFrame.pose.rotation());
    }

private:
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
