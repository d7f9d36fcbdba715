/*
 * Joins two consecutive inertial factors into one by square-root marginalisation. The three public
 * calls run one template: it picks the linearisation point, writes both factors' Jacobians and
 * residuals into a QR system under fixed integer keys, eliminates the middle state and reads the
 * rest back as a linear factor. That factor is then copied out or passed to ImuFactorRecovery,
 * depending on the input form. The QR system and two small buffers are members reused by every
 * merge, so calls on one object must not overlap.
 */
#include "aft/backend/imu_factor_merger.hpp"

#include <type_traits>

#include "aft/backend/imu_factor_recovery.hpp"
#include "least_squares/factors/quaternion_helpers.hpp"
#include "least_squares/solver/qr_system.hpp"

namespace aft {
namespace {

using Vector15 = Eigen::Matrix<double, 15, 1>;
using RowMajor = Eigen::Matrix<double, 15, Eigen::Dynamic, Eigen::RowMajor>;

// Scalars per state, in the column order position 0, rotation error 3, velocity 6, gyroscope bias
// 9, accelerometer bias 12. It is also the number of residual rows per factor.
constexpr int STATE = 15;

// The overloads give the merge template one spelling for three factor types; this type's evaluate
// is itself a template and needs its scalar named.
bool evaluateFactor(const NonLinearRecoveredImuFactor &f, const double *const *p, double *r, double **j) {
    return NonLinearRecoveredImuFactor::evaluate<double>(f, p, r, j);
}
bool evaluateFactor(const RelativeImuFactor &f, const double *const *p, double *r, double **j) {
    return RelativeImuFactor::evaluate(f, p, r, j);
}
bool evaluateFactor(const LinearImuFactor &f, const double *const *p, double *r, double **j) {
    return LinearImuFactor::evaluate(f, p, r, j);
}

class ImuFactorMergerImpl final : public ImuFactorMerger {
public:
    ImuFactorMergerImpl() : qr_(createQRSystem()) {}

    bool mergeRecovered(const Input<NonLinearRecoveredImuFactor> &input, NonLinearRecoveredImuFactor &out) override {
        return merge(input, out);
    }
    bool mergeRelative(const Input<RelativeImuFactor> &input, RelativeImuFactor &out) override {
        return merge(input, out);
    }
    bool mergeLinear(const Input<LinearImuFactor> &input, LinearImuFactor &out) override { return merge(input, out); }

private:
    template <class Factor>
    bool merge(const Input<Factor> &input, Factor &out) {
        // Copies, because the orientations may be replaced below while the caller's states are
        // const.
        util::SE3 first = *input.firstPose, middle = *input.middlePose, last = *input.lastPose;
        if constexpr (!std::is_same_v<Factor, NonLinearRecoveredImuFactor>) {
            // The linear forms are linear in rotation errors at their own
            // orientations: linearise there.
            first.rotation().coeffs() = input.first->q0;
            middle.rotation().coeffs() = input.first->q1;
            last.rotation().coeffs() = input.second->q1;
        }
        // The same keys are filled again by every merge, so entries of the previous one, including
        // one that stopped at a failed pivot, have to go first.
        qr_->clear();
        // Both calls give the middle state index 1, so its blocks from both factors share the
        // column keys 15 to 29. This is what couples the two factors in the elimination.
        addFactor(*input.first, 0, 0, 1, first, middle, input.firstVelocityBias, input.middleVelocityBias);
        addFactor(*input.second, 1, 1, 2, middle, last, input.middleVelocityBias, input.lastVelocityBias);
        // Pivot (row key, column key) pairs of the middle state's blocks in
        // the second factor's rows: position, accelerometer bias, gyroscope
        // bias, velocity, orientation.
        constexpr int PIVOTS[5][2] = {{15, 15}, {24, 27}, {27, 24}, {18, 21}, {21, 18}};
        // The pivots use up the second factor's row keys 15 to 29, which leaves the first factor's
        // 15 rows to carry the merged factor. Column key 27, for example, is 15 + 12, the middle
        // accelerometer bias. A failed pivot returns before out is written.
        for (const auto &pivot : PIVOTS) {
            if (!qr_->eliminate(pivot[0], pivot[1], true)) return false;
        }

        LinearImuFactor merged;
        merged.J0() = qr_->denseColumns(0, STATE, STATE);
        merged.J1() = qr_->denseColumns(2 * STATE, STATE, STATE);
        const Vector15 e0 = qr_->denseRhs(STATE);
        // The linearisation point in the factor's own coordinates. Entries 3 to 5 and 18 to 20
        // stay zero: they are rotation errors relative to q0 and q1, which are set below to the
        // orientations used for the linearisation.
        Eigen::Matrix<double, 30, 1> x0 = Eigen::Matrix<double, 30, 1>::Zero();
        x0.segment<3>(0) = first.translation();
        x0.segment<9>(6) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(input.firstVelocityBias);
        x0.segment<3>(15) = last.translation();
        x0.segment<9>(21) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(input.lastVelocityBias);
        merged.q0 = first.rotation().coeffs();
        merged.q1 = last.rotation().coeffs();
        // e0 is the residual at x0, so r must make J x0 + r equal e0. A row with J x0 = 3 and e0 =
        // 5 gets r = 2.
        merged.r = e0 - merged.J * x0;

        if constexpr (std::is_same_v<Factor, LinearImuFactor>) {
            out = merged;
        } else {
            // The caller's poses can go in unchanged: toRelative reads just their translations and
            // takes the orientations from merged, and for the recovered form they are the very
            // poses linearised at above.
            const ImuFactorRecovery::Input<LinearImuFactor> recovery{
                &merged,          input.firstPose, input.lastPose, input.firstVelocityBias, input.lastVelocityBias,
                input.timeSpan, e0.data()};
            if constexpr (std::is_same_v<Factor, RelativeImuFactor>) {
                ImuFactorRecovery::toRelative(recovery, out);
            } else {
                ImuFactorRecovery::toRecovered(recovery, out);
            }
        }
        return true;
    }

