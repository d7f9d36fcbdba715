#ifndef TERVALO_CALIB_DATASET_VIO_DATASET_HPP
#define TERVALO_CALIB_DATASET_VIO_DATASET_HPP

// calib::VioDataset, the calibration's one view of its input: frame keys,
// the decoded 16-bit grey images of every camera at a key, IMU samples,
// ground-truth poses, the common image size and an optional base
// calibration. Made by loadDataset (a recording folder or a single video)
// and shared through std::shared_ptr by the run and the calibration state.
// Everything but image_data is fixed once loading returns and may be read
// from any thread; image_data changes decoder state and is called from one
// thread at a time, keys in increasing order, each key once (unless the
// dataset was preloaded).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calib/lie/se3.hpp"

namespace calib {

struct Calibration;

// An owned image buffer: width x height values stored row after row, back to
// back (pitch = width * sizeof(T)). Not copyable; shared through shared_ptr.
template <typename T>
class ManagedImage {
public:
    ManagedImage(std::size_t width, std::size_t height)
        : pitch(width * sizeof(T)), width(width), height(height),
          buffer_(new T[width * height]()) {
        ptr = buffer_.get();
    }
    ManagedImage(const ManagedImage &) = delete;
    ManagedImage &operator=(const ManagedImage &) = delete;

    T &operator()(std::size_t x, std::size_t y) { return ptr[y * width + x]; }
    const T &operator()(std::size_t x, std::size_t y) const { return ptr[y * width + x]; }

    std::size_t pitch;
    T *ptr = nullptr;
    std::size_t width;
    std::size_t height;

private:
    std::unique_ptr<T[]> buffer_;
};

using GreyImage16 = ManagedImage<std::uint16_t>;

// One camera's image at one frame.
struct ImageData {
    std::shared_ptr<GreyImage16> img;
    // Carried unchanged to the corner detection; always 0 here.
    double aux_value = 0.0;
    // Ordinal of the decoded frame set (recording folder), -1 for a single video.
    int frame_index = -1;
};

// One accelerometer or gyroscope sample, time relative to the dataset's origin.
struct ImuSample {
    std::int64_t t_ns = 0;
    Eigen::Vector3d data = Eigen::Vector3d::Zero();
};

struct LoadDatasetArgs {
    // A recording folder, or the path of a single video file.
    std::string dataset_path;
    // Decode every frame while loading and keep the results.
    bool preload = false;
    // Seconds added to every frame time (recording folders only).
    double shift_frame_timestamps_seconds = 0.0;
    // Frames equal to the camera's previous kept frame within this tolerance
    // come back black; negative switches the check off.
    double duplicate_tolerance = -1.0;
    // A base calibration.json; empty for none.
    std::string base_calibration_path;
    // Which "pose" lines count as ground truth (by "name"); empty for all.
    std::string pose_name;
    // An ffmpeg video filter applied while decoding; empty for none. It must
    // keep the frame size.
    std::string video_filter;
};

class VioDataset {
public:
    virtual ~VioDataset() = default;

    virtual std::size_t camera_count() const = 0;
    // Whether the dataset kind carries IMU data (recording folders do).
    virtual bool has_imu() const = 0;
    // Times (ns) of the frames in which the camera has an image.
    virtual const std::vector<std::int64_t> &camera_timestamps(int camera) const = 0;
    // The frame keys, strictly increasing (ns).
    virtual const std::vector<std::int64_t> &frame_timestamps() const = 0;
    // Each frame's own recorded time (ns), aligned with frame_timestamps.
    virtual const std::vector<std::int64_t> &frame_source_timestamps() const = 0;
    virtual const std::vector<ImuSample> &accel_samples() const = 0;
    virtual const std::vector<ImuSample> &gyro_samples() const = 0;
    virtual const std::vector<std::int64_t> &ground_truth_timestamps() const = 0;
    virtual const std::vector<lie::SE3> &ground_truth_poses() const = 0;
    // Always 0.
    virtual std::int64_t reserved() const = 0;
    // The finished images of all cameras at a frame key; empty when decoding failed.
    virtual std::vector<ImageData> image_data(std::int64_t t_ns) = 0;
    // The common image size of all cameras.
    virtual void resolution(int &width, int &height) const = 0;
    // The base calibration read at load time, or null.
    virtual const Calibration *base_calibration() const = 0;
};

} // namespace calib

#endif
