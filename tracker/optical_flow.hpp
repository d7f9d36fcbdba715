#ifndef TERVALO_TRACKER_OPTICAL_FLOW_HPP
#define TERVALO_TRACKER_OPTICAL_FLOW_HPP

// tracker::OpticalFlow: sparse pyramidal Lucas-Kanade flow (OpenCV's, or its
// exact AVX2 counterpart where the processor and pyramids allow) between
// two prebuilt pyramids, with the tracker's status codes: 1 found inside the
// target image, 3 lost, 5 found outside the target image. Its minimum
// eigenvalue threshold can adapt to the tracked fraction. Owned by one back
// end and used by its thread only (scratch lists are members); the settings
// must outlive it.

#include <memory>
#include <vector>

#include "tracker/feature.hpp"

namespace odometry {
struct ParametersTracker;
}

namespace tracker {

class ImagePyramid;

class OpticalFlow {
public:
    virtual ~OpticalFlow() = default;

    // Finds the source points in the target pyramid. `target` holds the initial
    // guesses when `useInitialGuess` (one per source point) and receives the
    // found points; `statuses` gets one status per source point. An iteration
    // override > 0 replaces opticalFlowIterations for this call. Returns the
    // number of statuses. std::out_of_range for a target pyramid without levels.
    virtual int calc(const ImagePyramid &sourcePyramid, const ImagePyramid &targetPyramid,
                     const std::vector<Feature::Point> &source,
                     std::vector<Feature::Point> &target, std::vector<int> &statuses,
                     bool useInitialGuess, int iterationOverride) = 0;

    static std::unique_ptr<OpticalFlow> create(const odometry::ParametersTracker &settings);
};

} // namespace tracker

#endif
