#ifndef TERVALO_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP
#define TERVALO_SLAM_OPTIMIZATION_MAP_OPTIMIZER_HPP

// slam::MapOptimizer: the one way the SLAM code optimises its map. It owns a
// least-squares problem on Ceres Solver or on the own solver, builds it from
// the map and a slice (the parameter blocks are the map's own storage, so a
// solve changes the map in place), solves it, marginalises key frames into a
// dense prior, and judges the residuals of the last problem: reprojection
// outliers, landmark outliers and odometry links.
//
// Back-end codes: 0 automatic (Ceres unless the useAftSolver setting asks for
// the own solver), 1 Ceres, 2 to 4 the own solver with solver kind 0 to 2.
// A failed solve (status 2) leaves the map's values as they were.
//
// Created by its owner (bundle adjuster, pose and loop-closure optimisers,
// AFT components) and used on the owner's thread only. The parameters given
// to create() must outlive the optimiser.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/variable_id.hpp"
#include "least_squares/problem/problem_adapter.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct MapSlice;

class MapOptimizer {
public:
    static constexpr int BACK_END_AUTOMATIC = 0;
    static constexpr int BACK_END_CERES = 1;
    // Own solver with solver kind 0, 1, 2.
    static constexpr int BACK_END_OWN = 2;

    // Nothing in this system produces one.
    struct DebugObservation {
        int keyFrameId = -1;
        int mapPointId = -1;
        int cameraId = -1;
    };

    // A camera time shift that the problems of an own-solver optimiser
    // estimate (seconds; the images show the scene this long before their
    // key frames' times), with a normal prior when priorSigma > 0.
    struct TimeShift {
        double value = 0.0;
        double priorMean = 0.0;
        double priorSigma = 0.0;
    };

    // Throws "Tervalo error: built without support %d" for a code outside 0 to
    // 4 and "Tervalo error: unexpected" for an own solver of unknown type.
    static std::unique_ptr<MapOptimizer> create(const odometry::Parameters &parameters, int backEndCode);

    virtual ~MapOptimizer() = default;

    // Builds the problem from the map and the slice (null or empty: the whole
    // map) and solves it: 0 the cost decreased, 1 it did not, 2 failure.
    virtual int optimize(Map &map, const MapSlice *slice) = 0;
    // Own solver: marginalises the key frames listed in `variables` (every
    // entry must be a key frame) into `prior`; false when that fails.
    virtual bool marginalize(Map &map, const MapSlice *slice, const std::vector<VariableId> &variables,
                             float damping, ProblemAdapter::ResidualBlock::MarginalizationPrior &prior) = 0;

    // The judging operations read the last problem built, on the map it was
    // built from. Reprojections: (key frame, map point, camera, outlier) for
    // every observation the map still holds; outlier when 2 cost / dimension
    // exceeds the square of the outlier threshold.
    virtual void classifyReprojectionOutliers(const Map &map,
                                              const std::function<void(int, int, int, bool)> &callback) = 0;
    // The same, and every observation of a map point is an outlier when its
    // observations' 2 cost / dimension, averaged over them, exceeds
    // `trackBound` times that average over all the judged observations (0 or
    // less: no such test). A track that slides off its point by a few pixels
    // keeps each observation under the outlier threshold while none of them
    // fits; relative to the problem's own fit, the test asks the same of a
    // fast or a wide-angle walk, whose sound tracks fit more loosely.
    virtual void classifyReprojectionOutlierTracks(const Map &map, float trackBound,
                                                   const std::function<void(int, int, int, bool)> &callback) = 0;
    // (previous key frame, key frame, valid) per relative-pose odometry
    // constraint: valid when 2 cost is at most the inlier threshold.
    virtual void checkOdometryLinks(const Map &map, const std::function<void(int, int, bool)> &callback) = 0;
    // (key frame, landmark, camera, outlier) per landmark detection the map
    // still holds: outlier when a corner's cost exceeds the squared threshold.
    virtual void classifyLandmarkOutliers(const Map &map,
                                          const std::function<void(int, int, int, bool)> &callback) = 0;
    // Never calls the callback.
    virtual void forEachDebugObservation(Map &map, const std::function<void(const DebugObservation &)> &callback) = 0;
    virtual void hook(std::int64_t first, std::int64_t second, const void *data) = 0;
    // Builds the problem and evaluates it at the map's values (see
    // ProblemAdapter::evaluate); returns the cost.
    virtual double evaluate(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                            Eigen::MatrixXd *hessian, Eigen::VectorXd *negativeGradient) = 0;
    // 1 Ceres; 3 or 4 the own solver.
    virtual int getBackEnd() const = 0;
    // The cost where the last optimize() ended; negative when unknown.
    virtual double lastSolveCost() const = 0;

    // Own solver (null: none; not owned, must outlive its use): the
    // observations of key frames with a motion record take the shift as a
    // parameter block, which optimize() estimates and marginalize() holds
    // constant. Without one, own-solver problems hold the shift of each
    // motion record (its timeShift) constant.
    virtual void setTimeShift(TimeShift *shift) = 0;
};

} // namespace slam

#endif
