/*
 * Lets a test run a replay against a session it controls and then look at what arrived there. In
 * the fake session an input becomes a SessionCall, images cloned, and passes through one `add`,
 * where a hook may throw before the call is appended under the log's mutex. The session over the
 * fake core is a real one made from the builder's data, with just the odometry core swapped. Both
 * are offered as a session factory that makeReplay hands to the replay, so the session is built
 * from what the replay prepared. Logs are held by shared pointers and can be read after the
 * session is gone.
 */
#ifndef TERVALO_TESTS_REPLAY_REPLAY_FIXTURES_HPP
#define TERVALO_TESTS_REPLAY_REPLAY_FIXTURES_HPP

// Replays for tests: a fake session that logs every input it is given (and
// can fail one), a real session over a fake odometry core that answers every
// frame set with an output tagged with its number, features-only recordings
// written by the system's recorder, and a replay factory over either
// session. The fake session may be called from the replay's worker while the
// test thread reads the log after the replay has ended.

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/builder_data.hpp"
#include "api/debug_parameters.hpp"
#include "api/internal_api.hpp"
#include "config/calibration_reader.hpp"
#include "replay/internal_replay.hpp"
#include "tests/api/session_fixtures.hpp"
#include "tracker/frame/frame_set.hpp"

namespace test {

// One record type serves the different inputs. Fields that an input does not have keep their
// defaults, so a frame number of -1 or a format of NONE can simply mean that the value does not
// apply. Sensor values are not kept, just their time.
struct SessionCall {
    std::string kind;
    double time = 0.0;
    int frameNumber = -1;
    int width = 0;
    int height = 0;
    tervalo::ColorFormat format = tervalo::ColorFormat::NONE;
    // Set for some of the depth inputs. The second image of a stereo pair shares `format` and
    // leaves this at NONE.
    tervalo::ColorFormat secondFormat = tervalo::ColorFormat::NONE;
    // For the two frame set inputs this holds the number of frames, not of features.
    std::size_t featureCount = 0;
    // Copies of the images handed over (empty when none).
    cv::Mat first;
    // The second stereo image or the depth image, depending on the kind.
    cv::Mat second;
    int tag = 0;
};

// Shared by the test, the factory and the session. The mutex covers `calls` and `destroyed`; the
// other fields are accessed without it, so the hook should be set before the replay runs and the
// builder's values read after the session was built.
struct SessionLog {
    std::mutex mutex;
    std::vector<SessionCall> calls;
    bool destroyed = false;
    // Called with the kind of every input before it is logged; may throw.
    std::function<void(const std::string &)> onCall;
    // What the replay had prepared in the Vio builder when it built the session.
    std::string calibration;
    std::string configurationYaml;
    std::vector<double> scaleFactors;
    std::vector<int> imageWidths;
    // This shares the builder's object instead of copying it, so later changes to it show here,
    // unlike the copied fields above.
    std::shared_ptr<CommandLineParameters> parameters;

    // Takes the mutex itself, which is not recursive, so don't call it while holding the lock. The
    // hook may call it, as it runs before the lock is taken; the input being handled is not
    // counted yet.
    std::size_t count(const std::string &kind) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const SessionCall &call : calls) n += call.kind == kind ? 1 : 0;
        return n;
    }
    // The result is a copy in the order of arrival. The cv::Mat members of the copies still share
    // their pixels with the log.
    std::vector<SessionCall> callsOf(const std::string &kind) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SessionCall> result;
        for (const SessionCall &call : calls) {
            if (call.kind == kind) result.push_back(call);
        }
        return result;
    }
};

// Expects rows without padding and a buffer large enough for the size and format given.
inline cv::Mat imageCopy(const unsigned char *data, int width, int height,
                         tervalo::ColorFormat format) {
    // Inputs without an image pass null and end up here, which gives the empty image that the log
    // documents.
    if (!data || width <= 0 || height <= 0) return cv::Mat();
    // The type decides how many bytes are read: a 4 x 2 image takes 8 bytes as gray, 16 as GRAY16
    // and 24 as RGB. Formats not named below are read as one byte per pixel, so a wider one needs
    // its own case.
    int type = CV_8UC1;
    switch (format) {
    case tervalo::ColorFormat::RGB:
    case tervalo::ColorFormat::BGR: type = CV_8UC3; break;
    case tervalo::ColorFormat::RGBA:
    case tervalo::ColorFormat::BGRA: type = CV_8UC4; break;
    case tervalo::ColorFormat::GRAY16: type = CV_16UC1; break;
    default: break;
    }
    // The cast is there because cv::Mat's constructor wants a non-const pointer; nothing is
    // written through it. The outer Mat merely refers to the caller's buffer, and clone makes the
    // copy that outlives the call.
    return cv::Mat(height, width, type, const_cast<unsigned char *>(data)).clone();
}

