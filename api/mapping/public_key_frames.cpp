// Public key frames from SLAM key frames: cameras, frame roles, point cloud
// and markers when a key frame arrives; camera poses, velocities and sparse
// features whenever its SLAM pose changes.

#include <Eigen/Dense>
#include <optional>
#include <stdexcept>

#include "api/camera_impl.hpp"
#include "api/mapping/frame_set_wrapper.hpp"
#include "api/mapping/mapper_impl.hpp"
#include "api/mapping/point_cloud_wrapper.hpp"
#include "api/matrix_conversion.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

tervalo::Vector3d toPublic(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

std::shared_ptr<tracker::Camera> modelOf(const std::shared_ptr<const tracker::Camera> &camera) {
    // The public cameras share the immutable model.
    return std::const_pointer_cast<tracker::Camera>(camera);
}

// Model coordinates to pixels; a model without pixels counts as a failure.
bool toPixel(const Camera &camera, const Eigen::Vector2f &model, tervalo::PixelCoordinates &out) {
    if (!camera.model) return false;
    Eigen::Vector2f pixel;
    // The model can refuse a point by returning false or by throwing std::runtime_error. Both end
    // as false here, so one bad point drops only itself, and out is not written.
    try {
        if (!camera.model->modelToPixel(model, pixel)) return false;
    } catch (const std::runtime_error &) {
        return false;
    }
    out = {pixel.x(), pixel.y()};
    return true;
}

// Places a camera in the world by chaining its transform to the primary camera with the key
// frame's pose. The motion is given in the key frame's own axes, so both velocities are rotated
// into the world first. With no rotation, an angular velocity of (0, 0, 1) and a lever of (0.1, 0,
// 0) add (0, 0.1, 0) to the linear velocity.
void computeCameraPose(tervalo::mapping::Frame &frame, double time, const util::SE3 &keyFramePose,
                       const util::SE3 &cameraToPrimary, const KeyFrameMotion &motion) {
    const util::SE3 camera = keyFramePose * cameraToPrimary;
    frame.cameraPose.pose = tervalo::Pose::fromMatrix(time, api::toRowMajor(camera.matrix()));
    const Eigen::Matrix3d r = keyFramePose.rotationMatrix();
    // The difference of two world positions, so it is in the same axes as the rotated angular
    // velocity; the cross product needs that.
    const Eigen::Vector3d lever = camera.translation() - keyFramePose.translation();
    const Eigen::Vector3d velocity =
        r * motion.linearVelocity + (r * motion.angularVelocity).cross(lever);
    frame.cameraPose.velocity = toPublic(velocity);
}

void fillSparseFeatures(tervalo::mapping::Frame &frame, std::set<std::int64_t> *updatedSet,
                        std::map<std::int64_t, tervalo::Vector3d> &mapPoints, const Map &map,
                        int keyFrameId, int cameraIndex) {
    // The list is rebuilt on each call. Clearing it before the camera test means a map without
    // this camera leaves an empty list, not an old one.
    frame.sparseFeatures.clear();
    if (!map.hasCamera(cameraIndex)) return;
    const Camera &camera = map.camera(cameraIndex);
    for (const MapPointObservation &observation : map.keyFrameObservations(keyFrameId)) {
        // Inserted before the camera filter, so the set takes in points that this camera did not
        // measure or could not project. An id in the set may therefore have no entry in mapPoints.
        if (updatedSet) updatedSet->insert(observation.mapPointId);
        for (const MapPointObservation::Measurement &measurement : observation.measurements) {
            if (measurement.cameraIndex != cameraIndex) continue;
            tervalo::FeaturePoint feature;
            if (!toPixel(camera, {measurement.x, measurement.y}, feature.pixelCoordinates)) continue;
            feature.id = observation.mapPointId;
            feature.position = toPublic(map.mapPoint(observation.mapPointId).position);
            mapPoints[feature.id] = feature.position;
            frame.sparseFeatures.push_back(feature);
        }
    }
}

} // namespace

