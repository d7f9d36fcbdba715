// The asymmetric circle grid target: blob centres found by OpenCV, put in one
// orientation of the grid. No sub-pixel refinement.

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include "util/error.hpp"
#include "wrappers/calibration/calib/src/calibration/target_definition.hpp"

namespace calib::target {
namespace {

// Centres are numbered along one grid column after another: id i is point i % rows_ of column i /
// rows_. makeCircleGrid lays out the target's points in the same order, so an id picks the
// matching point there.
class CircleGrid : public AbstractCalibrationPattern {
public:
    // R points per grid column ("rows") and C grid columns ("cols").
    CircleGrid(int rows, int columns) : rows_(rows), columns_(columns) {
        cv::SimpleBlobDetector::Params parameters;
        parameters.thresholdStep = 5;
        parameters.minArea = 10;
        parameters.minConvexity = 0.9f;
        parameters.maxConvexity = 1.0f;
        blobDetector_ = cv::SimpleBlobDetector::create(parameters);
    }

    void detect(const std::shared_ptr<GreyImage16> &image, CornerDetection &detected,
                CornerDetection &rejected, std::int64_t, int) override {
        detected.clear();
        rejected.clear();
        const cv::Mat grey = highByteImage(*image);
        std::vector<cv::Point2f> centres;
        // The width passed is the number of points per grid column, which makes OpenCV return the
        // centres in runs of rows_.
        if (!cv::findCirclesGrid(grey, cv::Size(rows_, columns_), centres,
                                 cv::CALIB_CB_ASYMMETRIC_GRID, blobDetector_, finderParameters_)) {
            return;
        }
        const std::size_t R = static_cast<std::size_t>(rows_), C = static_cast<std::size_t>(columns_);
        // The reads at fixed positions below need the full grid.
        TERVALO_CHECK(centres.size() == R * C);

        // The grid reads the same turned half a turn; keep one handedness.
        const cv::Point2f p0 = centres[0], pa = centres[R - 1], pb = centres[R * (C - 1)];
        const float cross = (pb.y - p0.y) * (pa.x - p0.x) - (pb.x - p0.x) * (pa.y - p0.y);
        if (cross < 0) {
            std::vector<cv::Point2f> reordered(centres.size());
            for (std::size_t i = 0; i < centres.size(); ++i) {
                // The place within the column stays and only the column is mirrored. With R = 4
                // and C = 11, i = 5 is point 1 of column 1 and takes centre 1 + 9 * 4 = 37.
                reordered[i] = centres[i % R + (C - 1 - i / R) * R];
            }
            centres.swap(reordered);
        }
        for (std::size_t i = 0; i < centres.size(); ++i) {
            detected.add(Eigen::Vector2d(centres[i].x, centres[i].y), static_cast<int>(i), DETECTED_CORNER_RADIUS);
        }
    }

    // The points of the even-numbered grid columns that share a height.
    std::vector<std::vector<int>> cornerLines() const override {
        std::vector<std::vector<int>> lines(rows_);
        for (int j = 0; j < rows_; ++j) {
            for (int k = 0; 2 * k < columns_; ++k) lines[j].push_back(j + 2 * k * rows_);
        }
        return lines;
    }

private:
    int rows_;
    int columns_;
    cv::Ptr<cv::FeatureDetector> blobDetector_;
    cv::CirclesGridFinderParameters finderParameters_;
};

} // namespace

std::unique_ptr<AbstractCalibrationPattern> makeCircleGrid(const Json &definition,
                                                           CornerPoints &corners) {
    const int rows = positiveIntMember(definition, "rows");
    const int columns = positiveIntMember(definition, "cols");
    const double d = positiveNumberMember(definition, "pointDistanceMeters");
    corners.resize(static_cast<std::size_t>(rows) * columns);
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < rows; ++j) {
            // Columns lie d / 2 apart and odd ones are shifted by d / 2. With d = 0.04 and 4 rows,
            // point 2 of column 3 has index 14 and lies at x = 0.06, y = 0.10.
            const double y = j * d + (i % 2 == 1 ? d / 2 : 0.0);
            corners[static_cast<std::size_t>(i) * rows + j] = Eigen::Vector4d(i * d / 2, y, 0.0, 1.0);
        }
    }
    return std::make_unique<CircleGrid>(rows, columns);
}

} // namespace calib::target