class FakeSession : public api::InternalAPI {
public:
    explicit FakeSession(std::shared_ptr<SessionLog> log) : log(std::move(log)) {}
    // The flag is set through the shared log, so a test can tell that the replay has let go of its
    // session.
    ~FakeSession() override {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->destroyed = true;
    }

    // The callback is dropped, because this session produces no output.
    void setOutputCallback(const OutputCallback &) override {}
    void addAcc(double t, const tervalo::Vector3d &) override { add("acc", t); }
    void addGyro(double t, const tervalo::Vector3d &) override { add("gyro", t); }
    void addBarometer(double t, double, double) override { add("barometer", t); }
    void addMagnetometer(double t, const tervalo::Vector3d &) override {
        add("magnetometer", t);
    }
    void addWorldMagneticField(double t, const tervalo::Vector3d &) override {
        add("worldMagneticField", t);
    }
    void addAltitude(double t, float) override { add("altitude", t); }
    void addHeading(double t, float) override { add("heading", t); }
    void addGnssWithOrientation(double t, const tervalo::WgsCoordinates &,
                                const tervalo::Quaternion &, const tervalo::Matrix3d &,
                                double) override {
        add("gnssWithOrientation", t);
    }
    void addGnss(double t, const tervalo::WgsCoordinates &, const tervalo::Matrix3d &) override {
        add("gnss", t);
    }
    void addGlobalPose(const tervalo::InputGlobalPose &pose) override {
        add("globalPose", pose.time);
    }
    void addFrameCameraRaysTo3D(double t, const std::vector<tervalo::CameraRayTo3DMatch> &,
                                int) override {
        add("raysTo3D", t);
    }
    void addFrameCameraRaysToWgs(double t, const std::vector<tervalo::CameraRayToWgsMatch> &,
                                 int) override {
        add("raysToWgs", t);
    }
    void addMonoFeatureFrame(double t, int w, int h, const tervalo::MonocularFeature *,
                             std::size_t n, const unsigned char *data, tervalo::ColorFormat f,
                             int number) override {
        add(frameCall("monoFeatureFrame", t, w, h, f, number, n, data));
    }
    // Null pixels and NONE mark the features-only input; the size is logged all the same.
    void addMonoFeatures(double t, int w, int h, const tervalo::MonocularFeature *, std::size_t n,
                         int number) override {
        add(frameCall("monoFeatures", t, w, h, tervalo::ColorFormat::NONE, number, n, nullptr));
    }
    void addMonoFrame(double t, int w, int h, const unsigned char *data, tervalo::ColorFormat f,
                      int number) override {
        add(frameCall("monoFrame", t, w, h, f, number, 0, data));
    }
    void addStereoFeatureFrames(double t, int w, int h, const tervalo::StereoFeature *,
                                std::size_t n, const unsigned char *first,
                                const unsigned char *second, tervalo::ColorFormat f,
                                int number) override {
        add(frameCall("stereoFeatureFrames", t, w, h, f, number, n, first, second));
    }
    void addStereoFeatures(double t, int w, int h, const tervalo::StereoFeature *, std::size_t n,
                           int number) override {
        add(frameCall("stereoFeatures", t, w, h, tervalo::ColorFormat::NONE, number, n, nullptr));
    }
    void addStereoFrame(double t, int w, int h, const unsigned char *first,
                        const unsigned char *second, tervalo::ColorFormat f,
                        int number) override {
        add(frameCall("stereoFrame", t, w, h, f, number, 0, first, second));
    }
    // The depth image has the size of the colour image here and is copied with its own format over
    // the empty `second`. The image pointer after `first` is not logged.
    void addDepthFeatureFrame(double t, int w, int h, const tervalo::MonocularFeature *,
                              std::size_t n, const unsigned char *depth, tervalo::ColorFormat df,
                              const unsigned char *first, const unsigned char *,
                              tervalo::ColorFormat f, double, int number) override {
        SessionCall call = frameCall("depthFeatureFrame", t, w, h, f, number, n, first);
        call.second = imageCopy(depth, w, h, df);
        call.secondFormat = df;
        add(call);
    }
    // Neither image is copied for this input; a test can check the two formats, the size and the
    // feature count.
    void addUnalignedDepthFeatureFrame(double t, int w, int h, const tervalo::MonocularFeature *,
                                       std::size_t n, int, int, const unsigned char *,
                                       tervalo::ColorFormat df, double, const unsigned char *,
                                       tervalo::ColorFormat f, int number) override {
        SessionCall call = frameCall("unalignedDepthFeatureFrame", t, w, h, f, number, n, nullptr);
        call.secondFormat = df;
        add(call);
    }
    // The depth image may differ in size, so it is copied with dw and dh, while the logged width
    // and height are those of the colour image.
    void addFrameRGBD(double t, int w, int h, int dw, int dh, const unsigned char *color,
                      const unsigned char *depth, tervalo::ColorFormat f, tervalo::ColorFormat df,
                      double, int number) override {
        SessionCall call = frameCall("frameRGBD", t, w, h, f, number, 0, color);
        call.second = imageCopy(depth, dw, dh, df);
        call.secondFormat = df;
        add(call);
    }
    // The depth image and its format are ignored, so `second` stays empty and `secondFormat` NONE,
    // unlike for addFrameRGBD.
    void addFrameRGBDEqualSize(double t, int w, int h, const unsigned char *color,
                               const unsigned char *, tervalo::ColorFormat f,
                               tervalo::ColorFormat, double, int number) override {
        add(frameCall("frameRGBDEqualSize", t, w, h, f, number, 0, color));
    }
    void addFrameRGBDUnaligned(double t, int w, int h, int, int, const unsigned char *color,
                               const unsigned char *, tervalo::ColorFormat f,
                               tervalo::ColorFormat, double, int number) override {
        add(frameCall("frameRGBDUnaligned", t, w, h, f, number, 0, color));
    }
    // Size, format and image come from the first entry; the others show up just in the count. An
    // empty set leaves the size at 0.
    void addFrameSet(const tervalo::InputFrameSet *frames) override {
        SessionCall call;
        call.kind = "inputFrameSet";
        call.time = frames->time;
        call.frameNumber = frames->frameNumber;
        call.featureCount = frames->frameCount;
        if (frames->frameCount > 0) {
            const tervalo::InputFrameSetEntry &e = frames->frames[0];
            call.width = e.width;
            call.height = e.height;
            call.format = e.colorFormat;
            call.first = imageCopy(e.data, e.width, e.height, e.colorFormat);
        }
        add(call);
    }
    void addTrigger(double t, int tag) override {
        SessionCall call;
        call.kind = "trigger";
        call.time = t;
        call.tag = tag;
        add(call);
    }
    void addAbsolutePose(const tervalo::Pose &pose, const tervalo::Matrix3d &, double) override {
        add("absolutePose", pose.time);
    }
    void addVelocity(double t, const tervalo::Vector3d &, const tervalo::Matrix3d &) override {
        add("velocity", t);
    }
    void addSpeed(double t, double, double) override { add("speed", t); }
    std::shared_ptr<tervalo::Visualization> createVisualization(const std::string &) override {
        return nullptr;
    }
    // Recording calls leave no trace in the log and do not reach the hook either.
    void recordJsonString(const std::string &) override {}
    bool hasOutput() override { return false; }
    std::shared_ptr<const tervalo::VioOutput> getOutput() override { return nullptr; }
    // Returns at once with null instead of waiting, since an output would never come.
    std::shared_ptr<const tervalo::VioOutput> waitForOutput() override { return nullptr; }
    void stopPolling() override {}
    void recordFrames(double, double, const recorder::Intrinsics *, const recorder::Intrinsics *,
                      int, const void *, tervalo::Bitmap *, tervalo::Bitmap *) override {}
    void recordFramesWithFocalLength(double, double, double, double, int, const void *,
                                     tervalo::Bitmap *, tervalo::Bitmap *) override {}
    void addLidar(const util::LidarSample &sample) override { add("lidar", sample.time); }
    void addFrameFromBuffer(double t, const api::CameraParameters *, int w, int h,
                            const unsigned char *data, tervalo::ColorFormat f,
                            int number) override {
        add(frameCall("frameFromBuffer", t, w, h, f, number, 0, data));
    }
    // The overload for the tracker's own frame set has a kind of its own, so a test can tell which
    // of the two paths the replay took.
    void addFrameSet(const tracker::FrameSet &frames) override {
        SessionCall call;
        call.kind = "trackerFrameSet";
        call.time = frames.time;
        call.frameNumber = frames.frameNumber;
        call.featureCount = frames.frames.size();
        add(call);
    }
    void connectDebugAPI(odometry::DebugAPI &) override {}
    void setFrameSetCallback(const FrameSetCallback &) override {}
    void setVisualizationEnabled(bool) override {}
    void recordJson(const nlohmann::json &) override {}
    api::VisualizationHelper *getVisualizationHelper() override { return nullptr; }

private:
    // Copies both images with the same size and format, which fits stereo pairs. Callers with a
    // depth image pass none here and fill in `second` and `secondFormat` afterwards.
    static SessionCall frameCall(const char *kind, double t, int w, int h, tervalo::ColorFormat f,
                                 int number, std::size_t features, const unsigned char *first,
                                 const unsigned char *second = nullptr) {
        SessionCall call;
        call.kind = kind;
        call.time = t;
        call.width = w;
        call.height = h;
        call.format = f;
        call.frameNumber = number;
        call.featureCount = features;
        call.first = imageCopy(first, w, h, f);
        call.second = imageCopy(second, w, h, f);
        return call;
    }

