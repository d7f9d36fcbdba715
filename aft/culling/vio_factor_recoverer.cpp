/*
 * Turns the stretch of map between two key frames into a single VIO factor joining them. The slice
 * is copied into a private map, optionally re-optimised there, and marginalised down to the two
 * end key frames; the resulting 30 by 30 prior is then re-expressed in the factor's 26 relative
 * coordinates. Results are handed back through the output factor and pose. The private map and the
 * kept ids outlast a recovery, so that the debug publisher can show them.
 */
#include "aft/culling/vio_factor_recoverer.hpp"

#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "aft/backend/debug_map_sink.hpp"
#include "aft/backend/imu_factor_recovery.hpp"
#include "least_squares/factors/marginalization_prior.hpp"
#include "least_squares/factors/quaternion_helpers.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace aft {
namespace {

// Scale of the VIO factors inside the stretch while it is re-optimised:
// they are divided by 4 s before and the result multiplied back, so the
// default s = 0.25 leaves them as they are.
constexpr float VIO_FACTOR_SCALE = 0.25f;
// Damping of the optional re-optimisation.
constexpr float RECOVERY_LAMBDA = 1e-4f;
constexpr int PUBLISHED_ID_OFFSET = 100000;

// Coefficients and offset are scaled together, so the whole residual scales and its zero stays
// where it was.
void scaleVioFactor(VioFactorRecord &factor, double scale) {
    factor.coefficients *= scale;
    factor.offset *= scale;
}

class VioFactorRecovererImpl final : public mapCullingHelpers::VioFactorRecoverer {
public:
    explicit VioFactorRecovererImpl(const odometry::Parameters &parameters)
        : parameters_(withRecoverySolver(parameters)),
          optimizer_(slam::MapOptimizer::create(parameters_, slam::MapOptimizer::BACK_END_OWN)) {}

    bool recover(slam::Map &map, const slam::MapSlice &slice, int firstId, int secondId, VioFactorRecord &out,
                 util::SE3 *poseOut, bool optimize) override {
        // The second key frame goes first: recoverVioFactor reads the prior's first 15 rows as its
        // variables and the last 15 as the first key frame's.
        keep_ = {{slam::VariableId::KEY_FRAME, secondId}, {slam::VariableId::KEY_FRAME, firstId}};
        if (!private_) private_ = slam::Map::create();
        slam::copySliceToMap(slice, map, *private_);

        // With the scale at 0.25, d is 1. At 0.5 it would be 2: the factors inside are halved here
        // and the recovered one is doubled at the end.
        const double d = 4.0 * double(VIO_FACTOR_SCALE);
        for (auto &[id, keyFrame] : private_->keyFrames()) {
            if (!keyFrame.previous) continue;
            slam::KeyFrameLink *link = private_->findLink(keyFrame.previous->id, id);
            if (link && link->kind == slam::KeyFrameLink::KIND_VIO_FACTOR) scaleVioFactor(link->vioFactor(), 1.0 / d);
        }

        if (optimize) {
            // The caller's slice is const, so the anchor settings go into a copy.
            ownSlice_ = slice;
            ownSlice_.anchorKeyFrameId = firstId;
            ownSlice_.fixAnchorOrientation = false;
            if (optimizer_->optimize(*private_, &ownSlice_) == 2) return false;
        }
        const slam::KeyFrame &first = private_->keyFrame(firstId, true);
        const slam::KeyFrame &second = private_->keyFrame(secondId, true);
        // Written before the marginalisation, so the pose may be set even when recovery then
        // fails.
        if (poseOut) *poseOut = second.pose;

        if (!optimizer_->marginalize(*private_, &slice, keep_, parameters_.slam.vioFactorRecoveryTolerance, prior_)) {
            return false;
        }
        const auto &stateP = private_->keyFrameImuState(firstId).velocityAndBiases;
        const auto &stateN = private_->keyFrameImuState(secondId).velocityAndBiases;
        // Each key frame has 3 position, 3 orientation and 9 velocity and bias variables, 30 for
        // the pair. The check has to precede the copies into fixed-size matrices.
        if (prior_.form != slam::DensePrior::HESSIAN_FORM || prior_.matrix.rows() != 30 || prior_.vector.size() != 30) {
            return false;
        }
        const Eigen::Matrix<double, 30, 30> h = prior_.matrix;
        const Eigen::Matrix<double, 30, 1> b = prior_.vector;
        // The poses and states come from the private map that the prior was computed on, so the
        // relative coordinates are evaluated at matching values.
        if (!recoverVioFactor(first.pose, second.pose, stateP, stateN, h, b, out)) return false;
        scaleVioFactor(out, d);
        return true;
    }

    void publishDebug(slam::DebugPublisher &publisher) override {
        // Nothing is published before the first recovery or to another kind of publisher.
        DebugMapSink *sink = asDebugMapSink(&publisher);
        if (!private_ || !sink) return;
        for (const auto &[id, keyFrame] : private_->keyFrames()) {
            std::uint32_t flags = 256;
            for (const slam::VariableId &v : keep_) {
                if (v.id == id) flags |= 64;
            }
            // Key frame 12, for instance, is published as -99988. Flag 64 marks the two end key
            // frames.
            sink->addKeyFrame(id - PUBLISHED_ID_OFFSET, keyFrame.time, keyFrame.pose.matrix(), flags);
        }
        for (const auto &[id, point] : private_->mapPoints()) {
            std::uint32_t flags = 1024;
            sink->addMapPoint(id, point.position, flags);
        }
    }

private:
    // Works on a copy, so the recovery's iteration count and damping do not reach the caller's
    // parameters.
    static odometry::Parameters withRecoverySolver(const odometry::Parameters &parameters) {
        odometry::Parameters copy = parameters;
        copy.slam.mapOptimizationIterations = parameters.slam.vioFactorRecoveryIterations;
        copy.slam.mapOptimizationInitialLambda = RECOVERY_LAMBDA;
        return copy;
    }

