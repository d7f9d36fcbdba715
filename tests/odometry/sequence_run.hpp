#ifndef TERVALO_TESTS_ODOMETRY_SEQUENCE_RUN_HPP
#define TERVALO_TESTS_ODOMETRY_SEQUENCE_RUN_HPP

// Runs a synthetic sequence through odometry::Control as the public
// interface would feed it (IMU samples up to a frame's time, then the frame
// set, numbered from 0; a depth sequence as grey and depth frames with the
// depth frame attached), and keeps a copy of every output without its
// pooled parts, so that a run may keep all of them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/control.hpp"
#include "odometry/visual_update/output.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/support/trajectory_error.hpp"
#include "tervalo/vio_output.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

namespace test {

struct OutputCopy {
    double time = 0.0;
    int tag = 0;
    int status = 0;
    float quality = 0.0f;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();
    // The filter's additive IMU biases (IMU frame).
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accBias = Eigen::Vector3d::Zero();
    // As the filter stores it: times ekfBaseStd squared.
    Eigen::Vector3d gyroBiasVariance = Eigen::Vector3d::Zero();
    double timeShift = 0.0;
    // The frame's visual update: tracks tried and applied.
    int visualUpdateTried = 0;
    int visualUpdateUsed = 0;
    std::vector<odometry::Output::PoseTrailPose> trail;
    std::vector<odometry::PointFeature> points;

    explicit OutputCopy(const odometry::Output &o)
        : time(o.time), tag(o.tag), status(o.status), quality(o.trackingQuality),
          position(o.pose.position), orientation(o.pose.orientation), velocity(o.velocity),
          positionCovariance(o.positionCovariance), angularVelocity(o.angularVelocity),
          gyroBias(o.biasMeanGyroscopeAdditive), accBias(o.biasMeanAccelerometerAdditive),
          gyroBiasVariance(o.biasVarianceGyroscopeAdditive), timeShift(o.timeShift),
          visualUpdateTried(o.visualUpdateTried), visualUpdateUsed(o.visualUpdateUsed) {
        if (o.poseTrail) trail = *o.poseTrail;
        if (o.pointCloud) points = *o.pointCloud;
    }

    // Exact equality: the same run must give the same numbers.
    bool operator==(const OutputCopy &b) const {
        if (time != b.time || tag != b.tag || status != b.status || quality != b.quality ||
            position != b.position || orientation != b.orientation || velocity != b.velocity ||
            positionCovariance != b.positionCovariance || angularVelocity != b.angularVelocity ||
            trail.size() != b.trail.size() || points.size() != b.points.size()) {
            return false;
        }
        for (std::size_t i = 0; i < trail.size(); ++i) {
            const auto &x = trail[i];
            const auto &y = b.trail[i];
            if (x.time != y.time || x.frameNumber != y.frameNumber || x.position != y.position ||
                x.orientation != y.orientation) {
                return false;
            }
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (points[i].id != b.points[i].id || points[i].position != b.points[i].position) {
                return false;
            }
        }
        return true;
    }

    bool tracking() const {
        return odometry::toPublicTrackingStatus(status) == tervalo::TrackingStatus::TRACKING;
    }
};

// The settings of a run over `sequence`: stereo when it has two image
// cameras, the fisheye unprojection check as the calibration reader sets it.
inline odometry::Parameters sequenceParameters(const SyntheticSequence &sequence) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = !sequence.frames[1].empty() || !sequence.depthFrames.empty();
    for (const SequenceCamera &camera : sequence.cameras) {
        if (camera.parameters.model == 1) parameters.tracker.checkFeatureUnprojection = true;
    }
    if (!sequence.headings.empty()) parameters.imuForward = Eigen::Vector3d::UnitZ();
    return parameters;
}

struct RunOptions {
    // Feed the barometer and compass inputs of the sequence.
    bool auxiliary = false;
    // With the "vio" thread: wait until this many outputs arrived (or no
    // output came for ten seconds) before closing the session, which drops
    // what is still queued.
    std::size_t expectedOutputs = 0;
    // Feed the sequence this many times, each pass shifted in time to follow
    // the previous one (the motion jumps back to its start at every pass),
    // calling afterPass with the pass index after each.
    int passes = 1;
    std::function<void(int)> afterPass;
    // Only count the outputs (the returned list stays empty), so that a long
    // run's memory is the odometry's own.
    bool countOnly = false;
    std::size_t *outputCount = nullptr;
    // Control components other than the default ones (tests inject fakes).
    std::function<odometry::ControlComponents()> components;
    // Connected to the control object before the first input.
    odometry::DebugAPI *debugApi = nullptr;
    // Called before each frame set is added (frame index within the pass,
    // its time), e.g. to add lidar or pose inputs.
    std::function<void(odometry::Control &, std::size_t, double)> beforeFrame;
};

// The depth frame of frame 1 (aligned with frame 0), as the public
// interface attaches it (its own, not pooled).
inline void attachDepthFrame(const odometry::Parameters &parameters, tracker::FrameSet &frameSet) {
    const tracker::Frame &color = *frameSet.frames.at(0);
    tracker::Frame &depth = *frameSet.frames.at(1);
    std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::create(parameters);
    depthFrame->reset(color.getWidth(), color.getHeight(), depth.getDepthScale(), true,
                      color.camera, depth.camera, color.getExtrinsics(), depth.getExtrinsics());
    depthFrame->setDepthBitmap(depth.bitmap);
    depth.depthFrame = std::move(depthFrame);
}

