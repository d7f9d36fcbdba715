/*
 * Turns a stream of IMU samples into map key frames, each started from the integrated motion since
 * the one before. Every sample goes through addVioSample, which extends the integration window
 * and, when the sample carries a frame, closes it into a new key frame. processVioFrame must
 * follow before another key frame begins, because it completes whichever one is the map's latest.
 * processSlamFrame serves a map whose key frames already exist. Both end in descriptorStep, which
 * reads the vioFrames_ they have just filled.
 */
#include "aft/backend/key_frame_creator.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <Eigen/Geometry>

#include "aft/backend/imu_pre_integrator.hpp"
#include "config/parameters.hpp"
#include "least_squares/problem/noise_parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace aft {
namespace {

// Descriptor map points are made on every interval-th completed key frame.
struct DescriptorMapPointStep {
    int interval = 1;
    int lastKeyFrameId = -1;
    int callCount = 0;
};

class KeyFrameCreatorImpl final : public KeyFrameCreator {
public:
    KeyFrameCreatorImpl(const odometry::Parameters &parameters, KeyFrameMapPointCreators creators)
        : parameters_(parameters), creators_(std::move(creators)) {
        // A null preIntegrator_ marks visual-only operation; the other methods test the pointer
        // rather than the parameter.
        if (!parameters.slam.slamVisualOnly) {
            preIntegrator_ = createImuPreIntegrator(slam::NoiseParameters::fromParameters(parameters));
        }
    }

    bool addVioSample(slam::Map &map, const VioSample &sample) override {
        // The flag is taken and cleared on every sample, so only the first sample after a key
        // frame restarts the window and the later ones extend it.
        const bool reanchor = reanchorPending_;
        reanchorPending_ = false;
        // On the very first sample this is the whole timestamp, as lastSampleTime_ starts at 0.
        // That does no harm: no key frame exists yet, so dt goes unused.
        const float dt = static_cast<float>(sample.time - lastSampleTime_);
        lastSampleTime_ = sample.time;

        if (preIntegrator_ && lastKeyFrameId_ >= 0) {
            if (reanchor) {
                // Restart from the state that the bundle adjustment refined
                // after the key frame was made.
                const slam::KeyFrame &last = map.keyFrame(lastKeyFrameId_, true);
                preIntegrator_->reset(last.pose, map.keyFrameImuState(lastKeyFrameId_).velocityAndBiases);
            }
            ImuPreIntegrator::Sample imu;
            imu << sample.gyroscope, sample.accelerometer;
            preIntegrator_->integrate(static_cast<double>(dt), imu);
            // Until the position covariance has grown past its threshold the window gives no
            // usable constraint, so even a sample with a frame begins no key frame here. The
            // window stays open and the next sample continues it.
            if (!preIntegrator_->hasIntegrated()) return false;
        }
        if (!sample.hasFrame) return false;

        const int id = nextKeyFrameId_++;
        reanchorPending_ = true;
        slam::KeyFrame &kf = *map.createLatestKeyFrame(id);
        kf.time = sample.time;
        kf.pose = util::SE3::fromTranslationRotation(
            sample.position, Eigen::Quaterniond(sample.orientation.cast<double>()));
        kf.vioPose = kf.pose;
        kf.frameIndex = -1;
        kf.previous = map.findKeyFrame(lastKeyFrameId_, false);

        if (!preIntegrator_) {
            // Without an IMU the previous pose is the starting guess; the sample's own pose stands
            // only when there is no previous key frame.
            if (kf.previous) kf.pose = kf.previous->pose;
        } else {
            auto &state = map.createKeyFrameImuState(id).velocityAndBiases;
            state.setZero();
            if (kf.previous) {
                NonLinearRecoveredImuFactor factor;
                // The factor and the prediction below read the same window. It stays intact until
                // the next sample resets it to this key frame.
                if (preIntegrator_->recoveredImuFactor(factor)) {
                    map.addLink(lastKeyFrameId_, id).setNonLinearRecoveredImuFactor(factor);
                } else {
                    // A factor from a singular covariance would corrupt every
                    // later adjustment: the key frames stay unlinked.
                    std::fprintf(stderr, "Tervalo WARN: IMU factor of key frame %d not created\n", id);
                }
                ImuPreIntegrator::VelocityBias velocityBias;
                preIntegrator_->predict(kf.pose, velocityBias);
                state = velocityBias;
            } else {
                // Nothing has been integrated before the first key frame, so its attitude comes
                // from the accelerometer, and its velocity and biases stay at the zeros set above.
                kf.pose = levelFirstKeyFramePose(sample);
                map.addVioConstraint(id).setMark(slam::VioConstraint::KIND_VIO_PRIOR);
            }
        }
        kf.vioPose = kf.pose;
        lastKeyFrameId_ = id;
        return true;
    }

