/*
 * Records a session into a folder: events as JSON lines in one text file, images through the video
 * recorders, calibration and configuration as files of their own. Each call copies what it needs
 * from the caller's data. Images go to the video recorders on the calling thread, and the outcome
 * is stored in a task that builds and writes the line on the writer thread. After construction the
 * line stream, the frame counters and the CPU sampling belong to that thread. Destruction ends the
 * videos first and then drains the queued lines.
 */
#include "recorder/recorder.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "config/parameters.hpp"
#include "recorder/cpu_recorder.hpp"
#include "recorder/encoded_video_recorder.hpp"
#include "recorder/frame_lines.hpp"
#include "recorder/sensor_lines.hpp"
#include "recorder/video_recorder.hpp"
#include "recorder/video_recording_options.hpp"
#include "tervalo/vio_output.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/processor.hpp"
#include "util/thread.hpp"

namespace recorder {
namespace {

using nlohmann::json;
using tervalo::ColorFormat;
using tervalo::MonocularFeature;

// The array belongs to the caller, while the line is built later on the writer thread, so the
// features are copied here. A null pointer gives an empty list whatever the count says.
std::vector<MonocularFeature> copyFeatures(const MonocularFeature *features, std::size_t count) {
    if (!features) return {};
    return std::vector<MonocularFeature>(features, features + count);
}

// Null becomes an empty optional, and the frame entry then has no camera parameters.
std::optional<Intrinsics> copyIntrinsics(const Intrinsics *intrinsics) {
    if (!intrinsics) return std::nullopt;
    return *intrinsics;
}

// Replaces the whole file, so the last call for a path wins.
void writeTextFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::trunc);
    file << text << "\n";
}

// Public record methods run on the caller's thread and reach the line file only through queue or
// queueLine. Tasks must hold copies, not the caller's pointers, which may be gone by the time the
// task runs.
class RecorderImpl : public Recorder {
public:
    RecorderImpl(const std::string &folder, const odometry::Parameters &parameters,
                 const std::string &fileName)
        // Settings are checked first, so that a refused setting truncates nothing.
        : options(VideoRecordingOptions::fromParameters(parameters)), folder(folder),
          lines(folder + "/" + fileName, std::ios::trunc),
          cpuInterval(parameters.odometry.systemMetricsRecordIntervalSeconds),
          cpuRecorder(cpuInterval > 0 ? CpuRecorder::create() : nullptr),
          defaultVpsCamera(parameters.odometry.vpsDefaultCameraIndex), frameLines(folder),
          video(createVideoRecorder(folder, options, parameters.odometry.recordRawVideo,
                                    parameters.odometry.recordFlaggedFramesOnly)),
          writer(util::Processor::create(1)) {
        writer->submit([] { util::setThreadName("RecJSONL"); });
        // A file that does not open is only reported: writes to the failed stream then have no
        // effect, while videos are still recorded.
        if (!lines.is_open()) std::fprintf(stderr, "Tervalo ERROR: Couldn't open file in %s\n", folder.c_str());
        // Written directly from the constructing thread. This does not collide with the writer,
        // whose only task so far sets its thread name.
        lines << headerLine().dump() << "\n";
        lines.flush();
    }

    ~RecorderImpl() override {
        // The videos can be closed while lines are still waiting, because queued tasks use neither
        // video member: they carry the recorded flags as copies.
        encodedVideos.clear();
        video.reset();
        // Runs every line still queued before the worker stops.
        writer.reset();
    }

    void recordAcc(double t, const tervalo::Vector3d &v) override { queueSensor(t, "accelerometer", v); }

    // Gyroscope samples also drive the CPU sampling. Both steps share one task, so a CPU sample
    // follows the gyroscope line whose time it takes.
    void recordGyro(double t, const tervalo::Vector3d &v) override {
        queue([this, t, v] {
            writeLine(sensorLine(t, "gyroscope", {v.x, v.y, v.z}));
            sampleCpu(t);
        });
    }

