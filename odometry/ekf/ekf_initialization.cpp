// Starting the filter at the initialiser's pose, and the covariance
// diagnostics and state summary.

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include <Eigen/Eigenvalues>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

// The orientation prior of initialize(): its standard deviation and, when
// the orientation is not fully uncertain, the relative variance of the yaw
// direction. The settings record has no settings for them.
constexpr double INITIAL_ORIENTATION_STD = 0.0316227766;
constexpr double INITIAL_YAW_VARIANCE_RATIO = 1e-6;
// Relative variance of the scalar (norm) direction of that prior.
constexpr double INITIAL_NORM_VARIANCE_RATIO = 1e-6;

} // namespace

void EKFImplementation::initialize(const Eigen::Vector3d &position,
                                   const Eigen::Vector4d &orientation,
                                   const Eigen::Vector3d &velocity,
                                   bool fullOrientationUncertainty, double velocityStd) {
    state.segment<4>(layout.ori) = orientation;
    for (int i = 0; i < camPoseCount; ++i) state.segment<4>(trailOrientationIndex(i)) = orientation;

    // A perturbation q * d with d weighted per component: the scalar part,
    // then rotations about world x, y and z (z vertical, so the last weight
    // is the yaw's).
    Eigen::Vector4d weights = Eigen::Vector4d::Ones();
    if (!fullOrientationUncertainty) {
        weights(0) = INITIAL_NORM_VARIANCE_RATIO;
        weights(3) = INITIAL_YAW_VARIANCE_RATIO;
    }
    const Eigen::Matrix4d left = util::quaternionLeftMatrix(orientation);
    const double scale = INITIAL_ORIENTATION_STD * INITIAL_ORIENTATION_STD * noiseScaleSquared;
    // The new prior is independent of everything learnt before: keeping the
    // old cross-covariances next to a smaller block would make P indefinite
    // (the trail slots hold copies of the old orientation).
    covariance.middleRows<4>(layout.ori).setZero();
    covariance.middleCols<4>(layout.ori).setZero();
    covariance.block<4, 4>(layout.ori, layout.ori) =
        scale * left * weights.asDiagonal() * left.transpose();

    setPose(position, orientation, -1);
    state.segment<3>(layout.vel) = velocity;
    if (velocityStd > 0.0) {
        // The caller's velocity uncertainty is used as given, in physical
        // units, without the noise scale; like the orientation prior it
        // replaces the block with its correlations.
        covariance.middleRows<3>(layout.vel).setZero();
        covariance.middleCols<3>(layout.vel).setZero();
        covariance.block<3, 3>(layout.vel, layout.vel) =
            velocityStd * velocityStd * Eigen::Matrix3d::Identity();
    }
}

void EKFImplementation::initializeAtRest(const Eigen::Vector3d &position,
                                         const Eigen::Vector4d &orientation,
                                         bool fullOrientationUncertainty) {
    initialize(position, orientation, Eigen::Vector3d::Zero(), fullOrientationUncertainty, -1.0);
}

bool EKFImplementation::isPositiveSemiDefinite() const {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    // No tolerance: any negative eigenvalue fails.
    return (solver.eigenvalues().array() >= 0.0).all();
}

Eigen::MatrixXd EKFImplementation::getLastTrailShiftMatrix() const {
    TERVALO_CHECK(camPoseCount > 0);
    return Eigen::MatrixXd(trailShiftMatrices.back());
}

std::string EKFImplementation::getStateSummary() const {
    std::ostringstream text;
    const Eigen::VectorXd variances = covariance.diagonal().head(layout.cam);
    const EkfVariable blocks[] = {EkfVariable::POS, EkfVariable::VEL, EkfVariable::ORI,
                                  EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BMA,
                                  EkfVariable::BAT, EkfVariable::SFT};
    for (const EkfVariable block : blocks) {
        const int start = layout.index(block);
        if (start < 0) continue;
        const int length = block == EkfVariable::ORI ? 4 : block == EkfVariable::SFT ? 1 : 3;
        text << ekfStateBlockNames.at(static_cast<int>(block)) << " ";
        bool negative = false;
        for (int j = 0; j < length; ++j) {
            text << std::setprecision(3) << state(start + j) << " ";
            negative = negative || variances(start + j) < 0.0;
        }
        if (negative) text << " [NEGATIVE VARIANCE] ";
        const double largest = variances.segment(start, length).maxCoeff();
        text << " [" << std::setprecision(2) << std::sqrt(largest) << "], ";
        if (block == EkfVariable::ORI) text << "\n ";
    }
    text << std::fixed << std::setprecision(3) << "t " << relativeTime;
    if (stationary) text << " [stat.]";
    return text.str();
}

} // namespace odometry