    void add(const char *kind, double t) {
        SessionCall call;
        call.kind = kind;
        call.time = t;
        add(call);
    }

    // The hook runs before the lock, so it may call `count` without a deadlock, and an input for
    // which it throws is not logged. A hook that throws when `count("acc")` is 2 fails the third
    // accelerometer sample and leaves two in the log.
    void add(const SessionCall &call) {
        if (log->onCall) log->onCall(call.kind);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->calls.push_back(call);
    }

    std::shared_ptr<SessionLog> log;
};

// The builder's data is noted when the replay asks for the session, so it shows what the replay
// had set by then. If the factory is used again, these fields are overwritten while the calls keep
// adding up.
inline api::InternalReplay::SessionFactory fakeSessionFactory(std::shared_ptr<SessionLog> log) {
    return [log](tervalo::Vio::Builder &builder) -> std::unique_ptr<api::InternalAPI> {
        const api::BuilderData &data = api::builderData(builder);
        log->calibration = data.calibrationJson;
        log->configurationYaml = data.configurationYaml;
        log->scaleFactors = data.cameraScaleFactors;
        log->imageWidths = data.cameraImageWidths;
        log->parameters = data.parameters;
        return std::make_unique<FakeSession>(log);
    };
}

// A fake core that answers every frame set with a TRACKING output at the
// frame set's time, tagged with its number; with a limit it answers only
// that many frame sets, the last one LOST_TRACKING.
class AnsweringControl : public FakeControl {
public:
    // The base class is initialised first and gets a copy of the pointer; moving it into `answers`
    // comes after that. Both then refer to the same log.
    explicit AnsweringControl(std::shared_ptr<ControlLog> log, int limit = -1)
        : FakeControl(log), answers(std::move(log)), limit(limit) {}

