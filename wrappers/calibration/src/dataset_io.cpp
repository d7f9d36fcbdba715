/*
 * Chooses the reader from the path alone: a video file becomes a camera-only dataset, everything
 * else is read as a JSONL folder.
 */
#include "tervalo/calibration/dataset_io.hpp"

#include "tervalo/calibration/dataset_io_jsonl.hpp"
#include "tervalo/calibration/dataset_io_video.hpp"
#include "tervalo/calibration/util.hpp"

namespace tervalo::calibration {

std::shared_ptr<calib::VioDataset> loadDataset(const calib::LoadDatasetArgs &args) {
    if (isVideoFile(args.dataset_path)) return createVideoDataset(args);
    return loadJsonlDataset(args);
}

} // namespace tervalo::calibration