    // Declared first: the optimiser keeps a reference to it.
    const odometry::Parameters parameters_;
    std::unique_ptr<slam::MapOptimizer> optimizer_;
    std::vector<slam::VariableId> keep_;
    slam::DensePrior prior_;
    slam::MapSlice ownSlice_;
    std::unique_ptr<slam::Map> private_;
};

} // namespace

std::unique_ptr<mapCullingHelpers::VioFactorRecoverer>
mapCullingHelpers::VioFactorRecoverer::create(const odometry::Parameters &parameters) {
    return std::make_unique<VioFactorRecovererImpl>(parameters);
}

// Fits the factor to the quadratic given by h and b. On failure `out` may already be partly
// overwritten, so it may be used only after true.
bool recoverVioFactor(const util::SE3 &poseP, const util::SE3 &poseN, const Eigen::Matrix<double, 9, 1> &stateP,
                      const Eigen::Matrix<double, 9, 1> &stateN, const Eigen::Matrix<double, 30, 30> &h,
                      const Eigen::Matrix<double, 30, 1> &b, VioFactorRecord &out) {
    const Eigen::Vector4d qP = poseP.rotation().coeffs();
    const Eigen::Vector4d qN = poseN.rotation().coeffs();
    out.referenceRotation = (poseP.rotation().conjugate() * poseN.rotation()).coeffs();
    Eigen::Vector3d b1, b2;
    perpendicularBasis(rotateIntoPoseFrame(poseP, Eigen::Vector3d(0.0, 0.0, -1.0)), b1, b2);
    out.gravityBasis << b1, b2;

    // The factor's own evaluator with unit coefficients gives the relative
    // coordinates z and their Jacobians by the stored parameters.
    VioFactorRecord unit = out;
    // The reference rotation and gravity basis must be in `out` before this copy is made, since
    // the coordinates are evaluated with them.
    unit.coefficients.setIdentity();
    unit.offset.setZero();
    const Eigen::Vector3d pP = poseP.translation(), pN = poseN.translation();
    const Eigen::Matrix<double, 9, 1> sP = stateP, sN = stateN;
    const double *parameters[6] = {pP.data(), qP.data(), sP.data(), pN.data(), qN.data(), sN.data()};
    Eigen::Matrix<double, 26, 1> z;
    Eigen::Matrix<double, 26, 3, Eigen::RowMajor> dPositionP, dPositionN;
    Eigen::Matrix<double, 26, 4, Eigen::RowMajor> dOrientationP, dOrientationN;
    Eigen::Matrix<double, 26, 9, Eigen::RowMajor> dStateP, dStateN;
    double *jacobians[6] = {dPositionP.data(), dOrientationP.data(), dStateP.data(),
                            dPositionN.data(), dOrientationN.data(), dStateN.data()};
    VioFactorRecord::evaluate<double>(unit, parameters, z.data(), jacobians);

    // Columns in the prior's order: N (position, orientation, velocity and
    // biases), then P.
    Eigen::Matrix<double, 26, 30> j;
    j.block<26, 3>(0, 0) = dPositionN;
    // The plus Jacobian maps the four quaternion components to the prior's three rotation
    // variables.
    j.block<26, 3>(0, 3) = dOrientationN * quaternionPlusJacobian(qN);
    j.block<26, 9>(0, 6) = dStateN;
    j.block<26, 3>(0, 15) = dPositionP;
    j.block<26, 3>(0, 18) = dOrientationP * quaternionPlusJacobian(qP);
    j.block<26, 9>(0, 21) = dStateP;

    // X J^T = I: the least-squares inverse of J^T.
    const Eigen::HouseholderQR<Eigen::Matrix<double, 30, 26>> qr(j.transpose());
    const Eigen::Matrix<double, 26, 30> x = qr.solve(Eigen::Matrix<double, 30, 30>::Identity());
    // If h equals J^T M J, multiplying by X on both sides gives back M, the information in the 26
    // relative coordinates. This relies on J having full row rank.
    const Eigen::Matrix<double, 26, 26> m = x * h * x.transpose();
    const Eigen::LLT<Eigen::Matrix<double, 26, 26>> cholesky(m);
    // Fails when the information is not positive definite, that is, when some relative coordinate
    // is left unconstrained.
    if (cholesky.info() != Eigen::Success) return false;
    const Eigen::Matrix<double, 26, 26> l = cholesky.matrixL();
    out.coefficients = l.transpose();
    // Makes the residual, coefficients times z plus offset, equal -L^-1 X b at the current z. In
    // one dimension with m = 4, x b = 2 and z = 3, L is 2 and the offset -1 - 6 = -7; the residual
    // is -1 at z = 3 and zero at 3.5, the minimum 3 + 2 / 4.
    out.offset = -cholesky.matrixL().solve(x * b) - out.coefficients * z;
    return out.coefficients.allFinite() && out.offset.allFinite();
}

} // namespace aft
