#ifndef TERVALO_TRACKER_FLOW_GAIN_HPP
#define TERVALO_TRACKER_FLOW_GAIN_HPP

// The global brightness gain between two frames (an exposure or sensor-gain
// change), measured at pairs of points of a frame-to-frame flow (where it
// started, or what it matched): the median of target / source intensity over
// the pairs, read on a coarse pyramid level so that sub-pixel errors and
// motion blur hardly move a point's value, with the median's standard error
// from the ratios' spread. Pure functions of their arguments; any thread.

#include <limits>
#include <vector>

#include "tracker/feature.hpp"

namespace tracker {

class ImagePyramid;

struct FlowGain {
    // Target brightness over source brightness; 1 when not measured.
    double gain = 1.0;
    // Of the median; infinite when not measured.
    double standardError = std::numeric_limits<double>::infinity();
    // The tracked pairs that took part; fewer than 20 measure nothing.
    int points = 0;

    bool isMeasured() const;
    // Measured, and the gain differs from 1 by more than `threshold` and by more than
    // three standard errors.
    bool isSignificant(double threshold) const;
};

// Reads the coarsest level up to the second of both pyramids (image levels
// only) at the pairs whose status is tracked; pairs outside either level or
// darker than 16 in the source are left out.
FlowGain measureFlowGain(const ImagePyramid &source, const ImagePyramid &target,
                         const std::vector<Feature::Point> &sourcePoints,
                         const std::vector<Feature::Point> &targetPoints,
                         const std::vector<int> &statuses);

// The same read at every pair of source points and the points the flow
// started from in the target (its prediction, or the source points). A
// brightness-constant flow pulls its matches towards equal brightness, the
// more so the plainer the image, so the read at the matches falls short of
// the true gain; the starting points are not pulled: on plain paint their
// read is exact whatever the prediction's error, on texture that error only
// widens the spread.
FlowGain measureFlowGainAtStarts(const ImagePyramid &source, const ImagePyramid &target,
                                 const std::vector<Feature::Point> &sourcePoints,
                                 const std::vector<Feature::Point> &startPoints);

} // namespace tracker

#endif
