#ifndef TERVALO_TRACKER_SUB_PIXEL_ADJUSTER_HPP
#define TERVALO_TRACKER_SUB_PIXEL_ADJUSTER_HPP

// tracker::SubPixelAdjuster: refines freshly detected corners to sub-pixel
// positions (OpenCV's iterative corner refinement) and undoes the refinement
// of any point it moved out of the image. Users create one only when
// subPixelIterations > 0. Owned by one tracker, used by one thread at a time;
// the settings must outlive it.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class SubPixelAdjuster {
public:
    virtual ~SubPixelAdjuster() = default;
    // Refines the points on the grey image in place; never drops or reorders them.
    virtual void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) = 0;

    static std::unique_ptr<SubPixelAdjuster> create(const odometry::ParametersTracker &settings);
};

} // namespace tracker

#endif
