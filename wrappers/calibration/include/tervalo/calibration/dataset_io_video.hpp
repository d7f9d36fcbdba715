#ifndef TERVALO_CALIBRATION_DATASET_IO_VIDEO_HPP
#define TERVALO_CALIBRATION_DATASET_IO_VIDEO_HPP

// The calibration dataset of a single video file: one camera, no IMU data,
// no ground truth, frame keys 0.1 s apart whatever the video's frame rate.
// Without preloading, the n-th image_data call returns the n-th frame,
// whatever key it is given. Made by loadDataset; see calib::VioDataset for
// ownership and threads.

#include <memory>

#include "calib/dataset/vio_dataset.hpp"

namespace tervalo::calibration {

// Probes the video's size and frame count; throws when either is unknown.
std::unique_ptr<calib::VioDataset> createVideoDataset(const calib::LoadDatasetArgs &args);

} // namespace tervalo::calibration

#endif
