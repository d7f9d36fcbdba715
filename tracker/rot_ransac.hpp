#ifndef TERVALO_TRACKER_ROT_RANSAC_HPP
#define TERVALO_TRACKER_ROT_RANSAC_HPP

// tracker::RotRansac: which correspondences between two images of one camera
// a pure camera rotation explains. A small single-precision RANSAC of its own
// over two-ray samples, used first by the RANSAC pipeline's temporal check.
// Owned by the pipeline and called on its thread only; the caller's generator
// makes the result reproducible.

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "tracker/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

class RotRansac {
public:
    virtual ~RotRansac() = default;

    // Entry i of both pixel lists is one correspondence; at least 2 are
    // needed. Writes one status per correspondence (1 inlier, 4 outlier) and
    // the inlier count of the final rotation.
    virtual void estimateRotation(const std::vector<Feature::Point> &referencePixels,
                                  const std::vector<Feature::Point> &currentPixels,
                                  const Camera &referenceCamera, const Camera &currentCamera,
                                  std::vector<int> &statuses, std::size_t &inlierCount,
                                  std::mt19937 &generator) = 0;

    // Threshold rotationRansacAngleDegrees, rotationRansacIterations iterations.
    static std::unique_ptr<RotRansac> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
