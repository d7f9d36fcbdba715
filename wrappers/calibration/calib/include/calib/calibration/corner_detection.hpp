#ifndef TERVALO_CALIB_CALIBRATION_CORNER_DETECTION_HPP
#define TERVALO_CALIB_CALIBRATION_CORNER_DETECTION_HPP

// The target corners of a whole dataset, detected in parallel:
// calib::detectAllCorners decodes the images on the calling thread in frame
// order and hands them to ten worker threads, each with its own target
// object, through a queue of at most ten waiting images. Both corner maps get
// one entry per image handed to a worker (an image without the target gets
// empty lists and counts as a failed detection, as does one whose detection
// threw). The maps are owned by the caller; the workers end before the call
// returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "calib/calibration/calibration_pattern.hpp"

namespace calib {

// The key of every per-image record: the frame's key in the dataset's
// frame_timestamps (ns) and the image's camera index.
struct FrameCameraKey {
    std::int64_t frame_time = 0;
    std::uint64_t camera_index = 0;

    bool operator==(const FrameCameraKey &other) const {
        return frame_time == other.frame_time && camera_index == other.camera_index;
    }
    // By frame time, then camera.
    bool operator<(const FrameCameraKey &other) const {
        return frame_time != other.frame_time ? frame_time < other.frame_time
                                              : camera_index < other.camera_index;
    }
};

struct FrameCameraKeyHash {
    std::size_t operator()(const FrameCameraKey &key) const;
};

using CornerMap = std::unordered_map<FrameCameraKey, CornerDetection, FrameCameraKeyHash>;

// Empties and fills both maps, writing "\rCorner detection progress N%" on
// standard output for the first image of frames 1, 101, 201, ..., then "\n",
// then "Failed detections <failed>/<frames x cameras>.\n" when any failed.
// Errors of the dataset (on this thread) pass through after the workers end.
void detectAllCorners(VioDataset &dataset, const CalibrationPattern &pattern, CornerMap &detected,
                      CornerMap &rejected);

} // namespace calib

#endif
