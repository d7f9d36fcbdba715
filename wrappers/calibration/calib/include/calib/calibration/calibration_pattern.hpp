#ifndef TERVALO_CALIB_CALIBRATION_CALIBRATION_PATTERN_HPP
#define TERVALO_CALIB_CALIBRATION_CALIBRATION_PATTERN_HPP

// The calibration target of a run. calib::CalibrationPattern holds the target
// definition (JSON text) and the 3-D position of every target corner, indexed
// by corner id; it is built once by the calibration state, shared through
// std::shared_ptr and only read after construction, from any thread.
// createPattern makes a fresh target object (calib::AbstractCalibrationPattern)
// from the definition whenever a caller needs one: each corner-detection
// worker has its own, and one target object is used by one thread at a time.
//
// Kinds, chosen by the first of these words found anywhere in the text:
// "checkerboard", "custom", "ext_checker", "aprilgrid" or "tagCols",
// "circlegrid". AprilGrid, checkerboard and circle grid are detected in the
// image; "custom" (free 3-D points) and "ext_checker" (checkerboard geometry)
// carry their detections in the definition, looked up by frame time and
// camera. Reading errors throw std::runtime_error; nothing aborts.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calib/dataset/vio_dataset.hpp"

namespace calib {

// The corners found in one image; the three lists have one entry per corner.
struct CornerDetection {
    // Pixel positions (x, y).
    std::vector<Eigen::Vector2d> corners;
    // Target corner ids (indices into CalibrationPattern::corner_points).
    std::vector<int> corner_ids;
    // The radius in pixels that the detection used around each corner.
    std::vector<double> corner_radii;

    void clear() {
        corners.clear();
        corner_ids.clear();
        corner_radii.clear();
    }
    void add(const Eigen::Vector2d &corner, int id, double radius) {
        corners.push_back(corner);
        corner_ids.push_back(id);
        corner_radii.push_back(radius);
    }
};

class AbstractCalibrationPattern {
public:
    virtual ~AbstractCalibrationPattern() = default;

    // Empties both records, then fills them with the target's corners in the
    // image (the frame time in ns and the camera index select the image of
    // targets that carry their detections). A target not found leaves them
    // empty. Only the AprilGrid rejects corners.
    virtual void detect(const std::shared_ptr<GreyImage16> &image, CornerDetection &detected,
                        CornerDetection &rejected, std::int64_t frameTime, int cameraIndex) = 0;

    // Groups of corner ids that lie on one straight line of the target.
    virtual std::vector<std::vector<int>> cornerLines() const = 0;
};

class CalibrationPattern {
public:
    // Reads the definition once (its errors throw) and lays out the corners.
    explicit CalibrationPattern(const std::string &definitionText);

    // A new target object of the definition's kind.
    std::unique_ptr<AbstractCalibrationPattern> createPattern() const;

    // Homogeneous (x, y, z, 1) of every target corner in metres, in the
    // target frame, at index = corner id.
    std::vector<Eigen::Vector4d> corner_points;

    struct Definition {
        std::string text;
    };
    Definition definition;
};

} // namespace calib

#endif