    // With a limit of 2 the first frame set is answered as tracking, the second as lost, and the
    // third not at all. The counter goes up before it is compared, which makes the last permitted
    // answer the lost one. With -1 the counter never equals the limit, so no answer is lost; with
    // 0 there are none.
    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (limit < 0 || answered < limit) {
            ++answered;
            odometry::Output output;
            output.time = frameSet->time;
            output.tag = frameSet->frameNumber;
            output.status = answered == limit ? odometry::Output::STATUS_LOST
                                              : odometry::Output::STATUS_TRACKING;
            output.pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
            answers->ready.push_back(output);
        }
        // Frame sets beyond the limit still go to the base class. The pointer is moved here, so
        // its time and number have to be read before.
        FakeControl::addFrameSet(std::move(frameSet));
    }

private:
    std::shared_ptr<ControlLog> answers;
    // A negative value means no limit.
    const int limit;
    int answered = 0;
};

// The live session as the builder builds it (with the builder's mapper
// callback), over the core that `makeControl` makes.
using ControlMaker = std::function<std::unique_ptr<odometry::Control>(
    const odometry::Control::OutputCallback &, api::OutputProcessor *)>;
inline api::InternalReplay::SessionFactory sessionFactoryOver(ControlMaker makeControl) {
    return [makeControl](tervalo::Vio::Builder &builder) -> std::unique_ptr<api::InternalAPI> {
        api::BuilderData &data = api::builderData(builder);
        // This refers to the builder's own parameters, so the calibration read below is written
        // into them and is visible to others who hold them.
        CommandLineParameters &record = *data.parameters;
        std::istringstream calibration(data.calibrationJson);
        // Has to come before the lines below, which copy the parameters and use the cameras.
        readCalibrationJson(record, calibration);
        api::InternalAPI::DebugParameters debug;
        debug.parameters = record.parameters;
        debug.mapperCallback = data.mapperCallback;
        // One factor of 1.0 per camera, so the images are not scaled whatever factors the builder
        // holds.
        debug.cameraScaleFactors.assign(record.cameras.size(), 1.0);
        // `makeControl` is captured by copy, so the core can still be made when the outer factory
        // is gone.
        debug.controlFactory = [makeControl](const odometry::Parameters &,
                                             const odometry::Control::OutputCallback &callback,
                                             api::OutputProcessor *processor) {
            return makeControl(callback, processor);
        };
        return api::InternalAPI::create(debug, nullptr, record.cameras);
    };
}

