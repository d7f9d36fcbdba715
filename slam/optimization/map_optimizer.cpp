/*
 * Turns a map and a slice into a least-squares problem, solves or marginalises it, and judges its
 * residuals afterwards. create picks the solver and hands its problem adapter to MapOptimizerImpl,
 * which owns it. optimize, marginalize and evaluate begin with setProblem, which rebuilds the
 * problem together with the reprojection, landmark and odometry-link lists. The classify and check
 * methods walk those lists and ask the problem for the cost behind a stored handle, so they must
 * run before another build replaces the problem they are meant to judge.
 */
#include "slam/optimization/map_optimizer.hpp"

#include "least_squares/solver/problem_adapter.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/ceres_problem_adapter.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// Kept codes of the own solver: its optimiser type plus this.
constexpr int OWN_SOLVER_CODE_OFFSET = 2;

// The own solver's problem for the codes 2 to 4 (solver kinds 0 to 2), with
// the code to keep: 3 for its reduced-camera-system optimiser (type 1), 4 for
// type 2.
std::pair<std::unique_ptr<ProblemAdapter>, int> createOwnProblem(const odometry::Parameters &parameters, int code) {
    // The adapter counts solver kinds from 0, so code 2 asks for kind 0 and code 4 for kind 2. The
    // code kept afterwards follows the type the adapter reports, not the request: asking for 2
    // ends as 3 or 4.
    std::unique_ptr<aft::ProblemAdapterWithGetType> problem =
        aft::createProblemAdapter(parameters, code - MapOptimizer::BACK_END_OWN);
    const int type = problem->getType();
    if (type != 1 && type != 2) util::throwError("unexpected");
    return {std::move(problem), OWN_SOLVER_CODE_OFFSET + type};
}

} // namespace

std::unique_ptr<MapOptimizer> MapOptimizer::create(const odometry::Parameters &parameters, int backEndCode) {
    int code = backEndCode;
    // The automatic code is resolved first, so the tests below see a concrete back end.
    if (code == BACK_END_AUTOMATIC) code = parameters.slam.useAftSolver ? BACK_END_OWN : BACK_END_CERES;
    if (code == BACK_END_CERES) {
        return std::make_unique<MapOptimizerImpl>(parameters, createCeresProblemAdapter(parameters), BACK_END_CERES);
    }
    if (code >= BACK_END_OWN && code <= BACK_END_OWN + 2) {
        auto [problem, kept] = createOwnProblem(parameters, code);
        return std::make_unique<MapOptimizerImpl>(parameters, std::move(problem), kept);
    }
    util::throwError("built without support %d", backEndCode);
}