inline std::vector<OutputCopy> runThroughControl(const SyntheticSequence &sequence,
                                                 const odometry::Parameters &parameters,
                                                 const RunOptions &options = RunOptions()) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<OutputCopy> outputs;
    std::size_t counted = 0;
    const auto callback = [&](const odometry::Output &output) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counted;
        if (!options.countOnly) outputs.emplace_back(output);
        arrived.notify_all();
    };
    std::vector<std::shared_ptr<const tracker::Camera>> cameras;
    std::vector<Eigen::Matrix4d> imuToCameras;
    const std::size_t imageCameras = sequence.frames[1].empty() ? 1 : 2;
    const bool depth = !sequence.depthFrames.empty();
    for (std::size_t k = 0; k < imageCameras + (depth ? 1 : 0); ++k) {
        const SequenceCamera &c = sequence.cameras.at(k);
        cameras.push_back(tracker::Camera::create(c.parameters, c.width, c.height));
        imuToCameras.push_back(c.imuToCamera);
    }
    FrameSetBuilder builder(parameters, cameras, imuToCameras);
    if (depth) {
        builder.editEntry = [](std::size_t frame, tervalo::InputFrameSetEntry &entry) {
            if (frame != 1) return;
            entry.hasDepth = true;
            entry.depthScale = static_cast<float>(GENERATOR_DEPTH_SCALE);
        };
    }
    {
        std::unique_ptr<odometry::Control> control =
            options.components
                ? odometry::Control::create(parameters, callback, nullptr, options.components())
                : odometry::Control::create(parameters, callback, nullptr);
        if (options.debugApi) control->connectDebugAPI(*options.debugApi);
        std::size_t imu = 0, barometer = 0, heading = 0;
        // The time shift of the current pass.
        double shift = 0.0;
        const auto feedUntil = [&](double time) {
            for (; imu < sequence.gyroscope.size() && sequence.gyroscope[imu].time <= time; ++imu) {
                const double t = sequence.gyroscope[imu].time + shift;
                for (; options.auxiliary && barometer < sequence.barometer.size() &&
                       sequence.barometer[barometer].time <= t;
                     ++barometer) {
                    control->addBarometer(sequence.barometer[barometer].time + shift,
                                          sequence.barometer[barometer].value, {});
                }
                for (; options.auxiliary && heading < sequence.headings.size() &&
                       sequence.headings[heading].time <= t;
                     ++heading) {
                    control->addHeading(sequence.headings[heading].time + shift,
                                        static_cast<float>(sequence.headings[heading].value));
                }
                const tervalo::Vector3d &g = sequence.gyroscope[imu].value;
                const tervalo::Vector3d &a = sequence.accelerometer[imu].value;
                control->addGyro(t, Eigen::Vector3d(g.x, g.y, g.z));
                control->addAcc(sequence.accelerometer[imu].time + shift,
                                Eigen::Vector3d(a.x, a.y, a.z));
            }
        };
        const std::size_t frames = sequence.frameTimes.size();
        // A pass starts one IMU interval after the previous one ended.
        const double passLength =
            sequence.gyroscope.empty()
                ? 0.0
                : sequence.gyroscope.back().time +
                      (sequence.gyroscope.size() > 1
                           ? sequence.gyroscope[1].time - sequence.gyroscope[0].time
                           : 0.0);
        for (int pass = 0; pass < options.passes; ++pass) {
            shift = pass * passLength;
            imu = barometer = heading = 0;
            for (std::size_t i = 0; i < frames; ++i) {
                const double t = sequence.frameTimes[i];
                feedUntil(t);
                std::vector<cv::Mat> images;
                for (std::size_t k = 0; k < imageCameras; ++k) {
                    images.push_back(sequence.frames[k][i]);
                }
                if (depth) images.push_back(sequence.depthFrames[i]);
                // Frames are pooled in the live session; here the builder keeps every image.
                std::shared_ptr<tracker::FrameSet> frameSet =
                    builder.make(images, t + shift, static_cast<int>(pass * frames + i));
                if (depth) attachDepthFrame(parameters, *frameSet);
                if (options.beforeFrame) options.beforeFrame(*control, i, t + shift);
                control->addFrameSet(frameSet);
                builder.kept.clear();
            }
            feedUntil(1e300);
            if (options.afterPass) options.afterPass(pass);
        }
        if (options.expectedOutputs > 0) {
            // Until the expected count, or until the "vio" thread has been
            // quiet for ten seconds (it works through at most the frame
            // queue; a loaded machine can stall it for a second or more).
            std::unique_lock<std::mutex> lock(mutex);
            std::size_t seen = outputs.size();
            while (outputs.size() < options.expectedOutputs) {
                arrived.wait_for(lock, std::chrono::seconds(10));
                if (outputs.size() == seen) break;
                seen = outputs.size();
            }
        }
    }
    if (options.outputCount) *options.outputCount = counted;
    return outputs;
}

// The tracking outputs as timed poses (orientations map world vectors into
// the IMU frame, so the IMU-to-world rotation is the transpose).
inline std::vector<TimedPose> trackedPoses(const std::vector<OutputCopy> &outputs) {
    std::vector<TimedPose> poses;
    for (const OutputCopy &o : outputs) {
        if (!o.tracking()) continue;
        const Eigen::Quaterniond q(o.orientation(0), o.orientation(1), o.orientation(2),
                                   o.orientation(3));
        poses.push_back({o.time, o.position, q.toRotationMatrix().transpose()});
    }
    return poses;
}

inline std::vector<TimedPose> groundTruthPoses(const SyntheticSequence &sequence) {
    std::vector<TimedPose> poses;
    for (const tervalo::Pose &pose : sequence.groundTruth) poses.push_back(toTimedPose(pose));
    return poses;
}

} // namespace test

#endif