// The live session as the builder builds it, over an AnsweringControl.
inline api::InternalReplay::SessionFactory answeringSessionFactory(
    std::shared_ptr<ControlLog> log, int limit = -1) {
    return sessionFactoryOver([log, limit](const odometry::Control::OutputCallback &callback,
                                           api::OutputProcessor *) -> std::unique_ptr<odometry::Control> {
        // The session's callback is kept in the log, where the test can reach it. A second session
        // from the same factory replaces it.
        log->outputCallback = callback;
        return std::make_unique<AnsweringControl>(log, limit);
    });
}

inline std::unique_ptr<api::InternalReplay>
makeReplay(const std::string &folder, const api::InternalReplay::SessionFactory &factory,
           const std::string &yaml = "", tervalo::Vio::Builder vio = tervalo::Vio::builder()) {
    // An empty text skips the call, so a configuration that the caller already set on `vio` is
    // kept. It has to be set before the replay's builder is made from `vio` below.
    if (!yaml.empty()) vio.setConfigurationYAML(yaml);
    tervalo::Replay::Builder builder = tervalo::Replay::builder(folder, vio);
    return api::InternalReplay::create(api::replayBuilderData(builder), factory);
}

// A recording without video: per frame, the features of one camera, and the
// IMU at 100 Hz around the frames. `extra` may record more inputs at the end.
inline void writeFeatureRecording(const std::string &folder, const std::vector<double> &frameTimes,
                                  const std::function<void(tervalo::Vio &)> &extra = {}) {
    // The calibration is for one 64 x 48 camera and has to match the size given with the features
    // below.
    std::unique_ptr<tervalo::Vio> vio = tervalo::Vio::builder()
                                            .setCalibrationJSON(calibrationText(1, 64, 48))
                                            .setConfigurationYAML("useStereo: false\n")
                                            .setRecordingFolder(folder)
                                            .setRecordingOnly(true)
                                            .build();
    // The same three features at the same pixels in each frame fit the IMU values below, which
    // have no rotation and constant gravity: the recorded device stands still.
    const tervalo::MonocularFeature features[3] = {{1, 10.f, 12.f}, {2, 30.f, 20.f},
                                                   {3, 50.f, 40.f}};
    // The IMU begins 0.05 s ahead, so samples precede the first frame. Without frame times the
    // loop does not run, and the recording holds just what `extra` adds.
    double imu = frameTimes.empty() ? 0.0 : frameTimes.front() - 0.05;
    for (std::size_t i = 0; i < frameTimes.size(); ++i) {
        // `imu` carries on from frame to frame, so the samples form one series, and frame times
        // must be ascending. The tolerance absorbs the error of adding up 0.01 steps: for a first
        // frame at 1.0 the samples run from 0.95 to 1.00, and the last one is still written before
        // the frame.
        for (; imu <= frameTimes[i] + 1e-9; imu += 0.01) {
            vio->addGyro(imu, {0.0, 0.0, 0.0});
            vio->addAcc(imu, {0.0, -9.81, 0.0});
        }
        vio->addMonoFeatures(frameTimes[i], 64, 48, features, 3, static_cast<int>(i));
    }
    // `vio` is destroyed on return, so this is the last moment to add inputs. The check skips the
    // default, an empty function, which would throw when called.
    if (extra) extra(*vio);
}

} // namespace test

#endif
