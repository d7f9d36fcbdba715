/*
 * Picks one of three ways to estimate a track's point and returns the chosen one's status
 * unchanged. The choice is made anew for each track from its depth flag and the settings, while
 * the derivative scratch is sized once, at construction.
 */
#include "odometry/visual_update/track_estimator.hpp"

#include <stdexcept>

#include "config/parameters.hpp"

namespace odometry {

bool TriangulatedPoint::isBehindAnyCamera(const std::vector<TrailCameraPose> &poses) const {
    for (const TrailCameraPose &pose : poses) {
        // Only the camera's z row is needed for a depth; a NaN depth compares false and so does
        // not count as behind.
        const double depth = pose.worldToCamera.row(2).dot(point - pose.position);
        if (depth < 0.0) return true;
    }
    return false;
}

// Keeps a pointer to the parameters, so they must outlive the estimator.
TrackEstimator::TrackEstimator(const Parameters &parameters) : parameters(&parameters) {
    const int trailLength = parameters.odometry.cameraTrailLength;
    if (trailLength < 0) throw std::invalid_argument("cameraTrailLength must not be negative");
    // Seven pose columns per observation for two observations in each of the
    // L + 1 frames, and one time-shift column: 14 L + 15.
    const Eigen::Index columns = 14 * static_cast<Eigen::Index>(trailLength) + 15;
    // One 3-vector per column here, one 3x3 block per column below: a trail length of 20 gives 295
    // and 885 columns.
    gradientDerivatives.setZero(3, columns);
    normalMatrixDerivatives.setZero(3, 3 * columns);
}

TrackEstimator::Variant TrackEstimator::variantFor(const TrackObservationSet &set) const {
    if (set.hasDepthPoints && parameters->odometry.useStereoObservations) {
        return Variant::DEPTH_PAIR_FUSION;
    }
    if (parameters->odometry.nonIterativeTriangulation) return Variant::LINEAR_TRIANGULATION;
    return Variant::INVERSE_DEPTH_REFINEMENT;
}

unsigned char TrackEstimator::estimate(const TrackObservationSet &set, TriangulatedPoint &out) {
    switch (variantFor(set)) {
    case Variant::DEPTH_PAIR_FUSION:
        return estimateFromDepthPairs(set, out);
    case Variant::LINEAR_TRIANGULATION:
        return set.triangulateLinear(out);
    case Variant::INVERSE_DEPTH_REFINEMENT:
        break;
    }
    return estimateInverseDepth(set, out);
}

} // namespace odometry
