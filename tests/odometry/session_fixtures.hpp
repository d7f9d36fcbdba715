#ifndef TERVALO_TESTS_ODOMETRY_SESSION_FIXTURES_HPP
#define TERVALO_TESTS_ODOMETRY_SESSION_FIXTURES_HPP

// An EKF session driven directly, sample by sample, with a recording filter
// (a real one underneath) and a scripted tracker control: the tests choose
// the tracks and the visual-stationarity results of every frame set and see
// every call the session makes on the filter. The device rests with the IMU
// frame level (gravity along -z), so the filter initialises from gravity at
// the first frame set after 0.05 s of IMU samples. Test thread only.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"
#include "odometry/visual_update/output.hpp"
#include "odometry/session.hpp"
#include "odometry/sensors/synced_sample.hpp"
#include "odometry/tracker_control.hpp"
#include "slam/pose_sample.hpp"
#include "tests/odometry/ekf/recording_ekf.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set.hpp"

namespace test {

// What the fake tracker control reports for the next frame sets, and what it saw.
struct TrackerScript {
    std::vector<tracker::Feature> features;
    int visualStationarity = odometry::TrackerControl::STATIONARITY_MOVING;
    bool visuallyStationary = false;
    double frameSetInterval = 0.0;
    int applies = 0;
    std::vector<int> removed;
};

class FakeTrackerControl : public odometry::TrackerControl {
public:
    explicit FakeTrackerControl(TrackerScript &script) : script(script) {}
    void apply(const odometry::OpticalFlowPredictorCallbacks &, std::shared_ptr<tracker::FrameSet>,
               const Input &, Output &output) override {
        ++script.applies;
        output.features = script.features;
        output.visualStationarity = script.visualStationarity;
        output.visuallyStationary = script.visuallyStationary;
        output.frameSetInterval = script.frameSetInterval;
    }
    void removeTrack(int trackId) override { script.removed.push_back(trackId); }
    void resetStationarityReference() override {}
    void setDebugPublisher(odometry::DebugPublisher *) override {}

private:
    TrackerScript &script;
};

// The default settings, without the checks that need real images.
inline odometry::Parameters sessionParameters() {
    odometry::Parameters parameters;
    parameters.tracker.duplicateFrameCheck = false;
    parameters.odometry.ekfInitEnabled = false;
    return parameters;
}

class SessionHarness {
public:
    static constexpr double IMU_STEP = 0.01;

    explicit SessionHarness(const odometry::Parameters &settings,
                            odometry::Barometer *barometer = nullptr)
        : parameters(settings),
          builder(parameters, smallStereoViews()) {
        components.ekf = [this](const odometry::Parameters &p) {
            auto filter = std::make_unique<RecordingEkf>(odometry::EKF::create(p));
            ekf = filter.get();
            return filter;
        };
        components.trackerControl = [this](const odometry::Parameters &) {
            return std::make_unique<FakeTrackerControl>(tracker);
        };
        session = odometry::Session::create(parameters, nullptr, barometer, components);
    }

    SessionHarness(const SessionHarness &) = delete;
    SessionHarness &operator=(const SessionHarness &) = delete;

    // The device level, its accelerometer reading gravity upwards; the
    // gyroscope reads `gyroscope` (at rest by default).
    odometry::SyncedSample imuSample(double t) const {
        odometry::SyncedSample sample;
        sample.imu.time = t;
        sample.imu.accelerometerTime = t;
        sample.imu.accelerometer = Eigen::Vector3d(0.0, 0.0, parameters.odometry.gravity);
        sample.imu.gyroscope = gyroscope;
        return sample;
    }

    // Two small textured images, different in every frame set.
    std::shared_ptr<tracker::FrameSet> frameSet(double t) {
        const int sequence = frameSets++;
        std::vector<cv::Mat> images = {texturedImage(32, 24, 100u + 2u * sequence),
                                       texturedImage(32, 24, 101u + 2u * sequence)};
        std::shared_ptr<tracker::FrameSet> set = builder.make(images, t, 1000 + sequence);
        set->sequenceNumber = sequence;
        return set;
    }

    odometry::BackEnd::ProcessResult process(const odometry::SyncedSample &sample,
                                             const std::vector<slam::PoseSample> &poses = {}) {
        output = odometry::Output();
        return session->process(sample, poses, nullptr, gnssConverter, nullptr, output);
    }

    // IMU samples every 10 ms from `time` to `end` (exclusive), a frame set
    // on every `frameEvery`-th one; returns the results of the frame samples.
    std::vector<odometry::BackEnd::ProcessResult> run(double end, int frameEvery = 5) {
        std::vector<odometry::BackEnd::ProcessResult> results;
        for (; time < end - 1e-9; time += IMU_STEP) {
            odometry::SyncedSample sample = imuSample(time);
            const bool frame = ++imuCount % frameEvery == 0;
            if (frame) sample.frameSet = frameSet(time);
            const auto result = process(sample);
            if (frame) results.push_back(result);
        }
        return results;
    }

    // Runs until the filter is initialised (the first frame set after 0.05 s).
    void initialize() {
        while (session->needsInitialPose()) run(time + IMU_STEP, 1);
    }

    odometry::Parameters parameters;
    FrameSetBuilder builder;
    TrackerScript tracker;
    odometry::Session::Components components;
    RecordingEkf *ekf = nullptr;
    Optional<util::GnssConverter> gnssConverter;
    std::unique_ptr<odometry::Session> session;
    odometry::Output output;
    Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
    double time = 0.0;
    int imuCount = 0;
    int frameSets = 0;
};

} // namespace test

#endif
