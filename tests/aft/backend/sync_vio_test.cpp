// The AFT VIO side driven directly: a level rig at rest (IMU at 200 Hz) with
// a small stereo pair every sixth sample, and a scripted SLAM back end on the
// inline channel that counts the updates it receives.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aft/backend/sync_slam.hpp"
#include "aft/backend/sync_vio.hpp"
#include "config/parameters.hpp"
#include "odometry/slam_aft.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/render.hpp"
#include "tracker/frame/frame_set.hpp"

namespace {

struct BackEndLog {
    int updates = 0;
    int withFrameSet = 0;
    // Of the first update: its frame time and whether its oldest key frame
    // carries the velocity-and-biases prior.
    double firstTime = -1.0;
    bool firstPrior = false;
};

class CountingBackEnd : public aft::SyncSlam {
public:
    explicit CountingBackEnd(BackEndLog &log) : log(log) {}
    void process(aft::VioToSlamMessage &message, aft::SlamToVioResponse &response) override {
        if (log.updates++ == 0 && message.frameSet && message.map && message.map->keyFrameCount() > 0) {
            log.firstTime = message.frameSet->time;
            const int oldest = message.map->keyFrames().begin()->first;
            log.firstPrior = message.map->findVioConstraint(oldest, slam::VioConstraint::KIND_VIO_PRIOR) != nullptr;
        }
        if (message.frameSet) ++log.withFrameSet;
        aft::reusedMap(response.map);
        response.sharedVariables.clear();
    }

private:
    BackEndLog &log;
};

class VioDriver {
public:
    explicit VioDriver(const odometry::Parameters &settings, aft::SyncSlamFactory backEnd = {})
        : parameters(settings), builder(parameters, test::smallStereoViews()),
          vio(aft::createSyncVio(parameters, nullptr, nullptr, std::move(backEnd))) {}

    // One IMU sample; with a frame also the frame step. Returns whether a
    // frame step ran.
    bool step(bool withFrame) {
        odometry::AftImuSample sample;
        sample.time = time;
        sample.hasFrame = withFrame;
        sample.accelerometer = Eigen::Vector3f(0.0f, 0.0f, 9.81f);
        time += 0.005;
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        if (!vio->addVioSample(sample, position, orientation)) return false;
        const int n = frames++;
        input.frameSet = builder.make({test::texturedImage(32, 24, 10u + 2u * n), test::texturedImage(32, 24, 11u + 2u * n)},
                                      sample.time, n);
        input.trackerData.sequenceIndex = n;
        return vio->processFrame(input, output);
    }

    // Frame steps until `count` of them ran.
    void run(int count) {
        for (int ran = 0, i = 1; ran < count; ++i) ran += step(i % 6 == 0) ? 1 : 0;
    }

    odometry::Parameters parameters;
    test::FrameSetBuilder builder;
    std::unique_ptr<slam::SlamAft> vio;
    odometry::AftFrameInput input;
    odometry::Output output;
    double time = 0.0;
    int frames = 0;
};

TEST(AftVioSide, FrameBeforeAnySampleOnlyResetsTheOutput) {
    VioDriver driver{odometry::Parameters()};
    driver.output.status = odometry::Output::STATUS_TRACKING;
    driver.output.time = 5.0;
    EXPECT_FALSE(driver.vio->processFrame(driver.input, driver.output));
    EXPECT_EQ(driver.output.status, odometry::Output::STATUS_INITIALIZING);
    EXPECT_EQ(driver.output.time, 0.0);
    // A sample without a frame set begins no key frame: still no frame step.
    EXPECT_FALSE(driver.step(false));
    EXPECT_FALSE(driver.vio->processFrame(driver.input, driver.output));
}

TEST(AftVioSide, UpdatesGoToTheBackEndOnlyOnSynchronisationFrames) {
    // Plain responses from a locally adjusting back end: the window runs
    // alone for 5 s (tilt and biases settle first), and the back end's first
    // key frame then carries the learnt states without the zero-mean prior,
    // with one camera as with two. Without the local adjustment and in the
    // prior mode a stereo window joins at once, and its back end's first key
    // frame takes the prior.
    const struct {
        const char *mode;
        bool stereo;
        bool priorMode;
        bool local;
        double joinSeconds;
        bool prior;
    } cases[] = {{"plain stereo", true, false, true, 5.0, false},
                 {"plain mono", false, false, true, 5.0, false},
                 {"plain stereo without local adjustment", true, false, false, 0.0, true},
                 {"prior stereo", true, true, true, 0.0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        odometry::Parameters parameters;
        parameters.tracker.useStereo = c.stereo;
        parameters.slam.useSlam = true;
        parameters.slam.asyncSlam = false;
        parameters.slam.aftFullMarginalization = c.priorMode;
        parameters.slam.localBaEnabled = c.local;
        BackEndLog log;
        VioDriver driver(parameters, [&log](const odometry::Parameters &, slam::DebugPublisher *) {
            return std::make_unique<CountingBackEnd>(log);
        });
        const int interval = static_cast<int>(parameters.slam.keyframeCandidateInterval);
        const int skipped = static_cast<int>(parameters.slam.slamStartKeyFrames);
        // Frames are 30 ms apart: the window joins on the first frame at or
        // after the delay, synchronises on every interval-th frame counted
        // from the first, and its warm-up counts from the join.
        const int joinCount = static_cast<int>(std::ceil(c.joinSeconds / 0.03 - 1e-9)) + 1;
        const int firstSync = (joinCount + interval - 1) / interval * interval;
        const int firstUpdate = firstSync + skipped * interval;
        driver.run(firstUpdate - 1);
        EXPECT_EQ(log.updates, 0);
        driver.run(1);
        EXPECT_EQ(log.updates, 1);
        EXPECT_GE(log.firstTime, c.joinSeconds);
        EXPECT_EQ(log.firstPrior, c.prior);
        driver.run(interval - 1);
        EXPECT_EQ(log.updates, 1);
        driver.run(1);
        EXPECT_EQ(log.updates, 2);
        // Each update ends with the newest key frame, so its frames travel.
        EXPECT_EQ(log.withFrameSet, 2);
    }
}

} // namespace