// Builds the parts of a public key frame that do not depend on its SLAM pose; updateKeyFrame
// supplies the rest. The mapper's camera members are filled by the first key frame able to provide
// them and then reused, so later key frames share the same camera objects.
std::shared_ptr<tervalo::mapping::KeyFrame>
MapperImpl::buildKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                          const KeyFrameMotion &motion, const Map &map) {
    auto publicKeyFrame = std::make_shared<tervalo::mapping::KeyFrame>();
    publicKeyFrame->id = keyFrame.id;

    std::vector<const tracker::Frame *> frames;
    frameSet.getVioFrames(frames);
    // The first VIO frame plays the primary role, and everything below reads it, so a missing one
    // ends the build.
    if (frames.empty() || !frames[0]) throw std::out_of_range("invalid vector subscript");
    const tracker::Frame &first = *frames[0];
    if (!primaryCamera && first.camera) primaryCamera = std::make_shared<api::InternalAPI::CameraImpl>(modelOf(first.camera));

    TrackingFrames scratch;
    std::shared_ptr<tracker::DepthFrame> depth = findDepthSource(frameSet, scratch);
    // Having no depth frame is allowed, but a depth frame without a bitmap is an error.
    if (depth && !depth->getDepthBitmap()) util::throwError("no depth frame available");
    // If no branch below finds a camera, depthCamera stays null and the next key frame with depth
    // tries again.
    if (depth && !depthCamera) {
        depthAlignedToPrimary = frameSet.hasAlignedDepthPair();
        const std::shared_ptr<util::Bitmap> bitmap = depth->getDepthBitmap();
        if (depthAlignedToPrimary) {
            int width = 0, height = 0;
            if (first.camera) first.camera->getDimensions(width, height);
            // Aligned depth of the primary image's size can share the primary camera. With a
            // 640x480 primary camera and a 320x240 depth bitmap the sizes differ, so the depth
            // camera's model is wrapped for 320x240 instead.
            if (bitmap->getWidth() == width && bitmap->getHeight() == height) {
                depthCamera = primaryCamera;
            } else if (depth->getDepthCamera()) {
                depthCamera = std::make_shared<api::InternalAPI::ScaledCamera>(
                    modelOf(depth->getDepthCamera()), bitmap->getWidth(), bitmap->getHeight());
            }
        } else if (depth->getDepthCamera()) {
            depthCamera = std::make_shared<api::InternalAPI::CameraImpl>(modelOf(depth->getDepthCamera()));
        }
        const std::optional<util::SE3> own =
            cameraToFirstTrackingFrame(frameSet, *findDepthSourceFrame(frameSet, scratch), scratch);
        // Without a known transform the member keeps its earlier value. It matters only for
        // unaligned depth when there is no second tracking camera.
        if (own) depthToPrimary = *own;
    }
    // A second frame counts as a secondary camera only with a camera and an image of its own.
    // Depth frames are handled above, and a frame with the first one's bitmap would show the same
    // picture again.
    if (!secondaryCamera && frames.size() > 1 && frames[1] && frames[1]->camera && !frames[1]->isDepth() &&
        frames[1]->bitmap && frames[1]->bitmap != first.bitmap) {
        secondaryCamera = std::make_shared<api::InternalAPI::CameraImpl>(modelOf(frames[1]->camera));
        if (const std::optional<util::SE3> own = cameraToFirstTrackingFrame(frameSet, *frames[1], scratch)) {
            secondaryToPrimary = *own;
        }
    }

    // Created after the camera set-up above because it is handed those cameras; built earlier, the
    // first key frame would get null ones.
    auto wrapper = std::make_shared<FrameSetWrapper>(frameSet, primaryCamera, secondaryCamera,
                                                     depthCamera, depthAlignedToPrimary,
                                                     alignerCache, undistorterCache, motion);
    publicKeyFrame->frameSet = wrapper;
    if (keyFrame.frameData) publicKeyFrame->pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.frameData);

    for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrame.id)) {
        const Camera &camera = map.camera(observation.cameraIndex);
        tervalo::mapping::VisualMarker marker;
        // A marker is taken whole or not at all: it needs exactly four corners, and the centre and
        // each corner must convert to pixels. If corner 2 fails, the loop stops and the marker is
        // skipped.
        bool converted = observation.corners.size() == 4 && toPixel(camera, observation.center, marker.center);
        for (int i = 0; i < 4 && converted; ++i) {
            converted = toPixel(camera, observation.corners[i], marker.corners[i]);
        }
        if (!converted) continue;
        marker.id = observation.tagId;
        marker.size = observation.size;
        marker.hasPose = observation.hasPose;
        marker.pose = tervalo::Pose::fromMatrix(keyFrame.time, api::toRowMajor(observation.pose.matrix()));
        // The primary and RGB frames both stand for camera 0, so each gets a copy. Markers from a
        // camera index above 1 are dropped.
        if (observation.cameraIndex == 0) {
            if (wrapper->primaryFrame) wrapper->primaryFrame->visualMarkers.push_back(marker);
            if (wrapper->rgbFrame) wrapper->rgbFrame->visualMarkers.push_back(marker);
        } else if (observation.cameraIndex == 1 && wrapper->secondaryFrame) {
            wrapper->secondaryFrame->visualMarkers.push_back(marker);
        }
    }
    return publicKeyFrame;
}