    void processVioFrame(slam::Map &map, const KeyFrameInput &input) override {
        slam::KeyFrame *kf = map.latestKeyFrame();
        // Needs a key frame begun by addVioSample and a non-null frame set.
        TERVALO_CHECK(kf && input.frameSet);
        const tracker::FrameSet &frameSet = *input.frameSet;
        kf->frameIndex = input.frameNumber;
        // The frame set's time replaces the sample time given at creation.
        kf->time = frameSet.time;
        if (parameters_.slam.useVioAbsolutePrior && input.intervalPassed && preIntegrator_) {
            map.addVioConstraint(kf->id).setMark(slam::VioConstraint::KIND_IMU_PRIOR);
        }
        frameSet.getVioFrames(vioFrames_);
        // Cameras are registered once on this side and never refreshed.
        for (std::size_t i = 0; i < vioFrames_.size(); ++i) {
            if (!map.hasCamera(static_cast<int>(i))) registerCamera(map, static_cast<int>(i));
        }
        // Created before the early return below, so the key frame gets its descriptor store even
        // with map points disabled.
        slam::FrameDescriptors::SecondStore &descriptors = map.createKeyFrameDescriptors(kf->id).useSecondStore();
        if (!parameters_.slam.vioMapPointsEnabled) return;
        if (creators_.fromTracks) {
            creators_.fromTracks(map, *kf, trackMapPoints_, mapPointTracks_, descriptors, vioFrames_, input);
        }
        if (!frameSet.hasCameraListMode()) {
            descriptorStep(map, *kf, frameSet, &input, static_cast<int>(parameters_.slam.keyframeCandidateInterval));
        }
    }

    bool processSlamFrame(slam::Map &map, const tracker::FrameSet &frameSet) override {
        frameSet.getVioFrames(vioFrames_);
        if (parameters_.slam.slamMaxFeatures != 0) {
            // Unlike the VIO side, cameras are rebuilt for every frame here, so a changed
            // calibration takes effect.
            map.clearCameras();
            for (std::size_t i = 0; i < vioFrames_.size(); ++i) registerCamera(map, static_cast<int>(i));
        }
        // Guards the begin() below, which has no element to refer to in an empty map.
        if (map.keyFrameCount() == 0) return false;
        slam::KeyFrame &newest = map.keyFramesNewestFirst().begin()->second;
        return descriptorStep(map, newest, frameSet, nullptr, 1);
    }

    bool queryExtension(int, int, int) override { return false; }

    int trackIdForMapPoint(int mapPointId) const override {
        const auto it = mapPointTracks_.find(mapPointId);
        return it == mapPointTracks_.end() ? -1 : it->second;
    }

private:
    void registerCamera(slam::Map &map, int index) {
        const tracker::Frame *frame = vioFrames_[index];
        // A missing frame leaves its index without a camera; on the VIO side registration is then
        // tried again at the next key frame.
        if (!frame) return;
        slam::Camera &camera = map.addCamera(index);
        camera.model = slam::Camera::createModel(parameters_.slam, frame->camera);
        camera.pose = util::SE3::fromMatrix(frame->getExtrinsics());
    }

