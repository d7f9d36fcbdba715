#ifndef TERVALO_CALIBRATION_DATASET_IO_JSONL_HPP
#define TERVALO_CALIBRATION_DATASET_IO_JSONL_HPP

// The calibration dataset of a recording folder: data.jsonl with IMU, frame
// and ground-truth lines, and per camera the frames in any form the replay
// reads (data.<ext>, data2.<ext>, ...; raw data.bin with its sidecar; PNG
// folders frames1, frames2, ...; up to 8 cameras of one size). Gyroscope and
// accelerometer samples are paired at the gyroscope times; frame lines with
// increasing times become frame keys; images are decoded on demand, one
// reader per camera, or all while loading when preloading. Made by loadDataset; see
// calib::VioDataset for ownership and threads.

#include <memory>

#include "calib/dataset/vio_dataset.hpp"

namespace tervalo::calibration {

std::unique_ptr<calib::VioDataset> loadJsonlDataset(const calib::LoadDatasetArgs &args);

} // namespace tervalo::calibration

#endif
