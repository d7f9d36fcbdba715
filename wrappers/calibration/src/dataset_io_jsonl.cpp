/*
 * Reads a dataset folder in which data.jsonl lists IMU samples, frames and poses next to one video
 * input per camera. Loading finds the inputs, then streams the file once through callbacks that
 * fill the sample, key and pose lists, all on one time axis starting at the first time seen.
 * Images are decoded on request by frame key, and since the decoders only move forward, keys have
 * to be requested in increasing order. With preloading, each frame is decoded while its line is
 * being read and later served from a cache.
 */
#include "tervalo/calibration/dataset_io_jsonl.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_map>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include "calib/calibration.hpp"
#include "calib/dataset/frame_finisher.hpp"
#include "replay/video_input.hpp"
#include "tervalo/calibration/base_calibration.hpp"
#include "tervalo/calibration/frame_input.hpp"
#include "tervalo/calibration/gyro_accel_synchronizer.hpp"
#include "tervalo/calibration/jsonl_reader.hpp"
#include "tervalo/calibration/util.hpp"
#include "tervalo/calibration/video_input_ffmpeg.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

// findInputs probes at most this many camera indices; inputs beyond them are not looked for.
constexpr int MAX_CAMERAS = 8;

// Seconds to nanoseconds, truncated toward zero.
std::int64_t nanoseconds(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// Keeps two lists of frame times: frameLineTimes_ has an entry for every frames line and tracks
// the position in the videos, while frameKeys_ has only the lines that move time forward and is
// what callers see.
class JsonlVioDataset : public calib::VioDataset {
public:
    explicit JsonlVioDataset(const calib::LoadDatasetArgs &args)
        : args_(args), finisher_(args.duplicate_tolerance) {}

    // Finds the camera inputs, reads the base calibration and streams data.jsonl.
    void load();

    std::size_t camera_count() const override { return inputs_.size(); }
    // The dataset kind carries IMU data, whatever the file holds.
    bool has_imu() const override { return true; }
    // load() makes an entry for each input, so a camera without images gives an empty list. An
    // index past the inputs throws from at().
    const std::vector<std::int64_t> &camera_timestamps(int camera) const override {
        return cameraTimestamps_.at(camera);
    }
    const std::vector<std::int64_t> &frame_timestamps() const override { return frameKeys_; }
    const std::vector<std::int64_t> &frame_source_timestamps() const override { return sourceTimes_; }
    const std::vector<calib::ImuSample> &accel_samples() const override { return accel_; }
    const std::vector<calib::ImuSample> &gyro_samples() const override { return gyro_; }
    const std::vector<std::int64_t> &ground_truth_timestamps() const override {
        return groundTruthTimes_;
    }
    const std::vector<calib::lie::SE3> &ground_truth_poses() const override {
        return groundTruthPoses_;
    }
    std::int64_t reserved() const override { return 0; }
    std::vector<calib::ImageData> image_data(std::int64_t t_ns) override;

    void resolution(int &width, int &height) const override {
        if (imageFolderMode_) util::throwReportedError("Built without image inputs support.");
        TERVALO_CHECK(width_ > 0 && height_ > 0);
        width = width_;
        height = height_;
    }

    // Null tells the caller that no base calibration was requested.
    const calib::Calibration *base_calibration() const override {
        return hasBaseCalibration_ ? &baseCalibration_ : nullptr;
    }

private:
    void findInputs();
    // Reads the input's image size; all cameras must share one.
    void readInputSize(const std::string &input, bool pngFolder);
    void addImuSample(double time, const Eigen::Vector3d &gyroscope, const Eigen::Vector3d &accelerometer);
    void addFrameLine(const std::vector<JsonlReader::FrameParameters> &records);
    void addPose(const JsonlReader::Pose &pose);
    // Sets the time origin from the first time any handler sees.
    double sinceOrigin(double time) {
        // IMU samples, frames and poses share this origin, whichever comes first in the file. If
        // the first time is 100.5, it maps to 0 and a later 101.0 to 0.5; a time before the origin
        // comes out negative.
        if (timeOrigin_ < 0.0) timeOrigin_ = time;
        return time - timeOrigin_;
    }
    // Reads and drops the frames of the lines before the key; throws when
    // the key is not the next frame line's.
    void skipToFrameLine(std::int64_t t_ns);
    std::vector<calib::ImageData> decode(std::int64_t t_ns);

    calib::LoadDatasetArgs args_;
    bool imageFolderMode_ = false;
    bool preload_ = false;
    std::vector<std::string> inputs_;
    // Per input: a PNG folder rather than a video file.
    std::vector<bool> pngInputs_;
    int width_ = -1;
    int height_ = -1;
    // Strictly increasing, because addFrameLine appends only keys above the last one.
    std::vector<std::int64_t> frameKeys_;
    // Holds only the lines in which the camera has a bitmap, so lists can differ in length between
    // cameras.
    std::unordered_map<int, std::vector<std::int64_t>> cameraTimestamps_;
    // Parallel to frameKeys_: the time as written in the file, without origin or shift.
    std::vector<std::int64_t> sourceTimes_;
    std::vector<std::int64_t> frameLineTimes_;
    std::unordered_map<std::int64_t, std::vector<bool>> bitmapPresence_;
    // Filled only when preloading; otherwise each request decodes.
    std::unordered_map<std::int64_t, std::vector<calib::ImageData>> cache_;
    calib::FrameFinisher finisher_;
    std::vector<calib::ImuSample> accel_;
    std::vector<calib::ImuSample> gyro_;
    std::vector<std::int64_t> groundTruthTimes_;
    std::vector<calib::lie::SE3> groundTruthPoses_;
    bool hasBaseCalibration_ = false;
    calib::Calibration baseCalibration_;
    // Index in frameLineTimes_ of the next line whose images are still unread. It must advance
    // together with the decoders.
    std::size_t readCursor_ = 0;
    // Counts decode calls, so frame_index follows the order of decoding, not the line number.
    std::uint64_t decodeCount_ = 0;
    // One per input, opened at the first decode.
    std::vector<std::unique_ptr<FrameInput>> decoders_;
    // Seconds; negative until set.
    double timeOrigin_ = -1.0;
};

// The inputs must be known before the file is read, because the frame handler checks each line
// against their number and, when preloading, decodes straight away.
void JsonlVioDataset::load() {
    if (!args_.base_calibration_path.empty()) {
        if (!fileExists(args_.base_calibration_path)) {
            util::throwReportedError("Base calibration not found at: %s",
                                     args_.base_calibration_path.c_str());
        }
        std::cout << "Loading base calibration from " << args_.base_calibration_path << std::endl;
        hasBaseCalibration_ = true;
        loadBaseCalibration(args_.base_calibration_path, baseCalibration_);
    }

    findInputs();
    // Indexing creates the empty list, so camera_timestamps works for a camera that never gets an
    // image.
    for (std::size_t i = 0; i < inputs_.size(); ++i) cameraTimestamps_[static_cast<int>(i)];

    preload_ = args_.preload && !imageFolderMode_;
    // Gyroscope and accelerometer readings arrive as separate lines. The synchronizer hands them
    // on as pairs with one common time.
    GyroAccelSynchronizer synchronizer(
        [this](double t, double gx, double gy, double gz, double ax, double ay, double az) {
            addImuSample(t, Eigen::Vector3d(gx, gy, gz), Eigen::Vector3d(ax, ay, az));
        });
    JsonlReader reader;
    reader.onGyroscope = [&synchronizer](double t, double x, double y, double z) {
        synchronizer.addGyroscope(t, x, y, z);
    };
    reader.onAccelerometer = [&synchronizer](double t, double x, double y, double z) {
        synchronizer.addAccelerometer(t, x, y, z);
    };
    reader.onFrames = [this](const std::vector<JsonlReader::FrameParameters> &records) {
        addFrameLine(records);
    };
    reader.onPose = [this](const JsonlReader::Pose &pose) { addPose(pose); };

    if (preload_) {
        std::printf("Loading videos/images into RAM. This may take a while.\n");
        std::fflush(stdout);
    }
    // Everything happens inside this call: the reader invokes the handlers above, which refer to
    // local objects and are not used after it.
    reader.read(joinPath(args_.dataset_path, "data.jsonl"), args_.pose_name);
}

void JsonlVioDataset::findInputs() {
    inputs_.clear();
    pngInputs_.clear();
    // Stops at the first index without an input, so a dataset with inputs for the first and third
    // camera but none for the second loads as one camera.
    for (int i = 0; i < MAX_CAMERAS; ++i) {
        // The second camera's names end in 2.
        const std::string suffix = i == 0 ? "" : std::to_string(i + 1);
        const std::string folder = joinPath(args_.dataset_path, "video" + suffix);
        if (fileExists(folder)) {
            // A single such folder switches the whole dataset to folder mode. No image size is
            // read for it, and resolution and decode then throw.
            imageFolderMode_ = true;
            inputs_.push_back(folder);
            pngInputs_.push_back(false);
            continue;
        }
        // The forms the replay reads: data<n>.<video extension>, raw data<n>.bin, frames<n>/.
        bool pngFolder = false;
        // Takes the zero-based index, not the suffix built above, and reports through pngFolder
        // whether it found a folder of PNG files.
        const std::string input = odometry::findVideoPath(args_.dataset_path, i, pngFolder);
        if (input.empty()) break;
        inputs_.push_back(input);
        pngInputs_.push_back(pngFolder);
        readInputSize(input, pngFolder);
    }
    if (inputs_.empty()) {
        util::throwReportedError(
            "Failed to find any input video data: looked for data.mkv (or .mp4, .mov, .avi, "
            ".ts), data.bin with data.bin.json, and frames1/00000000.png in %s",
            args_.dataset_path.c_str());
    }
}

void JsonlVioDataset::readInputSize(const std::string &input, bool pngFolder) {
    const int previousWidth = width_, previousHeight = height_;
    if (!pngFolder && isVideoFile(input)) {
        // Resetting to -1 keeps a failed read from passing with the previous camera's size.
        if (!getVideoResolution(input, width_, height_)) width_ = height_ = -1;
    } else {
        // Inputs other than video files are opened briefly just to learn their size; decode opens
        // its own readers later.
        const std::unique_ptr<FrameInput> probe = openFrameInput(input, pngFolder, "");
        width_ = probe->width();
        height_ = probe->height();
    }
    if (width_ < 1 || height_ < 1) {
        util::throwReportedError("Failed to determine input video resolution.");
    }
    // The previous size is still -1 for the first input, which therefore has nothing to match.
    if (previousWidth >= 0 && (previousWidth != width_ || previousHeight != height_)) {
        util::throwReportedError(
            "Multiple cameras with different resolutions are not supported. Found %dx%d and %dx%d",
            previousWidth, previousHeight, width_, height_);
    }
}

// Both lists get the same timestamp, so accel_ and gyro_ stay equally long and match index by
// index.
void JsonlVioDataset::addImuSample(double time, const Eigen::Vector3d &gyroscope,
                                   const Eigen::Vector3d &accelerometer) {
    const std::int64_t t_ns = nanoseconds(sinceOrigin(time));
    accel_.push_back({t_ns, accelerometer});
    gyro_.push_back({t_ns, gyroscope});
}

// The records must not be empty, since the first one gives the time for the whole line.
void JsonlVioDataset::addFrameLine(const std::vector<JsonlReader::FrameParameters> &records) {
    const double time = records.front().time;
    // The shift applies to frames but not to IMU samples, which moves the two against each other.
    // With origin 100, time 100.5 and shift 0.25, the key is 750,000,000 ns and the source time
    // 100,500,000,000 ns.
    const std::int64_t key = nanoseconds(sinceOrigin(time) + args_.shift_frame_timestamps_seconds);
    const std::int64_t source = nanoseconds(time);
    // Every line must describe every camera, or the per-camera video reads go out of step.
    if (records.size() < inputs_.size()) {
        util::throwReportedError("A frames line at time %f lists %zu cameras, the dataset has %zu.",
                                 time, records.size(), inputs_.size());
    }

    std::vector<bool> presence(inputs_.size());
    for (std::size_t j = 0; j < inputs_.size(); ++j) {
        // Records must come in camera order from 0, because position j is used for both the input
        // and its record.
        TERVALO_CHECK(records[j].cameraInd == static_cast<int>(j));
        presence[j] = records[j].hasBitmap;
        if (presence[j]) cameraTimestamps_[static_cast<int>(j)].push_back(key);
    }
    bitmapPresence_.emplace(key, std::move(presence));
    // Added before any decoding below, since skipToFrameLine has to find this key in the list.
    frameLineTimes_.push_back(key);

    // Lines that do not move time forward are read past when decoding, but are no frame.
    if (frameKeys_.empty() || key > frameKeys_.back()) {
        frameKeys_.push_back(key);
        sourceTimes_.push_back(source);
        // The returned images are dropped; the call is made to fill the cache while the decoders
        // stand at this line.
        if (preload_) image_data(key);
    }
}

void JsonlVioDataset::addPose(const JsonlReader::Pose &pose) {
    const std::int64_t t = nanoseconds(sinceOrigin(pose.time));
    // Keeps the pose times strictly increasing: a pose at or before the last one is dropped with a
    // warning.
    if (!groundTruthTimes_.empty() && t <= groundTruthTimes_.back()) {
        std::cerr << "Warning: duplicate timestamp in pose data" << std::endl;
        return;
    }
    const Eigen::Quaterniond orientation(pose.qw, pose.qx, pose.qy, pose.qz);
    // Written as a negated comparison so that a NaN norm is rejected along with a near-zero one.
    if (!(orientation.squaredNorm() >= calib::lie::EPSILON)) {
        util::warn("Dropped a ground-truth pose without a rotation (quaternion norm %g).",
                   orientation.norm());
        return;
    }
    groundTruthTimes_.push_back(t);
    groundTruthPoses_.emplace_back(orientation, Eigen::Vector3d(pose.px, pose.py, pose.pz));
}

std::vector<calib::ImageData> JsonlVioDataset::image_data(std::int64_t t_ns) {
    const auto cached = cache_.find(t_ns);
    if (cached != cache_.end()) return cached->second;
    std::vector<calib::ImageData> result = decode(t_ns);
    // An empty result from a failed read is cached as well, so asking again does not read on.
    if (preload_) cache_[t_ns] = result;
    return result;
}

void JsonlVioDataset::skipToFrameLine(std::int64_t t_ns) {
    // With lines at 0, 100, 100 and 200, the request for 100 stops after the first of the pair.
    // The request for 200 then reads and drops the second 100, which keeps the videos in step with
    // the lines.
    while (readCursor_ < frameLineTimes_.size() && frameLineTimes_[readCursor_] < t_ns) {
        const std::vector<bool> &presence = bitmapPresence_.at(frameLineTimes_[readCursor_]);
        ++readCursor_;
        cv::Mat discarded;
        for (std::size_t j = 0; j < decoders_.size(); ++j) {
            // A camera without a bitmap on this line has no image in its video, so reading one
            // would put it a frame ahead.
            if (presence[j]) decoders_[j]->read(discarded);
        }
    }
    // A key past the last frame line, or between lines, is out of step as well.
    if (readCursor_ >= frameLineTimes_.size() || frameLineTimes_[readCursor_] != t_ns) {
        util::throwReportedError("Unexpected timestamp after skipping frames.");
    }
    // Moves past the requested line, whose images decode reads next. Decoding the same key a
    // second time therefore throws.
    ++readCursor_;
}

std::vector<calib::ImageData> JsonlVioDataset::decode(std::int64_t t_ns) {
    if (!imageFolderMode_) {
        if (decoders_.empty()) {
            for (std::size_t j = 0; j < inputs_.size(); ++j) {
                decoders_.push_back(openFrameInput(inputs_[j], pngInputs_[j], args_.video_filter));
            }
        }
        skipToFrameLine(t_ns);
    }

    std::vector<calib::ImageData> result(inputs_.size());
    // All cameras of one request carry the same frame_index.
    for (calib::ImageData &element : result) element.frame_index = static_cast<int>(decodeCount_);
    ++decodeCount_;

    for (std::size_t j = 0; j < inputs_.size(); ++j) {
        if (imageFolderMode_) util::throwReportedError("Built without image inputs support.");
        cv::Mat frame;
        bool complete = true;
        if (bitmapPresence_.at(t_ns)[j]) {
            complete = decoders_[j]->read(frame);
        } else {
            // A camera without a bitmap gets a black image of the common size, so the result still
            // has one element per input.
            frame = cv::Mat::zeros(height_, width_, CV_8UC1);
        }
        // One failed read empties the result for all cameras; callers see either a full set or
        // nothing.
        if (!complete || frame.rows == 0 || frame.cols == 0) return {};
        // The camera index goes along because one finisher serves all inputs.
        result[j].img = finisher_.finish(frame, j);
    }
    return result;
}

} // namespace

std::unique_ptr<calib::VioDataset> loadJsonlDataset(const calib::LoadDatasetArgs &args) {
    if (!fileExists(args.dataset_path)) {
        util::throwReportedError("No dataset found in: %s", args.dataset_path.c_str());
    }
    // Construction only stores the arguments. If load() throws, the caller gets no half-filled
    // dataset.
    auto dataset = std::make_unique<JsonlVioDataset>(args);
    dataset->load();
    return dataset;
}

} // namespace tervalo::calibration
