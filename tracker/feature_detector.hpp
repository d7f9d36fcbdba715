#ifndef TERVALO_TRACKER_FEATURE_DETECTOR_HPP
#define TERVALO_TRACKER_FEATURE_DETECTOR_HPP

// tracker::FeatureDetector: finds new corners in an 8-bit grey image, outside
// a fixed mask given at creation and away from the points already tracked.
// "FAST" thins OpenCV's FAST corners strongest first by distance (optionally
// adapting its threshold); "GFTT" is OpenCV's good-features-to-track. Owned by
// one tracker (one per camera) and used by one thread at a time; the settings
// must outlive the detector.

#include <cstddef>
#include <memory>
#include <vector>

#include "tracker/feature.hpp"

namespace cv {
class Mat;
}

namespace odometry {
struct FrameVisualization;
struct ParametersTracker;
}

namespace util {
class Bitmap;
}

namespace tracker {

class FeatureDetector {
public:
    virtual ~FeatureDetector() = default;

    // New points into `out` (cleared first). Existing points inside the image
    // blank a block of +-minDistance pixels of the mask; FAST also keeps its
    // own points minDistance apart. With a visualisation record and
    // detectionMaskDebug on, the working mask is copied into its debug image
    // of this detector's camera (std::out_of_range when that entry is missing).
    virtual void detect(const util::Bitmap &bitmap, std::vector<Feature::Point> &out,
                        const std::vector<Feature::Point> &existing, int minDistance,
                        odometry::FrameVisualization *visualization) = 0;
    // The same on a grey matrix.
    virtual void detectOnImage(const cv::Mat &image, std::vector<Feature::Point> &out,
                               const std::vector<Feature::Point> &existing, int minDistance,
                               odometry::FrameVisualization *visualization) = 0;

    // By featureDetector: exactly "FAST" or "GFTT", anything else fails with
    // "invalid feature detector %s". The mask (8-bit, height x width, non-zero
    // where detection is allowed) is copied; null allows the whole image.
    static std::unique_ptr<FeatureDetector> create(int width, int height,
                                                   const odometry::ParametersTracker &settings,
                                                   const cv::Mat *mask, std::size_t cameraIndex);
};

} // namespace tracker

#endif
