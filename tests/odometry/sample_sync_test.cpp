/*
 * Feeds a sensor synchroniser with hand-made frame sets, IMU samples and auxiliary records, then
 * checks what its consumer receives and what is printed to stderr. Nearly all tests use
 * synchronous settings, where frame and auxiliary inputs only queue and a later IMU call or task
 * runs the consumer on the calling thread. An IMU sample is held until a newer one arrives, so the
 * tests usually feed at least one sample beyond the last they expect back. The recorder keeps the
 * samples, poses and triggers handed to the consumer. Expected times and texts are compared
 * exactly, so the order of inputs and their time steps matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/sample_sync.hpp"
#include "tests/odometry/sample_sync_recorder.hpp"
#include "util/lidar_sample.hpp"

using odometry::SampleSync;
using test::frameAt;
using test::imuAt;
using test::SampleRecorder;

namespace {

// Adds IMU samples at first, first + step, ... up to and including last.
void addImuRange(SampleSync &sync, double first, double last, double step) {
    // Times are built by repeated addition, so the inclusive end relies on steps that binary
    // floating point holds exactly, such as 0.0625 or 0.125. A step like 0.1 would gather rounding
    // error and could miss the last sample, and the exact time comparisons in the tests would
    // fail. The step must be positive or the loop does not end.
    for (double t = first; t <= last; t += step) sync.addImu(imuAt(t));
}

// The x coordinate repeats the time, so a test can tell from the position alone that a pose
// arrived with its own data.
slam::PoseSampleMaybeWgs poseAt(double time) {
    slam::PoseSampleMaybeWgs pose;
    pose.time = time;
    pose.position = Eigen::Vector3d(time, 0.0, 0.0);
    return pose;
}

// Keeps the order of the input, which lets callers check the sorting of poses as well as the
// selection.
std::vector<double> poseTimes(const std::vector<slam::PoseSampleMaybeWgs> &poses) {
    std::vector<double> times;
    for (const auto &pose : poses) times.push_back(pose.time);
    return times;
}

} // namespace

TEST(SampleSyncFrames, DuplicateFramesReportedAtOneTenHundred) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    sync->addFrameSet(frameAt(1.0));
    testing::internal::CaptureStderr();
    // The count in the message leaves out the accepted first frame set: 120 repeats give counts 1
    // to 120, of which only 1, 10 and 100 are printed.
    for (int i = 0; i < 120; ++i) sync->addFrameSet(frameAt(1.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n"
              "Tervalo WARN: Duplicate or unordered frame timestamps, discarded frame count 10\n"
              "Tervalo WARN: Duplicate or unordered frame timestamps, discarded frame count 100\n");

    // Only the first frame set was accepted.
    addImuRange(*sync, 0.875, 1.25, 0.0625);
    ASSERT_EQ(recorder.frameImuTimes(), std::vector<double>{1.0});
    // The last recorded sample is the one with the frame set, because IMU samples after 1.0 stay
    // queued while no further frame set is due.
    EXPECT_EQ(recorder.samples.back().frameSet->sequenceNumber, 0);
}

TEST(SampleSyncFrames, TimeJumpsBackReportedOncePerSynchroniser) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    sync->addFrameSet(frameAt(300.0));
    testing::internal::CaptureStderr();
    // One input gives two messages: the jump back by 200 s has its own warning, and the discarded
    // frame set is also counted like a duplicate.
    sync->addFrameSet(frameAt(100.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Frame timestamps should increase monotonically, but 300.000000s was "
              "followed by 100.000000s.\n"
              "Tervalo WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n");
    // The IMU jump from 500 to 200 stays silent because frames and IMU samples share one report
    // per synchroniser, and the frame jump above has used it.
    testing::internal::CaptureStderr();
    sync->addImu(imuAt(500.0));
    sync->addImu(imuAt(200.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A fresh synchroniser has its report unused, so the first IMU jump is printed and the second,
    // from 300 to 100, is not.
    auto imuOnly = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    imuOnly->addImu(imuAt(500.0));
    testing::internal::CaptureStderr();
    imuOnly->addImu(imuAt(300.0));
    imuOnly->addImu(imuAt(100.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: IMU timestamps should increase monotonically, but 500.000000s was "
              "followed by 300.000000s.\n");
}

TEST(SampleSyncFrames, FullQueueKeepsEveryOtherFrame) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    testing::internal::CaptureStderr();
    // Eleven frame sets arrive without IMU data, so none can be processed. The eleventh overflows
    // the queue, which is then thinned by five instead of losing only its oldest entry.
    for (int i = 0; i <= 10; ++i) sync->addFrameSet(frameAt(i, 100 + i));
    // Ten seconds of data in no time after a drop: also the input-rate hint.
    const std::string text = testing::internal::GetCapturedStderr();
    // The three warnings are the drop itself and the two lines of the rate hint. The ratio depends
    // on wall-clock time, so the text is checked in pieces around that number.
    EXPECT_EQ(test::countOf(text, "Tervalo WARN"), 3u) << text;
    EXPECT_EQ(text.find("Tervalo WARN: Dropping 5 frames! Cause: No IMU input\n"
                        "Tervalo WARN: Data is likely being input too fast to VIO (ratio "),
              0u)
        << text;
    EXPECT_NE(text.find("), causing frames to be dropped.\n"
                        "Tervalo WARN:   If you are playing back data from the disk, please add "
                        "delay between inputs, or set the parameter `blockingReplay: True` or "
                        "`vioThread: False` to make VIO API calls blocking.\n"),
              std::string::npos)
        << text;

    // The IMU data runs past 10.0 so that the last frame set also gets a sample with a successor.
    addImuRange(*sync, 0.0, 10.5, 0.0625);
    std::vector<int> sequence, numbers;
    for (const auto &sample : recorder.samples) {
        if (!sample.frameSet) continue;
        sequence.push_back(sample.frameSet->sequenceNumber);
        numbers.push_back(sample.frameSet->frameNumber);
    }
    // Sequence numbers are given on input, before the drop, so the gaps show which frame sets were
    // lost. The caller's own frame numbers show the same gaps, offset by 100.
    EXPECT_EQ(sequence, (std::vector<int>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(numbers, (std::vector<int>{100, 102, 104, 106, 108, 110}));
    EXPECT_EQ(recorder.frameImuTimes(), (std::vector<double>{0, 2, 4, 6, 8, 10}));
}

TEST(SampleSyncFrames, DropCauses) {
    struct Case {
        const char *cause;
        std::function<void(SampleSync &)> imuBefore;
    };
    // The reported cause depends on how far the IMU data reaches when the queue overflows. In the
    // second case the newest IMU sample is at 0.015625 and the oldest frame set at 1.0, so the
    // lead is 0.984375 s, printed as 0.9844. In the third case the IMU data already covers all the
    // frame sets, which leaves slow processing as the explanation.
    const Case cases[] = {
        {"Cause: No IMU input", [](SampleSync &) {}},
        {"Likely cause: Frames are ahead of IMU by 0.9844s",
         [](SampleSync &sync) { addImuRange(sync, 0.0, 0.015625, 0.015625); }},
        {"Likely cause: VIO is running too slow (To check CPU use, set parameter "
         "systemMetricsRecordIntervalSeconds: 10)",
         [](SampleSync &sync) { addImuRange(sync, 0.0, 2.0, 0.015625); }},
    };
    for (const Case &c : cases) {
        SampleRecorder recorder;
        auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
        c.imuBefore(*sync);
        testing::internal::CaptureStderr();
        // The frame sets span only 10/64 s, and the exact comparison below expects no input-rate
        // hint, unlike the test with ten seconds of frames.
        for (int i = 0; i <= 10; ++i) sync->addFrameSet(frameAt(1.0 + i / 64.0));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Tervalo WARN: Dropping 5 frames! ") + c.cause + "\n");
    }
}

TEST(SampleSyncFrames, BlockingInputDropsInsteadOfDeadlocking) {
    SampleRecorder recorder;
    SampleSync::Settings settings;
    settings.blockingReplay = true;
    // With room for two frame sets and no IMU data, nothing can empty the queue. Blocking on the
    // third input would therefore wait forever, since the same caller would have to supply the IMU
    // samples.
    settings.maxFrameQueueSize = 2;
    auto sync = SampleSync::create(settings, recorder.consumer());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) sync->addFrameSet(frameAt(i));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: dropping frame instead of blocking to avoid deadlock\n");
}

TEST(SampleSyncFrames, ProcessingTimeAndSequenceNumber) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    // The shift is subtracted from the input time, so the frame sets at 1.0 and 2.0 are matched at
    // 0.75 and 1.75. The original time is kept in inputTime.
    sync->setTimeShift(0.25);
    sync->addFrameSet(frameAt(1.0, 7));
    sync->addFrameSet(frameAt(2.0, 8));
    // IMU times are not shifted. The sample at 0.75 is the partner of the first frame set, but it
    // is also the newest one and so cannot leave yet.
    addImuRange(*sync, 0.0, 0.75, 0.125);
    EXPECT_TRUE(recorder.frameImuTimes().empty());  // 0.75 waits for its successor
    sync->addImu(imuAt(0.875));
    ASSERT_EQ(recorder.frameImuTimes(), std::vector<double>{0.75});
    const tracker::FrameSet &first = *recorder.samples.back().frameSet;
    EXPECT_EQ(first.time, 0.75);
    EXPECT_EQ(first.inputTime, 1.0);
    EXPECT_EQ(first.frameNumber, 7);
    EXPECT_EQ(first.sequenceNumber, 0);

    // Continues at 1.0, one step after the last sample, and ends at 1.875 so that 1.75 has a
    // successor.
    addImuRange(*sync, 1.0, 1.875, 0.125);
    ASSERT_EQ(recorder.frameImuTimes(), (std::vector<double>{0.75, 1.75}));
    EXPECT_EQ(recorder.samples.back().frameSet->sequenceNumber, 1);
}

TEST(SampleSyncFrames, FrameRateLimiterDropsTheOldest) {
    SampleRecorder recorder;
    SampleSync::Settings settings = test::synchronousSettings();
    settings.frameRateLimiter = true;
    auto sync = SampleSync::create(settings, recorder.consumer());
    // Processed at 1 Hz, then input at 4 Hz without processing.
    for (double t : {0.0, 1.0, 2.0}) sync->addFrameSet(frameAt(t));
    // Ends one step past 2.0 so that all three frame sets are processed and the queue is empty
    // before the faster input begins.
    addImuRange(*sync, 0.0, 2.0625, 0.0625);
    ASSERT_EQ(recorder.frameImuTimes(), (std::vector<double>{0.0, 1.0, 2.0}));
    testing::internal::CaptureStderr();
    // Six frame sets, at 2.25 to 3.5, queue up with no IMU call between them, so nothing is
    // processed while the limiter makes its decisions.
    for (double t = 2.25; t <= 3.5; t += 0.25) sync->addFrameSet(frameAt(t));
    const std::string line = "Tervalo WARN: Dropping frames! VIO is running too slow or data is "
                             "being input too fast. (warning from frame rate limiter)\n";
    // Dropping every third, then every second frame set, by sequence number.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    addImuRange(*sync, 2.125, 3.5625, 0.0625);
    // Two warnings match two lost frame sets. The missing ones are 2.25 and 2.5, the oldest in the
    // queue, and not the ones being added when the limiter acted.
    EXPECT_EQ(recorder.frameImuTimes(), (std::vector<double>{0.0, 1.0, 2.0, 2.75, 3.0, 3.25, 3.5}));
}

TEST(SampleSyncRelease, DefaultWaitsForTheNextFrameSet) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    addImuRange(*sync, 0.0, 0.5, 0.125);
    sync->addFrameSet(frameAt(0.625));
    EXPECT_TRUE(recorder.samples.empty());  // not processed by the frame input

    // The IMU data has now reached the frame time, which frees the samples before it. The sample
    // at 0.625 is the one that will carry the frame set, but it is the newest and must wait.
    sync->addImu(imuAt(0.625));
    EXPECT_EQ(recorder.imuTimes(), (std::vector<double>{0.0, 0.125, 0.25, 0.375, 0.5}));
    EXPECT_TRUE(recorder.frameImuTimes().empty());
    sync->addImu(imuAt(0.75));
    EXPECT_EQ(recorder.frameImuTimes(), std::vector<double>{0.625});
    // No frame set is due: nothing more until one arrives.
    addImuRange(*sync, 0.875, 1.5, 0.125);
    // Six samples are those from 0.0 to 0.625. The ones from 0.75 onwards are held until another
    // frame set arrives.
    EXPECT_EQ(recorder.samples.size(), 6u);
    EXPECT_TRUE(recorder.samples.back().lidar.empty());
}

TEST(SampleSyncRelease, FrameSetGoesWithTheNearerImuSample) {
    struct Case {
        double frameTime;
        double imuTime;
    };
    // IMU samples every 0.125 s; an equal distance goes to the later sample.
    const Case cases[] = {{0.65, 0.625}, {0.6875, 0.75}, {0.7, 0.75}};
    // The neighbours are 0.625 and 0.75. A frame set at 0.65 is 0.025 from the first and 0.1 from
    // the second, so it takes 0.625; 0.7 is nearer to 0.75; 0.6875 is 0.0625 from both and takes
    // the later one.
    for (const Case &c : cases) {
        SampleRecorder recorder;
        auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
        sync->addFrameSet(frameAt(c.frameTime));
        addImuRange(*sync, 0.0, 1.0, 0.125);
        EXPECT_EQ(recorder.frameImuTimes(), std::vector<double>{c.imuTime}) << c.frameTime;
    }
}

TEST(SampleSyncRelease, WithoutWaitingForFrames) {
    SampleRecorder recorder;
    SampleSync::Settings settings = test::synchronousSettings();
    // Without this wait a sample needs only a successor to be released, so a single IMU input
    // yields nothing and each further one frees the sample before it.
    settings.syncWaitForFrames = false;
    auto sync = SampleSync::create(settings, recorder.consumer());
    sync->addImu(imuAt(0.0));
    EXPECT_TRUE(recorder.samples.empty());
    addImuRange(*sync, 0.125, 0.5, 0.125);
    EXPECT_EQ(recorder.imuTimes(), (std::vector<double>{0.0, 0.125, 0.25, 0.375}));
    // A frame set that arrives late goes with the next released sample.
    sync->addFrameSet(frameAt(0.25));
    // Releases the sample at 0.5. The samples around 0.25 have already gone to the consumer, so
    // the late frame set is attached here instead of being lost.
    sync->addImu(imuAt(0.625));
    EXPECT_EQ(recorder.frameImuTimes(), std::vector<double>{0.5});
}

TEST(SampleSyncRelease, ImuDuplicatesAndGaps) {
    SampleRecorder recorder;
    SampleSync::Settings settings = test::synchronousSettings();
    settings.syncWaitForFrames = false;
    auto sync = SampleSync::create(settings, recorder.consumer());
    sync->addImu(imuAt(1.0));
    testing::internal::CaptureStderr();
    // There are 61 samples with the same time. A duplicate counts as a successor, so 60 of them
    // are released and the last one stays queued.
    for (int i = 0; i < 60; ++i) sync->addImu(imuAt(1.0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Duplicate IMU timestamps, count 1\n"
              "Tervalo WARN: Duplicate IMU timestamps, count 50\n");
    EXPECT_EQ(recorder.samples.size(), 60u);  // duplicates are still processed

    testing::internal::CaptureStderr();
    sync->addImu(imuAt(1.5));  // gaps matter only once frames flow
    sync->addFrameSet(frameAt(2.0));
    // The step of 0.0625 after the frame set gives no warning, while the next one of 0.25 does.
    // The earlier jump from 1.0 to 1.5 was larger but came before any frame set.
    sync->addImu(imuAt(1.5625));
    sync->addImu(imuAt(1.8125));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Large time gap between IMU samples: 0.2500s\n"
              "Tervalo WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

TEST(SampleSyncRelease, OtherReleaseConditions) {
    {  // a full IMU buffer stops waiting for frames
        SampleRecorder recorder;
        SampleSync::Settings settings = test::synchronousSettings();
        // Eight samples go in, five come out and three remain, so release starts when four are
        // queued, not when a fifth arrives. The five releases print only two warnings.
        settings.maxSampleQueueSize = 4;
        auto sync = SampleSync::create(settings, recorder.consumer());
        testing::internal::CaptureStderr();
        addImuRange(*sync, 0.0, 0.875, 0.125);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(recorder.imuTimes(), (std::vector<double>{0.0, 0.125, 0.25, 0.375, 0.5}));
        EXPECT_EQ(test::countOf(
                      text, "Tervalo WARN: IMU buffer max size exceeded, not waiting for more frames\n"),
                  2u)
            << text;
    }
    {  // before the first frame set, when asked
        SampleRecorder recorder;
        SampleSync::Settings settings = test::synchronousSettings();
        settings.processImuBeforeFirstFrame = true;
        auto sync = SampleSync::create(settings, recorder.consumer());
        addImuRange(*sync, 0.0, 0.25, 0.125);
        EXPECT_EQ(recorder.imuTimes(), (std::vector<double>{0.0, 0.125}));
        // A queued frame set ends the early release. The sample at 0.25 has a successor at 0.375
        // but now waits until the IMU data reaches 1.0.
        sync->addFrameSet(frameAt(1.0));
        sync->addImu(imuAt(0.375));
        EXPECT_EQ(recorder.samples.size(), 2u);
    }
    {  // the buffer must cover a time span
        SampleRecorder recorder;
        SampleSync::Settings settings = test::synchronousSettings();
        settings.syncWaitForFrames = false;
        // Samples at 0.0 and 0.125 span only half of the required time. Adding 0.25 makes the span
        // exactly 0.25, which is enough for one release; the remaining two span 0.125 again, so
        // the loop stops there.
        settings.minImuBufferSeconds = 0.25;
        auto sync = SampleSync::create(settings, recorder.consumer());
        addImuRange(*sync, 0.0, 0.125, 0.125);
        EXPECT_TRUE(recorder.samples.empty());
        sync->addImu(imuAt(0.25));
        EXPECT_EQ(recorder.imuTimes(), std::vector<double>{0.0});
    }
}

TEST(SampleSyncRelease, EveryAuxiliaryKindIsAttached) {
    SampleRecorder recorder;
    SampleSync::Settings settings = test::synchronousSettings();
    settings.syncWaitForFrames = false;
    auto sync = SampleSync::create(settings, recorder.consumer());
    Optional<double> temperature;
    temperature = 290.0;
    // The world field is taken when the measurement is added, not when it is released. This record
    // therefore keeps a zero world field although one is set before any IMU sample arrives.
    sync->addMagnetometer(1.0, Eigen::Vector3d(1, 2, 3));  // before any world field
    sync->setWorldMagneticField(0.0, Eigen::Vector3d(0, 20, -40));
    sync->addBarometer(1.0, 1000.0, temperature);
    sync->addAltitude(1.0, 12.5f);
    sync->addHeading(1.0, 90.0f);
    odometry::SpeedSample speed;
    speed.time = 1.0;
    speed.speed = 2.0;
    speed.variance = 0.5;
    sync->addSpeed(speed);
    odometry::VelocitySample velocity;
    velocity.time = 1.0;
    velocity.velocity = Eigen::Vector3d(1, 0, 0);
    sync->addVelocity(velocity);
    sync->addImu(imuAt(1.0));
    // Serves only as the successor that releases the sample at 1.0, to which all the records above
    // are attached together.
    sync->addImu(imuAt(1.125));

    ASSERT_EQ(recorder.samples.size(), 1u);
    const odometry::SyncedSample &s = recorder.samples[0];
    ASSERT_TRUE(s.magnetometer.has_value());
    EXPECT_EQ(s.magnetometer->field, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(s.magnetometer->worldField, Eigen::Vector3d::Zero());
    ASSERT_TRUE(s.barometer.has_value());
    EXPECT_EQ(s.barometer->pressure, 1000.0);
    EXPECT_EQ(*s.barometer->temperature, 290.0);
    ASSERT_TRUE(s.altitude.has_value());
    EXPECT_EQ(s.altitude->altitude, 12.5f);
    // The altitude call takes no variance, so the attached record carries zero, while the speed
    // variance of 0.5 is passed through.
    EXPECT_EQ(s.altitude->variance, 0.0);
    ASSERT_TRUE(s.heading.has_value());
    EXPECT_EQ(s.heading->heading, 90.0f);
    ASSERT_TRUE(s.speed.has_value());
    EXPECT_EQ(s.speed->variance, 0.5);
    ASSERT_TRUE(s.velocity.has_value());
    EXPECT_FALSE(s.velocity->generated);
    EXPECT_FALSE(s.vps.has_value());

    // Added after the world field was set, so this record carries it. It is newer than the sample
    // at 1.125 and waits for the one at 1.25, which the input at 1.375 releases.
    sync->addMagnetometer(1.25, Eigen::Vector3d(4, 5, 6));
    sync->addImu(imuAt(1.25));
    sync->addImu(imuAt(1.375));
    ASSERT_TRUE(recorder.samples.back().magnetometer.has_value());
    EXPECT_EQ(recorder.samples.back().magnetometer->worldField, Eigen::Vector3d(0, 20, -40));
}

TEST(SampleSyncRelease, AuxiliaryMatchingWindow) {
    SampleSync::Settings settings = test::synchronousSettings();
    settings.syncWaitForFrames = false;
    {
        // [5.0, 6.2]: attached at 5.0; the record at 5.5 queued at that moment
        // stays for the sample at 5.5; the stale one at 1.0 is removed with them.
        SampleRecorder recorder;
        auto sync = SampleSync::create(settings, recorder.consumer());
        // Each altitude also serves as its own time, so the attached value tells which record was
        // chosen.
        for (float altitude : {1.0f, 5.0f, 5.5f}) sync->addAltitude(altitude, altitude);
        addImuRange(*sync, 4.5, 7.0, 0.5);
        std::vector<float> attached;
        for (const auto &sample : recorder.samples) {
            // The value -1 marks a sample without an altitude. The record at 5.5 is used only
            // once: the sample at 6.0 gets none, although 5.5 is still inside its window.
            attached.push_back(sample.altitude.has_value() ? sample.altitude->altitude : -1.0f);
        }
        EXPECT_EQ(recorder.imuTimes(), (std::vector<double>{4.5, 5.0, 5.5, 6.0, 6.5}));
        EXPECT_EQ(attached, (std::vector<float>{-1.0f, 5.0f, 5.5f, -1.0f, -1.0f}));
    }
    // A limit of 1.25 is exact in binary, so the edge can be tested without rounding: 6.25 - 5.0
    // equals the limit and matches, while 6.375 - 5.0 = 1.375 does not.
    settings.auxiliaryMaxTimeDifference = 1.25;
    for (double imuTime : {6.25, 6.375}) {  // the window's end is inclusive
        SampleRecorder recorder;
        auto sync = SampleSync::create(settings, recorder.consumer());
        sync->addHeading(5.0, 45.0f);
        sync->addImu(imuAt(imuTime));
        sync->addImu(imuAt(imuTime + 0.125));
        ASSERT_EQ(recorder.samples.size(), 1u);
        EXPECT_EQ(recorder.samples[0].heading.has_value(), imuTime == 6.25) << imuTime;
    }
}

TEST(SampleSyncRelease, MagnetometerNearestAndLagging) {
    SampleSync::Settings settings = test::synchronousSettings();
    settings.syncWaitForFrames = false;
    {
        SampleRecorder recorder;
        auto sync = SampleSync::create(settings, recorder.consumer());
        // All three records are queued before the first release. The sample at 1.0 must skip
        // 0.875, which is also inside its window, and leave 1.125 for the next sample.
        for (double t : {0.875, 1.0, 1.125}) sync->addMagnetometer(t, Eigen::Vector3d(t, 0, 0));
        addImuRange(*sync, 1.0, 1.25, 0.125);
        ASSERT_EQ(recorder.samples.size(), 2u);
        EXPECT_EQ(recorder.samples[0].magnetometer->time, 1.0);
        EXPECT_EQ(recorder.samples[1].magnetometer->time, 1.125);
    }
    {
        SampleRecorder recorder;
        auto sync = SampleSync::create(settings, recorder.consumer());
        for (double t : {0.0, 1.0, 2.0}) sync->addMagnetometer(t, Eigen::Vector3d(t, 0, 0));
        testing::internal::CaptureStderr();
        // The sample at 10.0 accepts nothing older than 10.0 - 1.2 = 8.8, so all three records are
        // too old, yet only one line is printed.
        addImuRange(*sync, 10.0, 10.125, 0.125);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Tervalo WARN: Discarded magnetometer sample count is 1. Magnetometer is "
                  "lagging over 1.20s behind IMU.\n");
        ASSERT_EQ(recorder.samples.size(), 1u);
        EXPECT_FALSE(recorder.samples[0].magnetometer.has_value());
    }
}

TEST(SampleSyncRelease, LidarGoesWithFrameSets) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    std::vector<std::shared_ptr<util::LidarSample>> lidars;
    // The three times cover each outcome for the frame set at 5.0: 0.5 is too old, 4.0 is 1.0 s
    // old and fits, and 5.5 lies ahead and must stay queued.
    for (double t : {0.5, 4.0, 5.5}) {
        lidars.push_back(std::make_shared<util::LidarSample>());
        lidars.back()->time = t;
        sync->addLidar(lidars.back());
    }
    sync->addFrameSet(frameAt(5.0));
    testing::internal::CaptureStderr();
    addImuRange(*sync, 4.9375, 5.0625, 0.0625);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: discarding lidar sample at 0.500000\n");
    ASSERT_EQ(recorder.samples.size(), 2u);
    EXPECT_TRUE(recorder.samples[0].lidar.empty());  // no frame set: no lidar
    ASSERT_EQ(recorder.samples[1].lidar.size(), 1u);
    // Compares pointers, so the consumer must get the very object that was added, not a copy.
    EXPECT_EQ(recorder.samples[1].lidar[0], lidars[1]);
    // The only owner left is the vector in this test, so the discarded sample no longer occupies
    // the queue.
    EXPECT_EQ(lidars[0].use_count(), 1);  // released

    // The next frame set picks up the lidar sample at 5.5 that the first one left behind.
    sync->addFrameSet(frameAt(6.0));
    addImuRange(*sync, 5.125, 6.0625, 0.0625);
    ASSERT_EQ(recorder.samples.back().lidar.size(), 1u);
    EXPECT_EQ(recorder.samples.back().lidar[0], lidars[2]);
}

TEST(SampleSyncRelease, PosesInTimeOrderWithinTheWindow) {
    SampleRecorder recorder;
    SampleSync::Settings settings = test::synchronousSettings();
    settings.syncWaitForFrames = false;
    auto sync = SampleSync::create(settings, recorder.consumer());
    // Poses arrive out of time order. For the sample at 3.0 the window is 1.8 to 3.0: 2.5 and 3.0
    // are handed over together, 0.5 and 1.0 are removed as too old, and 9.0 is still in the
    // future.
    for (double t : {3.0, 1.0, 2.5, 0.5, 9.0}) sync->addPose(poseAt(t));
    testing::internal::CaptureStderr();
    addImuRange(*sync, 3.0, 3.25, 0.125);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // old poses go silently
    ASSERT_EQ(recorder.poses.size(), 2u);
    EXPECT_EQ(poseTimes(recorder.poses[0]), (std::vector<double>{2.5, 3.0}));
    EXPECT_EQ(recorder.poses[0][1].position, Eigen::Vector3d(3.0, 0, 0));
    // Delivered poses are taken out of the queue, so the sample at 3.125 does not get them again.
    EXPECT_TRUE(recorder.poses[1].empty());
}

TEST(SampleSyncRelease, TriggersWaitForTheFirstTrueResult) {
    SampleRecorder recorder;
    recorder.result = false;
    SampleSync::Settings settings = test::synchronousSettings();
    settings.syncWaitForFrames = false;
    auto sync = SampleSync::create(settings, recorder.consumer());
    // Both triggers are due early on but are held back, because the consumer keeps returning
    // false.
    sync->addTrigger(0.5, 11);
    sync->addTrigger(1.0, 12);
    addImuRange(*sync, 0.0, 1.75, 0.125);  // releases up to 1.625
    recorder.result = true;
    sync->addImu(imuAt(1.875));  // releases 1.75, the first true result
    // Even the call that returns true gets no triggers, since they are chosen before its result is
    // known. The next call is the first that can receive them.
    for (const auto &due : recorder.triggers) EXPECT_TRUE(due.empty());
    sync->addImu(imuAt(2.0));
    ASSERT_EQ(recorder.triggers.back().size(), 1u);  // 0.5 is older than 1.875 - 1.2
    const SampleSync::Trigger &trigger = recorder.triggers.back()[0];
    EXPECT_EQ(trigger.time, 1.0);
    EXPECT_EQ(trigger.outputTime, 1.0);
    EXPECT_EQ(trigger.tag, 12);
}

TEST(SampleSyncRelease, BoundedQueuesDropTheOldest) {
    SampleSync::Settings settings = test::synchronousSettings();
    // Release does not matter for the loop below: no IMU sample is added, so records can leave a
    // queue only by being dropped.
    settings.syncWaitForFrames = false;
    settings.maxSampleQueueSize = 2;
    settings.maxLidarQueueSize = 2;
    settings.maxTriggerQueueSize = 2;
    settings.maxPoseQueueSize = 2;
    struct Case {
        const char *kind;
        std::function<void(SampleSync &, double)> add;
    };
    const Case cases[] = {
        {"barometerSamples", [](SampleSync &s, double t) { s.addBarometer(t, 1000.0, {}); }},
        {"magnetometerSamples",
         [](SampleSync &s, double t) { s.addMagnetometer(t, Eigen::Vector3d::Zero()); }},
        {"altitudeSamples", [](SampleSync &s, double t) { s.addAltitude(t, 1.0f); }},
        {"headingSamples", [](SampleSync &s, double t) { s.addHeading(t, 1.0f); }},
        {"lidarSamples",
         [](SampleSync &s, double t) {
             auto lidar = std::make_shared<util::LidarSample>();
             lidar->time = t;
             s.addLidar(lidar);
         }},
        {"speedSamples",
         [](SampleSync &s, double t) {
             odometry::SpeedSample sample;
             sample.time = t;
             s.addSpeed(sample);
         }},
        {"velocitySamples",
         [](SampleSync &s, double t) {
             odometry::VelocitySample sample;
             sample.time = t;
             s.addVelocity(sample);
         }},
        {"poseSamples", [](SampleSync &s, double t) { s.addPose(poseAt(t)); }},
        {"triggers", [](SampleSync &s, double t) { s.addTrigger(t, 0); }},
    };
    for (const Case &c : cases) {
        SampleRecorder recorder;
        auto sync = SampleSync::create(settings, recorder.consumer());
        testing::internal::CaptureStderr();
        // Five drops; reported: the first and every second after it.
        for (int i = 7; i >= 1; --i) c.add(*sync, i);
        // Times were added in falling order, 7 down to 1, with room for two. That makes drops
        // number 1, 3 and 5 print a line, three in all for every kind.
        const std::string text = testing::internal::GetCapturedStderr();
        const std::string line = std::string("Tervalo WARN: dropping ") + c.kind + "\n";
        EXPECT_EQ(text, line + line + line) << c.kind;
    }

    // Which record goes: the oldest by time for the heaps.
    SampleRecorder recorder;
    auto sync = SampleSync::create(settings, recorder.consumer());
    // With room for two, adding 6.0 removes 5.0, and adding 4.0 removes 4.0 itself. Dropping by
    // arrival order would have kept 6.0 and 4.0 instead.
    for (double t : {7.0, 5.0, 6.0, 4.0}) sync->addPose(poseAt(t));
    sync->addImu(imuAt(7.0));
    sync->addImu(imuAt(7.125));
    EXPECT_EQ(poseTimes(recorder.poses.at(0)), (std::vector<double>{6.0, 7.0}));

    // A limit of 0 never drops.
    settings.maxPoseQueueSize = 0;
    // The window must reach from the sample at 300.0 back to the pose at 0.0, or old poses would
    // be missing for a reason other than the queue limit.
    settings.auxiliaryMaxTimeDifference = 1000.0;
    SampleRecorder unbounded;
    auto open = SampleSync::create(settings, unbounded.consumer());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i) open->addPose(poseAt(i));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    open->addImu(imuAt(300.0));
    open->addImu(imuAt(300.125));
    EXPECT_EQ(unbounded.poses.at(0).size(), 300u);
}

TEST(SampleSyncRelease, SynchronousModeProcessesInImuCallsAndTasks) {
    SampleRecorder recorder;
    auto sync = SampleSync::create(test::synchronousSettings(), recorder.consumer());
    std::vector<std::string> log;
    addImuRange(*sync, 0.0, 0.125, 0.125);
    sync->addFrameSet(frameAt(0.0625));  // makes a sample ready, but only queues
    sync->addAltitude(0.0, 1.0f);
    EXPECT_TRUE(recorder.samples.empty());

    // The task logs how many samples had been processed when it ran. The entry "task 0" shows that
    // the task comes first and the ready sample follows within the same call.
    sync->runOnProcessingThread([&] { log.push_back("task " + std::to_string(recorder.samples.size())); },
                                true);
    EXPECT_EQ(log, std::vector<std::string>{"task 0"});
    // The frame set at 0.0625 is equally far from both samples and belongs to the later one, so
    // the sample at 0.0 leaves without it and 0.125 still waits for a successor.
    ASSERT_EQ(recorder.imuTimes(), std::vector<double>{0.0});
    EXPECT_TRUE(recorder.samples[0].altitude.has_value());

    // A task runs even when no sample is ready.
    sync->runOnProcessingThread([&] { log.push_back("idle task"); }, false);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(recorder.samples.size(), 1u);
}
