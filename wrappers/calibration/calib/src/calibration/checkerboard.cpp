// The checkerboard target: inner corners found by OpenCV and refined with a
// window that fits between neighbouring corners.

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "wrappers/calibration/calib/src/calibration/target_definition.hpp"

namespace calib::target {
namespace {

// The refinement window never exceeds 15 pixels (its start value squared is 225).
constexpr float MAX_WINDOW_SQUARED = 225.0f;

// A corner's id is its place in the row by row list, so the corner in column c of row r is r *
// columns_ + c. The spacing loop in detect relies on that order, and refinement moves points
// without reordering them.
class Checkerboard : public AbstractCalibrationPattern {
public:
    Checkerboard(int columns, int rows) : columns_(columns), rows_(rows) {}

    void detect(const std::shared_ptr<GreyImage16> &image, CornerDetection &detected,
                CornerDetection &rejected, std::int64_t, int) override {
        detected.clear();
        rejected.clear();
        const cv::Mat grey = highByteImage(*image);
        std::vector<cv::Point2f> points;
        // OpenCV reports success only when the whole board is found, so a partly hidden board
        // leaves both lists empty.
        if (!cv::findChessboardCorners(grey, cv::Size(columns_, rows_), points,
                                       cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
            return;
        }
        // The loops below index by row and column, which needs one point for each inner corner.
        TERVALO_CHECK(points.size() == static_cast<std::size_t>(columns_) * rows_);

        // Half the smallest distance between neighbours in a row, so that a
        // window never reaches the next corner.
        float smallest = MAX_WINDOW_SQUARED;
        for (int r = 0; r < rows_; ++r) {
            for (int c = 1; c < columns_; ++c) {
                const cv::Point2f d = points[r * columns_ + c] - points[r * columns_ + c - 1];
                smallest = std::min(smallest, d.x * d.x + d.y * d.y);
            }
        }
        // OpenCV takes this as half the window's side. Corners 6 pixels apart give 6 * 0.5 + 0.5 =
        // 3.5, cut to 3; from 15 pixels upwards the start value holds and gives 8.
        const int window = std::min(15, static_cast<int>(std::sqrt(smallest) * 0.5 + 0.5));
        if (window > 1) {
            cv::cornerSubPix(grey, points, cv::Size(window, window), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            detected.add(Eigen::Vector2d(points[i].x, points[i].y), static_cast<int>(i), DETECTED_CORNER_RADIUS);
        }
    }

    std::vector<std::vector<int>> cornerLines() const override {
        return checkerboardLines(columns_, rows_);
    }

private:
    int columns_;
    int rows_;
};

} // namespace

std::unique_ptr<AbstractCalibrationPattern> makeCheckerboard(const Json &definition,
                                                             CornerPoints &corners) {
    const int columns = positiveIntMember(definition, "targetCols");
    const int rows = positiveIntMember(definition, "targetRows");
    // The counts go in columns first but the spacings row first. Both spacings are plain numbers,
    // so the compiler would not notice a swap.
    checkerboardLayout(columns, rows, positiveNumberMember(definition, "rowSpacingMeters"),
                       positiveNumberMember(definition, "colSpacingMeters"), corners);
    return std::make_unique<Checkerboard>(columns, rows);
}

} // namespace calib::target