    void recordMagnetometer(double t, const tervalo::Vector3d &v) override {
        queueSensor(t, "magnetometer", v);
    }

    void recordWorldMagneticField(double t, const tervalo::Vector3d &v) override {
        queueLine([t, v] { return worldMagneticFieldLine(t, v); });
    }

    void recordGlobalPose(const tervalo::InputGlobalPose &pose) override {
        queueLine([pose] { return globalPoseLine(pose); });
    }

    void recordAltitude(double t, float altitude) override {
        queueLine([t, altitude] { return sensorLine(t, "altitude", {static_cast<double>(altitude)}); });
    }

    void recordHeading(double t, float heading) override {
        queueLine([t, heading] { return sensorLine(t, "heading", {static_cast<double>(heading)}); });
    }

    // The matches are collected on the calling thread, and the task holds the result instead of
    // the caller's vector. The default camera from the settings is handed along for
    // collectVpsMatches to use.
    void recordVps(double t, const std::vector<tervalo::CameraRayToWgsMatch> &matches,
                   int cameraInd) override {
        VpsMatches collected = collectVpsMatches(matches, cameraInd, defaultVpsCamera);
        queueLine([t, collected] { return vpsLine(t, collected); });
    }

    void recordVps(double t, const std::vector<tervalo::CameraRayTo3DMatch> &matches,
                   int cameraInd) override {
        VpsMatches collected = collectVpsMatches(matches, cameraInd, defaultVpsCamera);
        queueLine([t, collected] { return vpsLine(t, collected); });
    }

    void recordBarometer(double t, double pressure, Optional<double> temperature) override {
        queueLine([t, pressure, temperature] { return barometerLine(t, pressure, temperature); });
    }

    // Passes true for withFeatures, so the line has a "features" list even when it is empty; the
    // overload without features leaves the key out.
    void recordMonoFrame(double t, int width, int height, const MonocularFeature *features,
                         std::size_t featureCount, const std::uint8_t *data,
                         const Intrinsics *intrinsics, ColorFormat format, double fps) override {
        recordMono(t, width, height, true, copyFeatures(features, featureCount), data, intrinsics,
                   format, fps);
    }

    void recordMonoFrame(double t, int width, int height, const std::uint8_t *data,
                         const Intrinsics *intrinsics, ColorFormat format, double fps) override {
        recordMono(t, width, height, false, {}, data, intrinsics, format, fps);
    }

    // No image is involved, so the format is NONE, the entry is marked as having no bitmap, and no
    // drop line is written.
    void recordMonoFeatures(double t, int width, int height, const MonocularFeature *features,
                            std::size_t featureCount) override {
        std::vector<MonocularFeature> copied = copyFeatures(features, featureCount);
        queueLine([this, t, width, height, copied] {
            return frameLines.mono(t, width, height, std::nullopt, ColorFormat::NONE, true, copied);
        });
    }

    void recordStereoFeatures(double t, int width, int height, const tervalo::StereoFeature *features,
                              std::size_t featureCount) override {
        std::vector<tervalo::StereoFeature> copied;
        // A null array leaves the list empty, and the line is still written.
        if (features) copied.assign(features, features + featureCount);
        queueLine([this, t, width, height, copied] {
            return frameLines.stereoFeatures(t, width, height, copied);
        });
    }