MapOptimizerImpl::MapOptimizerImpl(const odometry::Parameters &parameters, std::unique_ptr<ProblemAdapter> problem,
                                   int backEndCode)
    : settings_(parameters.slam), noise_(NoiseParameters::fromParameters(parameters)), problem_(std::move(problem)),
      backEnd_(backEndCode) {
    // The constructor just warns: settings_ is a const reference to the caller's parameters and is
    // left as it is.
    const odometry::ParametersSlam &s = settings_;
    if (s.useVioAbsolutePrior && (s.useAbsolutePosePrior || s.useLandmarks)) {
        util::warn("Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
    }
}

int MapOptimizerImpl::optimize(Map &map, const MapSlice *slice) {
    setProblem(map, slice, nullptr);
    const int status =
        problem_->solve(static_cast<int>(settings_.mapOptimizationIterations), settings_.mapOptimizationInitialLambda);
    // A failed solve returns before the state is synchronised, so no stereo match error is
    // measured from values that were not accepted.
    if (status == ProblemAdapter::SOLVE_FAILED) return status;
    problem_->synchronizeState();
    measureStereoMatchError(map);
    // A status other than improved or not improved is reported as a failure, which keeps the
    // result within the three documented codes.
    return status == ProblemAdapter::SOLVE_IMPROVED || status == ProblemAdapter::SOLVE_NOT_IMPROVED
               ? status
               : ProblemAdapter::SOLVE_FAILED;
}

bool MapOptimizerImpl::marginalize(Map &map, const MapSlice *slice, const std::vector<VariableId> &variables,
                                   float damping, ProblemAdapter::ResidualBlock::MarginalizationPrior &prior) {
    // The key-frame ids are gathered before setProblem, which needs to know while building which
    // key frames are about to go.
    marginalisedKeyFrames_.clear();
    for (const VariableId &v : variables) {
        if (v.kind == VariableId::KEY_FRAME) marginalisedKeyFrames_.insert(v.id);
    }
    setProblem(map, slice, &marginalisedKeyFrames_);
    // The blocks are pointers into the map's own storage, in the order translation, rotation, then
    // velocity and biases when the key frame has an IMU state. They identify the variables to the
    // problem, so they must be the addresses it was built with.
    priorBlocks_.clear();
    for (const VariableId &v : variables) {
        TERVALO_CHECK(v.kind == VariableId::KEY_FRAME);
        KeyFrame &k = map.keyFrame(v.id, true);
        priorBlocks_.push_back(k.pose.translation().data());
        priorBlocks_.push_back(k.pose.rotation().coeffs().data());
        if (map.hasKeyFrameImuState(v.id)) priorBlocks_.push_back(map.keyFrameImuState(v.id).velocityAndBiases.data());
    }
    return problem_->marginalize(priorBlocks_, damping, prior);
}

void MapOptimizerImpl::classifyReprojectionOutliers(const Map &map,
                                                    const std::function<void(int, int, int, bool)> &callback) {
    classifyReprojectionOutlierTracks(map, 0.0f, callback);
}

// Works in two passes when trackBound is positive: the first sums errors per map point and
// overall, the second judges the observations. Without it the sums stay empty and the
// single-observation test decides alone.
void MapOptimizerImpl::classifyReprojectionOutlierTracks(const Map &map, float trackBound,
                                                         const std::function<void(int, int, int, bool)> &callback) {
    const float threshold = settings_.slamOutlierThreshold;
    const double squared = double(threshold * threshold);
    // Per map point and over all: the sums of 2 cost and of the dimensions.
    trackErrors_.clear();
    double allErrors = 0.0, allDimensions = 0.0;
    if (trackBound > 0.0f) {
        for (const ReprojectionResidualEntry &entry : reprojections_) {
            if (!map.hasObservation(entry.keyFrameId, entry.mapPointId)) continue;
            auto &[error, dimensions] = trackErrors_[entry.mapPointId];
            // Twice the cost is compared per dimension, so depth observations are not penalised
            // for their third component. With a threshold of 3, a cost of 10 gives 20 / 2 = 10 >
            // 9, an outlier, without depth, but 20 / 3 = 6.7, an inlier, with it.
            const double e = 2.0 * problem_->residualBlockCost(entry.handle);
            const double d = entry.hasDepth ? 3.0 : 2.0;
            error += e;
            dimensions += d;
            allErrors += e;
            allDimensions += d;
        }
    }
    // Example: tracks with errors 4 and 36 over 4 dimensions each average 40 / 8 = 5. With
    // trackBound 1.5 the bound is 7.5, so the second track fails (36 > 7.5 * 4 = 30) and the first
    // passes.
    const double bound = allDimensions > 0.0 ? double(trackBound) * allErrors / allDimensions : 0.0;
    for (const ReprojectionResidualEntry &entry : reprojections_) {
        // This must skip the same entries as the summing pass, since the lookup with at() below
        // throws for a map point that was never summed.
        if (!map.hasObservation(entry.keyFrameId, entry.mapPointId)) continue;
        const double cost = problem_->residualBlockCost(entry.handle);
        const double dimension = entry.hasDepth ? 3.0 : 2.0;
        bool outlier = 2.0 * cost / dimension > squared;
        if (trackBound > 0.0f) {
            const auto &[error, dimensions] = trackErrors_.at(entry.mapPointId);
            outlier = outlier || error > bound * dimensions;
        }
        callback(entry.keyFrameId, entry.mapPointId, entry.cameraId, outlier);
    }
}

void MapOptimizerImpl::checkOdometryLinks(const Map &, const std::function<void(int, int, bool)> &callback) {
    const double threshold = settings_.mapOptimizerInlierThreshold;
    for (const OdometryLinkEntry &link : odometryLinks_) {
        const double cost = problem_->residualBlockCost(link.handle);
        // Written so that a NaN cost makes the link invalid.
        callback(link.previousKeyFrameId, link.keyFrameId, threshold >= 2.0 * cost);
    }
}

void MapOptimizerImpl::classifyLandmarkOutliers(const Map &map,
                                                const std::function<void(int, int, int, bool)> &callback) {
    const float threshold = settings_.slamOutlierThreshold;
    const double squared = double(threshold * threshold);
    for (const LandmarkResidualGroup &group : landmarkGroups_) {
        if (!map.hasLandmarkObservation(group.keyFrameId, group.landmarkId, group.cameraId)) continue;
        bool outlier = false;
        for (ProblemAdapter::ResidualHandle handle : group.handles) {
            // A null handle stands for a corner without a residual and is passed over. One bad
            // corner condemns the whole detection, and here the cost itself is compared, not twice
            // the cost per dimension.
            if (handle && problem_->residualBlockCost(handle) > squared) {
                outlier = true;
                break;
            }
        }
        callback(group.keyFrameId, group.landmarkId, group.cameraId, outlier);
    }
}

void MapOptimizerImpl::hook(std::int64_t first, std::int64_t second, const void *data) {
    problem_->hook(first, second, data);
}

double MapOptimizerImpl::evaluate(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                                  Eigen::VectorXd *residuals, Eigen::MatrixXd *hessian,
                                  Eigen::VectorXd *negativeGradient) {
    // Replaces the last problem just as optimize does, so later judging calls refer to this build.
    setProblem(map, slice, nullptr);
    return problem_->evaluate(jacobian, residuals, hessian, negativeGradient);
}

} // namespace slam
