#ifndef TERVALO_TESTS_ODOMETRY_SAMPLE_SYNC_RECORDER_HPP
#define TERVALO_TESTS_ODOMETRY_SAMPLE_SYNC_RECORDER_HPP

// Test helpers for the input synchroniser: a consumer that records what it is
// given, and small input builders. The recorder is used from the processing
// thread; tests read it only after processing has visibly finished.

#include <memory>
#include <string>
#include <vector>

#include "odometry/sample_sync.hpp"
#include "tracker/frame/frame_set.hpp"

namespace test {

struct SampleRecorder {
    std::vector<odometry::SyncedSample> samples;
    std::vector<std::vector<slam::PoseSampleMaybeWgs>> poses;
    std::vector<std::vector<odometry::SampleSync::Trigger>> triggers;
    // What the consumer returns.
    bool result = true;

    odometry::SampleSync::Consumer consumer() {
        return [this](odometry::SyncedSample &sample,
                      const std::vector<slam::PoseSampleMaybeWgs> &duePoses,
                      const std::vector<odometry::SampleSync::Trigger> &dueTriggers) {
            samples.push_back(sample);
            poses.push_back(duePoses);
            triggers.push_back(dueTriggers);
            return result;
        };
    }

    std::vector<double> imuTimes() const {
        std::vector<double> times;
        for (const auto &sample : samples) times.push_back(sample.imu.time);
        return times;
    }

    // IMU times of the samples that carry a frame set.
    std::vector<double> frameImuTimes() const {
        std::vector<double> times;
        for (const auto &sample : samples) {
            if (sample.frameSet) times.push_back(sample.imu.time);
        }
        return times;
    }
};

inline odometry::SampleSync::Settings synchronousSettings() {
    odometry::SampleSync::Settings settings;
    settings.vioThread = false;
    return settings;
}

inline std::shared_ptr<tracker::FrameSet> frameAt(double time, int frameNumber = 0) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->time = time;
    frameSet->inputTime = time;
    frameSet->frameNumber = frameNumber;
    return frameSet;
}

inline odometry::ImuSample imuAt(double time) {
    odometry::ImuSample sample;
    sample.time = time;
    sample.accelerometerTime = time;
    sample.gyroscope = Eigen::Vector3d(time, 0.0, 0.0);
    sample.accelerometer = Eigen::Vector3d(0.0, 0.0, 9.8);
    return sample;
}

inline std::size_t countOf(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace test

#endif