    void recordStereoFrame(double t, int width, int height, const std::uint8_t *firstData,
                           const std::uint8_t *secondData, const Intrinsics *firstIntrinsics,
                           const Intrinsics *secondIntrinsics, ColorFormat format,
                           double fps) override {
        // Without any image both flags stay false and the line marks both bitmaps as missing, but
        // no drop is reported. With images and a result of {true, false}, a drop line is queued,
        // then a line where camera 0 has its format and camera 1 the missing mark.
        std::array<bool, 2> recorded = {false, false};
        if (firstData || secondData) {
            recorded = video->recordStereoFrames(width, height, firstData, secondData, format, fps);
            if (!recorded[0] || !recorded[1]) frameDrop(t);
        }
        std::optional<Intrinsics> first = copyIntrinsics(firstIntrinsics);
        std::optional<Intrinsics> second = copyIntrinsics(secondIntrinsics);
        ColorFormat firstFormat = recorded[0] ? format : ColorFormat::NONE;
        ColorFormat secondFormat = recorded[1] ? format : ColorFormat::NONE;
        // The capture copies only the variables named in the body, so the image and intrinsics
        // pointers are not taken along.
        queueLine([=, this] {
            return frameLines.stereoFrame(t, width, height, first, second, firstFormat, secondFormat);
        });
    }

    void recordDepthFeatureFrame(double t, int width, int height, const MonocularFeature *features,
                                 std::size_t featureCount, const std::uint8_t *depthData,
                                 ColorFormat depthFormat, const std::uint8_t *firstColorData,
                                 const std::uint8_t *secondColorData, ColorFormat colorFormat,
                                 double depthScale, double fps) override {
        std::array<bool, 3> recorded = video->recordDepthWithColorFrames(
            width, height, width, height, depthData, depthFormat, firstColorData, secondColorData,
            colorFormat, fps);
        // The results stand for depth, first colour and second colour. One drop line covers the
        // instant, however many of them failed.
        if (!recorded[0] || !recorded[1] || !recorded[2]) frameDrop(t);
        queueStereoDepth(t, width, height, copyFeatures(features, featureCount), depthData != nullptr,
                         depthFormat, colorFormat, depthScale, 0, recorded);
    }

    void recordUnalignedStereoDepth(double t, int width, int height, const MonocularFeature *features,
                                    std::size_t featureCount, int depthWidth, int depthHeight,
                                    const std::uint8_t *depthData, ColorFormat depthFormat,
                                    double depthScale, const std::uint8_t *colorData,
                                    ColorFormat colorFormat, double fps) override {
        std::array<bool, 3> recorded = video->recordDepthWithColorFrames(
            width, height, depthWidth, depthHeight, depthData, depthFormat, colorData, nullptr,
            colorFormat, fps);
        // The third result belongs to the second colour image, which is passed as null here, so it
        // is not looked at.
        if (!recorded[0] || !recorded[1]) frameDrop(t);
        std::vector<MonocularFeature> copied = copyFeatures(features, featureCount);
        // Only the fact that there was a depth map goes into the task, not the pointer.
        bool hasDepth = depthData != nullptr;
        queueLine([=, this] {
            return frameLines.unalignedStereoDepth(t, width, height, copied, depthWidth, depthHeight,
                                                   hasDepth, depthFormat, depthScale, colorFormat,
                                                   recorded[0], recorded[1]);
        });
    }

    void recordRGBDFrameMaybeAligned(double t, int colorWidth, int colorHeight, int depthWidth,
                                     int depthHeight, const std::uint8_t *colorData,
                                     const std::uint8_t *depthData, ColorFormat colorFormat,
                                     ColorFormat depthFormat, double depthScale, double fps,
                                     bool aligned) override {
        std::array<bool, 2> recorded = video->recordColorWithDepthFrames(
            colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
            depthFormat, fps);
        if (!recorded[0] || !recorded[1]) frameDrop(t);
        // The results are read with depth first, although the call takes the colour image first.
        // Swapping the two would put the missing mark on the wrong entry.
        bool depthRecorded = recorded[0];
        bool colorRecorded = recorded[1];
        queueLine([=, this] {
            return frameLines.rgbd(aligned, t, colorWidth, colorHeight, depthWidth, depthHeight,
                                   colorFormat, depthFormat, depthScale, colorRecorded, depthRecorded);
        });
    }

