/*
 * Presents one video file as a dataset with a single camera and no IMU, poses or base calibration.
 * The constructor reads the size and frame count and makes up evenly spaced keys, because no
 * timestamps are read from the file. Images come from a decoder that only moves forward, so
 * without preloading each key should be requested once and in order.
 */
#include "tervalo/calibration/dataset_io_video.hpp"

#include <cstdio>
#include <unordered_map>

#include <opencv2/core/mat.hpp>

#include "calib/dataset/frame_finisher.hpp"
#include "tervalo/calibration/video_input_ffmpeg.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

// Frame keys of a single video are made up at 10 frames per second.
constexpr std::int64_t FRAME_KEY_STEP_NS = 100'000'000;

// The same key list serves as camera, frame and source timestamps, so these times are nominal and
// say nothing about when a frame was recorded.
class VideoVioDataset : public calib::VioDataset {
public:
    explicit VideoVioDataset(const calib::LoadDatasetArgs &args)
        : args_(args), finisher_(args.duplicate_tolerance) {
        getVideoResolution(args.dataset_path, width_, height_);
        // The size itself is tested instead of the return value of the call above.
        if (width_ < 1 || height_ < 1) {
            util::throwReportedError("Failed to determine input video resolution.");
        }
        std::size_t count = 0;
        getVideoFrameCount(args.dataset_path, count);
        // The count starts at 0, so a call that leaves it untouched is refused just like a video
        // without frames.
        if (count == 0) util::throwReportedError("Failed to count frames in input video.");
        keys_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Three frames get the keys 0, 100,000,000 and 200,000,000 ns.
            keys_.push_back(static_cast<std::int64_t>(i) * FRAME_KEY_STEP_NS);
        }
        if (args.preload) {
            std::printf("Loading videos/images into RAM. This may take a while.\n");
            std::fflush(stdout);
            // Goes through the keys in order, which ties each cached image to its position in the
            // video. Later requests can then come in any order and be repeated.
            for (std::int64_t key : keys_) image_data(key);
        }
    }

    std::size_t camera_count() const override { return 1; }
    bool has_imu() const override { return false; }
    const std::vector<std::int64_t> &camera_timestamps(int) const override { return keys_; }
    const std::vector<std::int64_t> &frame_timestamps() const override { return keys_; }
    const std::vector<std::int64_t> &frame_source_timestamps() const override { return keys_; }
    const std::vector<calib::ImuSample> &accel_samples() const override { return noImu_; }
    const std::vector<calib::ImuSample> &gyro_samples() const override { return noImu_; }
    const std::vector<std::int64_t> &ground_truth_timestamps() const override { return noTimes_; }
    const std::vector<calib::lie::SE3> &ground_truth_poses() const override { return noPoses_; }
    std::int64_t reserved() const override { return 0; }

    std::vector<calib::ImageData> image_data(std::int64_t t_ns) override {
        const auto cached = cache_.find(t_ns);
        if (cached != cache_.end()) return cached->second;
        // Opened at the first request that the cache cannot answer, and kept open because its
        // position decides which frame comes next.
        if (!decoder_) decoder_ = FfmpegVideoInput::create(args_.dataset_path, args_.video_filter);

        std::vector<calib::ImageData> result(1);
        cv::Mat frame;
        // The key does not select the frame: calls read the video in order.
        if (decoder_->read(frame) && frame.rows > 0 && frame.cols > 0) {
            result[0].img = finisher_.finish(frame, 0);
        } else {
            // An empty vector, not an element with an empty image, marks a failed read or the end
            // of the video.
            result.clear();
        }
        // Failed reads are cached too, so repeating such a key does not touch the decoder.
        if (args_.preload) cache_[t_ns] = result;
        return result;
    }

    void resolution(int &width, int &height) const override {
        width = width_;
        height = height_;
    }

    const calib::Calibration *base_calibration() const override { return nullptr; }

private:
    calib::LoadDatasetArgs args_;
    int width_ = -1;
    int height_ = -1;
    std::vector<std::int64_t> keys_;
    std::unique_ptr<FfmpegVideoInput> decoder_;
    calib::FrameFinisher finisher_;
    std::unordered_map<std::int64_t, std::vector<calib::ImageData>> cache_;
    // The getters return references, so these empty lists have to live as long as the dataset.
    const std::vector<calib::ImuSample> noImu_;
    const std::vector<std::int64_t> noTimes_;
    const std::vector<calib::lie::SE3> noPoses_;
};

} // namespace

std::unique_ptr<calib::VioDataset> createVideoDataset(const calib::LoadDatasetArgs &args) {
    // The constructor does all the loading, preloading included, so this call can take long and
    // can throw.
    return std::make_unique<VideoVioDataset>(args);
}

} // namespace tervalo::calibration