    // Stores the factor's Jacobian by the two states (position, rotation
    // error, velocity, gyroscope bias, accelerometer bias each) and its
    // residual under the factor's row keys, every 3 x 3 block, zeros too.
    template <class Factor>
    void addFactor(const Factor &factor, int factorIndex, int a, int b, const util::SE3 &poseA, const util::SE3 &poseB,
                   const double *velocityBiasA, const double *velocityBiasB) {
        const Eigen::Vector4d qa = poseA.rotation().coeffs(), qb = poseB.rotation().coeffs();
        const double *parameters[6] = {poseA.translation().data(), qa.data(), velocityBiasA,
                                       poseB.translation().data(), qb.data(), velocityBiasB};
        const int sizes[6] = {3, 4, 9, 3, 4, 9};
        RowMajor jacobians[6];
        double *outputs[6];
        for (int i = 0; i < 6; ++i) {
            jacobians[i].resize(STATE, sizes[i]);
            outputs[i] = jacobians[i].data();
        }
        Vector15 residual;
        evaluateFactor(factor, parameters, residual.data(), outputs);
        // The evaluators differentiate by the four quaternion values. The product with the 4 x 3
        // plus Jacobian reduces this to the three rotation-error columns that the column keys
        // allow for.
        const Eigen::Matrix<double, 15, 3> rotationA = jacobians[1] * quaternionPlusJacobian(qa);
        const Eigen::Matrix<double, 15, 3> rotationB = jacobians[4] * quaternionPlusJacobian(qb);
        for (int k = 0; k < 5; ++k) {
            // Row keys advance by 3 per block: factor 1 with k = 2 gives 15 + 6 = 21, the row of
            // the orientation pivot.
            const int row = STATE * factorIndex + 3 * k;
            const auto rows = [&](const auto &m, int firstColumn) {
                block_ = m.template block<3, 3>(3 * k, firstColumn);
                return block_;
            };
            qr_->setBlock(row, STATE * a, rows(jacobians[0], 0));
            qr_->setBlock(row, STATE * a + 3, rows(rotationA, 0));
            qr_->setBlock(row, STATE * b, rows(jacobians[3], 0));
            qr_->setBlock(row, STATE * b + 3, rows(rotationB, 0));
            for (int column = 0; column < 9; column += 3) {
                qr_->setBlock(row, STATE * a + 6 + column, rows(jacobians[2], column));
                qr_->setBlock(row, STATE * b + 6 + column, rows(jacobians[5], column));
            }
            rhs_ = residual.segment<3>(3 * k);
            qr_->setRhs(row, rhs_);
        }
    }

    std::unique_ptr<QRSystem> qr_;
    // Reused argument buffers of the QR system's dynamic-size interface.
    Eigen::MatrixXd block_ = Eigen::MatrixXd(3, 3);
    Eigen::VectorXd rhs_ = Eigen::VectorXd(3);
};

} // namespace

std::unique_ptr<ImuFactorMerger> createImuFactorMerger() { return std::make_unique<ImuFactorMergerImpl>(); }

} // namespace aft
