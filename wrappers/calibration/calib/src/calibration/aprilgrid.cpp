// The AprilGrid target: a grid of tag36h11 tags with 2-bit black borders;
// every tag corner is a target corner (id 4 * tag + k).

#include "util/error.hpp"
#include "wrappers/calibration/calib/src/calibration/aprilgrid_detector.hpp"
#include "wrappers/calibration/calib/src/calibration/target_definition.hpp"

namespace calib::target {
namespace {

class AprilGrid : public AbstractCalibrationPattern {
public:
    AprilGrid(int columns, int rows) : columns_(columns), rows_(rows) {}

    void detect(const std::shared_ptr<GreyImage16> &image, CornerDetection &detected,
                CornerDetection &rejected, std::int64_t, int) override {
        detected.clear();
        rejected.clear();
        const cv::Mat grey = highByteImage(*image);
        // The decoder is made on first use, by the thread that detects with
        // this target, and serves all its images.
        if (!extractor_) extractor_ = std::make_unique<AprilTagExtractor>();
        std::vector<TagObservation> tags = extractor_->extract(grey);
        if (!selectGridTags(tags, grey.cols, grey.rows, columns_ * rows_, settings_)) return;
        refineGridCorners(grey, tags, settings_, detected, rejected);
    }

    // Per tag row, the bottom corners of all its tags, then per tag row the
    // top corners.
    std::vector<std::vector<int>> cornerLines() const override {
        std::vector<std::vector<int>> lines;
        for (int first : {0, 2}) {
            for (int r = 0; r < rows_; ++r) {
                std::vector<int> line;
                for (int c = 0; c < columns_; ++c) {
                    const int t = r * columns_ + c;
                    line.push_back(4 * t + first);
                    line.push_back(4 * t + first + 1);
                }
                lines.push_back(line);
            }
        }
        return lines;
    }

private:
    int columns_;
    int rows_;
    AprilGridSettings settings_;
    std::unique_ptr<AprilTagExtractor> extractor_;
};

} // namespace

std::unique_ptr<AbstractCalibrationPattern> makeAprilGrid(const Json &definition,
                                                          CornerPoints &corners) {
    const int columns = positiveIntMember(definition, "tagCols");
    const int rows = positiveIntMember(definition, "tagRows");
    const double size = positiveNumberMember(definition, "tagSize");
    const double spacing = numberMember(definition, "tagSpacing");
    if (spacing < 0) util::throwReportedError("Calibration pattern member `tagSpacing` must not be negative.");
    const double pitch = size * (1.0 + spacing);
    corners.resize(4 * static_cast<std::size_t>(columns) * rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const std::size_t t = static_cast<std::size_t>(r) * columns + c;
            const double x = c * pitch, y = r * pitch;
            corners[4 * t + 0] = Eigen::Vector4d(x, y, 0.0, 1.0);
            corners[4 * t + 1] = Eigen::Vector4d(x + size, y, 0.0, 1.0);
            corners[4 * t + 2] = Eigen::Vector4d(x + size, y + size, 0.0, 1.0);
            corners[4 * t + 3] = Eigen::Vector4d(x, y + size, 0.0, 1.0);
        }
    }
    return std::make_unique<AprilGrid>(columns, rows);
}

} // namespace calib::target
