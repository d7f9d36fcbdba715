#ifndef TERVALO_CALIBRATION_DATASET_IO_HPP
#define TERVALO_CALIBRATION_DATASET_IO_HPP

// loadDataset, the entry of the calibration's dataset loading: a path that
// names a video file (by its extension) becomes a one-camera video dataset,
// anything else is read as a recording folder. Runs on the calibration run's
// thread; every failure of the chosen loader reaches the caller.

#include <memory>

#include "calib/dataset/vio_dataset.hpp"

namespace tervalo::calibration {

std::shared_ptr<calib::VioDataset> loadDataset(const calib::LoadDatasetArgs &args);

} // namespace tervalo::calibration

#endif
