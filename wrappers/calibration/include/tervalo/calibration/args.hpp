#ifndef TERVALO_CALIBRATION_ARGS_HPP
#define TERVALO_CALIBRATION_ARGS_HPP

// tervalo::calibration::Args, the argument record of one calibration run. Ten
// fields are exposed to Python (marked "Python"; set through argparse by
// define_args / convert_args); the others keep these defaults from Python and
// may be set by native callers. The run and its argument checks complete the
// record in place (visual_only, tag_size, base_calibration_path,
// cache_folder, pattern_definition), so the caller sees those changes. Plain
// value; one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tervalo::calibration {

struct Args {
    // Python. A recording folder or a video file.
    std::string dataset_path;
    // Python. A camera model name, or a comma-separated list with one per camera.
    std::string cam_model = "pinhole-radtan8";
    // Python. Target kind and grid: kind, "-", columns, "x", rows.
    std::string pattern_type = "aprilgrid-6x6";
    // Python. Tag size in metres; not positive means not given.
    float tag_size = -1.0f;
    // A full report block per iteration instead of one progress line.
    bool verbose = false;
    // Folder of the corner and pose caches; empty for none.
    std::string cache_folder;
    // Python. Path of the calibration.json to write.
    std::string output;
    // Fewest inliers of an initial target pose for it to be used.
    std::int32_t min_pose_inliers = 5;
    // Residual threshold of both optimisation phases.
    double robust_threshold = 4.0;
    // Detections with fewer corners are left out of the camera-IMU phase.
    std::int32_t min_corners_imu_phase = 4;
    // Standard deviations: accelerometer noise, gyroscope noise, accelerometer
    // bias, gyroscope bias (each applied to all three axes).
    std::array<double, 4> imu_noise = {0.016, 0.000282, 0.001, 0.0001};
    double convergence_threshold = 1e-8;
    // Python. Also estimate the camera-IMU time offset.
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool opt_mocap = false;
    std::size_t camera_iterations = 70;
    std::size_t camera_imu_iterations = 50;
    // Python. Skip the camera-IMU phase.
    bool visual_only = false;
    // The camera-IMU phase derives every camera's IMU rotation from camera 0
    // and the output keeps the camera-phase camera-to-camera extrinsics.
    bool keep_camera_extrinsics = false;
    // A target-definition JSON file.
    std::string calib_pattern_path;
    // Python. Start from the dataset's calibration.json.
    bool use_base_calibration = false;
    // Python. Seconds added to every camera frame time.
    double shift_frame_timestamps_seconds = 0.0;
    // Dataset loader settings (see calib::LoadDatasetArgs).
    double duplicate_tolerance = -1.0;
    std::string base_calibration_path;
    std::string video_filter;
    std::string pose_name;
    // Python. Path of the report JSON to write.
    std::string report_path;
    bool preload = false;
    // The target-definition JSON text, chosen by resolvePattern.
    std::string pattern_definition;
};

} // namespace tervalo::calibration

#endif