    void recordDepthFeatureFramePair(double t, int width, int height,
                                     const MonocularFeature *firstFeatures,
                                     const MonocularFeature *secondFeatures,
                                     std::size_t firstFeatureCount, std::size_t secondFeatureCount,
                                     const std::uint8_t *firstDepthData,
                                     const std::uint8_t *secondDepthData, ColorFormat depthFormat,
                                     const std::uint8_t *colorData1, const std::uint8_t *colorData2,
                                     const std::uint8_t *colorData3, const std::uint8_t *colorData4,
                                     ColorFormat colorFormat, double depthScale, double fps) override {
        // The six results are two groups of three: a depth image and its two colour images, then
        // the same for the second depth camera.
        std::array<bool, 6> recorded = video->recordStereoDepthWithColorFrames(
            width, height, width, height, firstDepthData, secondDepthData, depthFormat, colorData1,
            colorData2, colorData3, colorData4, colorFormat, fps);
        for (bool result : recorded) {
            if (!result) {
                frameDrop(t);
                // One failure is enough; without the break, each failed image would add another
                // drop line for the same time.
                break;
            }
        }
        // The pair becomes two lines with the same time. The first uses cameras 0, 1 and 2, the
        // second cameras 3, 4 and 5, since the colour cameras follow their depth camera.
        queueStereoDepth(t, width, height, copyFeatures(firstFeatures, firstFeatureCount),
                         firstDepthData != nullptr, depthFormat, colorFormat, depthScale, 0,
                         {recorded[0], recorded[1], recorded[2]});
        queueStereoDepth(t, width, height, copyFeatures(secondFeatures, secondFeatureCount),
                         secondDepthData != nullptr, depthFormat, colorFormat, depthScale, 3,
                         {recorded[3], recorded[4], recorded[5]});
    }

    // The position in the set is the camera index, both for the video recorders and in the line.
    // Encoded H.264 data goes unchanged to a recorder per camera, other formats go to the common
    // video recorder. Images are handed over and descriptors packed on the calling thread, while
    // the descriptor files are written later by frameLines on the writer thread.
    void recordFrameSet(const tervalo::InputFrameSet &frameSet, double fps) override {
        std::vector<FrameSetEntryRecord> entries(frameSet.frameCount);
        for (std::size_t i = 0; i < frameSet.frameCount; ++i) {
            const tervalo::InputFrameSetEntry &frame = frameSet.frames[i];
            int cameraIndex = static_cast<int>(i);
            FrameSetEntryRecord &entry = entries[i];
            // An entry without data is no drop, but its recorded flag stays false, so the line
            // marks it as missing.
            if (frame.data) {
                if (frame.colorFormat == ColorFormat::ENCODED_H264) {
                    if (frame.dataSize == 0) {
                        util::warn("Data is encoded video, yet dataSize is zero, cannot record video!");
                    } else {
                        entry.recorded = openEncodedVideoFile(frame.colorFormat, fps, frame.width,
                                                              frame.height, cameraIndex)
                                             .write(frame.data, frame.dataSize);
                    }
                } else {
                    entry.recorded = video->recordFrame(frame.width, frame.height, frame.data,
                                                        frame.colorFormat, frame.hasDepth, fps,
                                                        cameraIndex, frame.stride);
                }
                // Reported per camera: two failed images in one set give two drop lines with the
                // same time.
                if (!entry.recorded) frameDrop(frameSet.time);
            }
            entry.width = frame.width;
            entry.height = frame.height;
            entry.hasDepth = frame.hasDepth;
            entry.depthScale = frame.depthScale;
            entry.exposureTimeSeconds = frame.exposureTimeSeconds;
            entry.gain = frame.gain;
            if (frame.featureCount > 0) entry.features = copyFeatures(frame.features, frame.featureCount);
            if (frame.extraData && frame.extraDataType == tervalo::EXTRA_DATA_FREAK_DESCRIPTORS) {
                const auto *list = static_cast<const tervalo::FreakDescriptorList *>(frame.extraData);
                if (list->records && list->count > 0) packFreakDescriptors(*list, entry.descriptors);
            }
        }
        double t = frameSet.time;
        queueLine([this, t, entries] { return frameLines.frameSet(t, entries); });
    }