    bool descriptorStep(slam::Map &map, slam::KeyFrame &kf, const tracker::FrameSet &frameSet,
                        const KeyFrameInput *input, int interval) {
        // The first call fixes the interval for the object's lifetime; later values of the
        // argument are ignored. The check keeps the modulo below from dividing by zero.
        if (!step_) {
            TERVALO_CHECK(interval >= 1);
            step_ = std::make_unique<DescriptorMapPointStep>();
            step_->interval = interval;
        }
        // Skipped calls count too: with an interval of 3, calls 0, 3 and 6 run and the others
        // return false.
        const int call = step_->callCount++;
        if (call % step_->interval != 0) return false;
        // Prefers the key frame of the last completed step and falls back to the direct
        // predecessor if the map no longer finds it. With neither, the reference is null and the
        // relative pose is identity.
        const slam::KeyFrame *reference = map.findKeyFrame(step_->lastKeyFrameId, false);
        if (!reference) reference = kf.previous;
        // Takes reference coordinates into this key frame's. With no rotation, a reference at x =
        // 1 and a key frame at x = 3 give a translation of -2.
        const util::SE3 relative = reference ? kf.pose.inverse() * reference->pose : util::SE3();
        const tracker::Frame *first = vioFrames_.at(0);
        const float focal = first && first->camera ? static_cast<float>(first->camera->getFocalLength()) : 0.0f;
        int count = 0;
        if (creators_.fromDescriptors) {
            count = creators_.fromDescriptors(map, kf, reference, frameSet, input, map.camera(0), focal,
                                              trackMapPoints_, mapPointTracks_, relative);
        }
        // Recorded even when no points were made, so the next step still measures from this key
        // frame.
        step_->lastKeyFrameId = kf.id;
        return count != 0;
    }

    const odometry::Parameters &parameters_;
    KeyFrameMapPointCreators creators_;
    std::unique_ptr<ImuPreIntegrator> preIntegrator_;
    std::unique_ptr<DescriptorMapPointStep> step_;
    int nextKeyFrameId_ = 1;
    // Stays -1 until the first key frame, which keeps earlier samples out of the integrator.
    int lastKeyFrameId_ = -1;
    double lastSampleTime_ = 0.0;
    bool reanchorPending_ = false;
    TrackMapPointMap trackMapPoints_;
    TrackMapPointMap mapPointTracks_;
    std::vector<const tracker::Frame *> vioFrames_;
};

} // namespace

// Only the VIO side is checked, because processSlamFrame passes an interval of 1 itself.
std::unique_ptr<KeyFrameCreator> createKeyFrameCreator(const odometry::Parameters &parameters, bool isVio,
                                                       KeyFrameMapPointCreators mapPointCreators) {
    // The synchronisation interval divides the frame count.
    if (isVio && parameters.slam.keyframeCandidateInterval < 1) {
        throw std::invalid_argument("Tervalo error: keyframeCandidateInterval must be at least 1 with useAft");
    }
    return std::make_unique<KeyFrameCreatorImpl>(parameters, std::move(mapPointCreators));
}

util::SE3 levelFirstKeyFramePose(const VioSample &sample) {
    // Roll and pitch from the specific force, which points up at rest.
    const Eigen::Quaternionf levelling =
        Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f(0.0f, 0.0f, 1.0f), sample.accelerometer);
    // rg turns the vertical onto the measured force, so its transpose takes that force back to
    // vertical, and the yaw applied afterwards cannot tilt it. For a reading of (0, 0, 9.8) rg is
    // identity and only the sample's heading remains.
    const Eigen::Matrix3d rg = levelling.toRotationMatrix().cast<double>();
    const Eigen::Matrix3d rs = Eigen::Quaterniond(sample.orientation.cast<double>()).toRotationMatrix();
    const Eigen::Matrix3d orientation = util::yawOnlyRotation(rs * rg) * rg.transpose();
    return util::SE3::fromTranslationRotation(sample.position, Eigen::Quaterniond(orientation));
}

} // namespace aft