// Needs a key frame made by buildKeyFrame, since the cast relies on its frame set being a
// FrameSetWrapper. Poses and feature lists are overwritten, so it can run again whenever the SLAM
// pose changes.
void MapperImpl::updateKeyFrame(const Map &map, const KeyFrame &keyFrame,
                                tervalo::mapping::KeyFrame &publicKeyFrame) {
    auto &frameSet = static_cast<FrameSetWrapper &>(*publicKeyFrame.frameSet);
    const KeyFrameMotion &motion = frameSet.getMotion();
    const util::SE3 &pose = keyFrame.pose;
    // The stored motion stays in the key frame's axes and is rotated afresh with the current pose,
    // so repeated updates do not accumulate.
    publicKeyFrame.angularVelocity = toPublic(pose.rotationMatrix() * motion.angularVelocity);
    // Without a second tracking camera in the first frame set, secondary and
    // unaligned depth frames use their own camera transforms.
    const bool hasSecond = cameraToPrimary.size() > 1;

    // Key frames are made from frame sets with a primary image.
    TERVALO_CHECK(frameSet.primaryFrame);
    tervalo::mapping::Frame &primary = *frameSet.primaryFrame;
    computeCameraPose(primary, keyFrame.time, pose, cameraToPrimary[0], motion);
    fillSparseFeatures(primary, &updatedMapPoints, mapPoints, map, keyFrame.id, 0);
    // Copied only after the primary frame is complete; any earlier and the RGB frame would carry
    // the previous pose and features.
    if (frameSet.rgbFrame) {
        frameSet.rgbFrame->cameraPose.pose = primary.cameraPose.pose;
        frameSet.rgbFrame->cameraPose.velocity = primary.cameraPose.velocity;
        frameSet.rgbFrame->sparseFeatures = primary.sparseFeatures;
    }
    if (frameSet.depthFrame) {
        // Aligned depth is seen from the primary camera, so it takes that transform even when a
        // second tracking camera exists.
        computeCameraPose(*frameSet.depthFrame, keyFrame.time, pose,
                          depthAlignedToPrimary ? cameraToPrimary[0]
                          : hasSecond           ? cameraToPrimary[1]
                                                : depthToPrimary,
                          motion);
    }
    if (frameSet.secondaryFrame) {
        computeCameraPose(*frameSet.secondaryFrame, keyFrame.time, pose,
                          hasSecond ? cameraToPrimary[1] : secondaryToPrimary, motion);
        // No set is passed because the primary call, when the map has camera 0, already inserts
        // the key frame's observed points whichever camera measured them.
        fillSparseFeatures(*frameSet.secondaryFrame, nullptr, mapPoints, map, keyFrame.id, 1);
    }
}

} // namespace slam