    // The text is made on the calling thread and the shared output released before queuing, so a
    // long queue holds strings and does not keep outputs alive.
    void recordVioOutput(std::shared_ptr<const tervalo::VioOutput> output) override {
        if (!output) return;
        std::string text = output->asJson();
        output.reset();
        queue([this, text] { writeText(text + "\n"); });
    }

    // The name is copied into the task. A name that is not valid UTF-8 makes the dump throw, and
    // queue then skips that line with a warning.
    void recordPose(std::string name, tervalo::Pose pose) override {
        queueLine([name, pose] { return namedPoseLine(name, pose); });
    }

    void recordPoseWgs(std::string name, double t, tervalo::WgsCoordinates coordinates,
                       tervalo::Quaternion orientation) override {
        queueLine([=] { return namedWgsPoseLine(name, t, coordinates, orientation); });
    }

    void recordExternalPose(const tervalo::Pose &pose, const tervalo::Matrix3d &positionCovariance,
                            double orientationVariance) override {
        queueLine([pose, positionCovariance, orientationVariance] {
            return externalPoseLine(pose, positionCovariance, orientationVariance);
        });
    }

    void recordVelocity(double t, const tervalo::Vector3d &velocity,
                        const tervalo::Matrix3d &covariance) override {
        queueLine([t, velocity, covariance] { return externalVelocityLine(t, velocity, covariance); });
    }

    void recordSpeed(double t, double speed, double variance) override {
        queueLine([t, speed, variance] { return speedLine(t, speed, variance); });
    }

    // The text goes to the file as jsonStringLine returns it; no line end is added here as it is
    // for the other kinds.
    void recordJsonString(const std::string &text) override {
        queue([this, text] { writeText(jsonStringLine(text)); });
    }

    void recordJson(const json &value) override {
        queueLine([value] { return value; });
    }

    // Written at once on the calling thread. It is a file of its own, so it needs no place in the
    // queue.
    void recordCalibrationJson(const std::string &text) override {
        writeTextFile(folder + "/calibration.json", text);
    }
    void recordCalibration(const std::string &text) override { recordCalibrationJson(text); }
    void recordConfigurationJson(const std::string &text) override {
        writeTextFile(folder + "/configuration.json", text);
    }
    void recordConfigurationYaml(const std::string &text) override {
        writeTextFile(folder + "/vio_config.yaml", text);
    }

    // A camera image of this instant could not be recorded.
    void frameDrop(double t) {
        queueLine([t] { return droppedFrameLine(t); });
    }

private:
    // Runs the task on the writer thread. A failing line is reported and
    // skipped; the writer goes on with the next one.
    void queue(std::function<void()> task) {
        writer->submit([task = std::move(task)] {
            try {
                task();
            } catch (const std::exception &e) {
                util::warn("A recording line was not written: %s", e.what());
            }
        });
    }

    // The line is built on the writer thread, not here. That keeps the counters in frameLines on
    // one thread and numbers the frames in the order in which their tasks run.
    void queueLine(std::function<json()> makeLine) {
        queue([this, makeLine = std::move(makeLine)] { writeLine(makeLine()); });
    }

    // The type is captured as a bare pointer, so it must outlive the task; callers pass string
    // literals.
    void queueSensor(double t, const char *type, const tervalo::Vector3d &v) {
        queueLine([t, type, v] { return sensorLine(t, type, {v.x, v.y, v.z}); });
    }

    // Takes the first camera index of a group of three: depthCamera 3 gives colour cameras 4 and
    // 5.
    void queueStereoDepth(double t, int width, int height, std::vector<MonocularFeature> features,
                          bool hasDepth, ColorFormat depthFormat, ColorFormat colorFormat,
                          double depthScale, int depthCamera, std::array<bool, 3> recorded) {
        queueLine([=, this] {
            return frameLines.stereoDepth(t, width, height, features, hasDepth, depthFormat,
                                          colorFormat, depthScale, depthCamera, depthCamera + 1,
                                          depthCamera + 2, recorded);
        });
    }

