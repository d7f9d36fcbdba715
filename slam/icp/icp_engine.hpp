#ifndef TERVALO_SLAM_ICP_ICP_ENGINE_HPP
#define TERVALO_SLAM_ICP_ICP_ENGINE_HPP

// slam::IcpEngine: iterative closest point registration of two point clouds
// given in one frame. Each iteration matches every reading point to its
// nearest reference point (k-d tree, maximum distance), weighs the matches
// with the outlier filters (trimmed distance, then the angle between the
// two surface normals), and applies one error-minimiser step. Iteration ends
// at the iteration count or when a step moves less than the minimum
// changes; a total transform beyond the bounds throws.
//
// The owner (the key-frame ICP component) creates it with create() and uses
// it on one thread; it keeps scratch buffers and the covariance of the last
// alignment, so it is not re-entrant.

#include <memory>

#include <Eigen/Core>

#include "slam/icp/error_minimizers.hpp"
#include "util/point_cloud.hpp"

namespace slam {

class IcpEngine {
public:
    struct Settings {
        // Matches farther apart are no matches (metres).
        float maxMatchDistance = 0.15f;
        // Share of the matches, the nearest first, that keep their weight.
        float trimRatio = 0.85f;
        // Matches whose normals differ by more than this (radians) are
        // dropped; 0 or less switches the filter off.
        float maxCorrespondenceAngle = 0.78f;
        int maxIterations = 20;
        // A step below both ends the iteration (metres, radians).
        float minTranslationChange = 0.001f;
        float minRotationChange = 0.001f;
        // A total transform beyond either throws IcpConvergenceError.
        float maxTranslation = 0.35f;
        float maxRotation = 0.78f;
        // Range noise that scales the covariance (metres).
        double sensorStdDev = 0.01;
    };

    static std::unique_ptr<IcpEngine> create(const Settings &settings);
    virtual ~IcpEngine() = default;

    // The minimiser used by the following alignments.
    virtual void setMinimizer(IcpMinimizer minimizer) = 0;
    virtual IcpMinimizer minimizer() const = 0;

    // The transform that maps the reading onto the reference, starting from
    // the identity. Point-to-plane needs reference normals; the normal-angle
    // filter needs normals on both clouds (without them it passes every
    // match). Throws IcpConvergenceError (bounds exceeded, nothing to
    // minimise) or IcpTransformationError (a step that is not rigid).
    virtual Eigen::Matrix4f align(const util::PointCloud &reference, const util::PointCloud &reading) = 0;
    // The minimiser's covariance at the last step of the last alignment.
    virtual const Eigen::Matrix<double, 6, 6> &covariance() const = 0;

    // Share of the smaller cloud's points that keep a non-zero weight when
    // matched against the other cloud with the same matcher and filters; 0
    // when either cloud is empty.
    virtual float overlapRatio(const util::PointCloud &reference, const util::PointCloud &reading) = 0;
};

} // namespace slam

#endif
