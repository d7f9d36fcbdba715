/*
 * Refines the caller's points in place with OpenCV, then walks the list and puts back the
 * unrefined position of each point that ended up outside the image. The positions from before the
 * refinement wait in a member buffer, so its storage is reused from call to call.
 */
#include "tracker/sub_pixel_adjuster.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"

namespace tracker {
namespace {

// The point list is handed to OpenCV as a two-channel float matrix over the same memory, which
// needs a point to be exactly two floats without padding.
static_assert(sizeof(Feature::Point) == sizeof(cv::Point2f));

class SubPixelAdjusterImplementation : public SubPixelAdjuster {
public:
    explicit SubPixelAdjusterImplementation(const odometry::ParametersTracker &settings)
        : settings(settings) {}

    void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) override {
        if (points.empty()) return;
        backup = points;
        // Refined in place through a header over the points.
        cv::Mat corners(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
        const int w = settings.subPixelWindow;
        cv::cornerSubPix(image, corners, cv::Size(w, w), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                          settings.subPixelIterations,
                                          settings.subPixelEpsilon));
        const float width = static_cast<float>(image.cols);
        const float height = static_cast<float>(image.rows);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Feature::Point &p = points[i];
            // Negated so that a NaN coordinate, which fails every comparison, is restored too.
            // With 640 columns, 639.9 stays and 640.0 is put back.
            if (!(p.x >= 0.0f && p.x < width && p.y >= 0.0f && p.y < height)) {
                points[i] = backup[i];
            }
        }
    }

private:
    const odometry::ParametersTracker &settings;
    std::vector<Feature::Point> backup;
};

} // namespace

std::unique_ptr<SubPixelAdjuster>
SubPixelAdjuster::create(const odometry::ParametersTracker &settings) {
    return std::make_unique<SubPixelAdjusterImplementation>(settings);
}

} // namespace tracker