    void recordMono(double t, int width, int height, bool withFeatures,
                    std::vector<MonocularFeature> features, const std::uint8_t *data,
                    const Intrinsics *intrinsics, ColorFormat format, double fps) {
        bool recorded = false;
        // A call without image data records nothing and reports no drop; the line then only says
        // that the bitmap is missing.
        if (data) {
            recorded = video->recordMonoFrame(width, height, data, format, fps);
            if (!recorded) frameDrop(t);
        }
        std::optional<Intrinsics> copied = copyIntrinsics(intrinsics);
        ColorFormat written = recorded ? format : ColorFormat::NONE;
        queueLine([=, this] {
            return frameLines.mono(t, width, height, copied, written, withFeatures, features);
        });
    }

    // The recorder is made at the first frame of a camera. Format, rate and size are taken from
    // that frame, and later frames use the same recorder even if they name other values. The
    // returned reference stays valid when further cameras are added, because the map holds
    // pointers.
    EncodedVideoRecorder &openEncodedVideoFile(ColorFormat format, double fps, int width, int height,
                                               int cameraIndex) {
        auto found = encodedVideos.find(cameraIndex);
        if (found == encodedVideos.end()) {
            auto created = std::make_unique<EncodedVideoRecorder>(
                options, folder, cameraIndex, format, static_cast<float>(fps), width, height);
            found = encodedVideos.emplace(cameraIndex, std::move(created)).first;
        }
        return *found->second;
    }

    // Writer thread only.
    void writeLine(const json &line) { writeText(line.dump() + "\n"); }

    void writeText(const std::string &text) {
        lines << text;
        // Flushed after each text, so that lines already written are not lost in the stream's
        // buffer if the process ends abruptly.
        lines.flush();
    }

    void sampleCpu(double t) {
        if (!cpuRecorder) return;
        // The first call always samples; after that the time must lie strictly beyond the
        // interval. With an interval of 2 and a sample at 10, time 12 is skipped and 12.01 is
        // sampled.
        if (cpuSampled && !(t > lastCpuSample + cpuInterval)) return;
        cpuSampled = true;
        lastCpuSample = t;
        cpuRecorder->record(t, lines);
    }

    // Members are initialised in the order of declaration, not in that of the initialiser list.
    // The options must stay ahead of the line stream, whose opening truncates the file, and ahead
    // of video, which is created from them.
    const VideoRecordingOptions options;
    const std::string folder;
    std::ofstream lines;
    // Must stay ahead of cpuRecorder, whose initialiser reads it. At 0 or below no CPU recorder is
    // created and sampleCpu returns at once.
    const double cpuInterval;
    // Writer thread only, like the lines stream and the frame lines.
    bool cpuSampled = false;
    double lastCpuSample = 0;
    std::unique_ptr<CpuRecorder> cpuRecorder;
    const int defaultVpsCamera;
    FrameLines frameLines;
    std::unique_ptr<VideoRecorder> video;
    // One recorder per camera index, filled on the thread that calls recordFrameSet and not on the
    // writer thread.
    std::map<int, std::unique_ptr<EncodedVideoRecorder>> encodedVideos;
    // Last member: its queued tasks use everything above.
    std::unique_ptr<util::Processor> writer;
};

} // namespace

std::unique_ptr<Recorder> Recorder::build(const std::string &folder,
                                          const odometry::Parameters &parameters,
                                          const std::string &fileName) {
    // Has to come before construction, because opening the line file does not create missing
    // folders.
    util::createDirectories(folder);
    return std::make_unique<RecorderImpl>(folder, parameters, fileName);
}

} // namespace recorder
