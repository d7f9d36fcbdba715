// Operations on the camera pose trail as a whole (append, drop, condition on
// the oldest pose) and the other whole-block state operations: the inertial
// part in and out, point resets, bias covariance, state and covariance
// replacement.

#include <algorithm>
#include <stdexcept>

#include <Eigen/LU>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// The column each row of a selection matrix takes its entry from (-1 for an
// empty row); false unless every entry is 1 and no row has two.
bool selectionSources(const Eigen::SparseMatrix<double> &selection, std::vector<int> &sources) {
    sources.assign(static_cast<std::size_t>(selection.rows()), -1);
    for (int c = 0; c < selection.outerSize(); ++c) {
        for (Eigen::SparseMatrix<double>::InnerIterator it(selection, c); it; ++it) {
            int &source = sources[static_cast<std::size_t>(it.row())];
            if (it.value() != 1.0 || source != -1) return false;
            source = c;
        }
    }
    return true;
}

} // namespace

void EKFImplementation::applySelection(const Eigen::SparseMatrix<double> &selection) {
    if (!selectionSources(selection, selectionSourceRows)) {
        innovationScratch = selection * state;
        state.swap(innovationScratch);
        scratchA.noalias() = covariance * selection.transpose();
        covariance.noalias() = selection * scratchA;
        return;
    }
    // S x and S P S^T gathered instead of multiplied. The products add each
    // picked entry to a zero, which turns -0 into +0: so does the + 0.0 here,
    // and the bits stay the products'.
    const std::vector<int> &source = selectionSourceRows;
    const Eigen::Index n = selection.rows();
    innovationScratch.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        innovationScratch(i) = source[i] < 0 ? 0.0 : state(source[i]) + 0.0;
    }
    state.swap(innovationScratch);
    // The rows come in runs of consecutive sources (whole trail slots), so
    // each column is a few contiguous copies.
    selectionRuns.clear();
    for (Eigen::Index i = 0; i < n;) {
        const Eigen::Index first = i;
        const int start = source[i];
        while (++i < n && (start < 0 ? source[i] < 0 : source[i] == start + (i - first))) {
        }
        selectionRuns.push_back({first, start, i - first});
    }
    scratchA.resize(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const int column = source[j];
        double *target = scratchA.col(j).data();
        if (column < 0) {
            std::fill_n(target, n, 0.0);
            continue;
        }
        const double *from = covariance.col(column).data();
        for (const GatherRun &run : selectionRuns) {
            double *to = target + run.target;
            if (run.source < 0) {
                std::fill_n(to, run.length, 0.0);
                continue;
            }
            const double *in = from + run.source;
            for (Eigen::Index k = 0; k < run.length; ++k) to[k] = in[k] + 0.0;
        }
    }
    covariance.swap(scratchA);
}

void EKFImplementation::augmentTrail(int dropIndex) {
    const int drop = dropIndex == -1 ? camPoseCount - 1 : dropIndex;
    if (drop < 0 || drop >= camPoseCount) throw std::out_of_range("invalid vector subscript");
    // Both checks come before any change, so a refused call leaves the filter
    // as it was.
    double t = 0.0;
    TERVALO_CHECK(getTime(t));
    trailTimeStamps.reserve(static_cast<std::size_t>(camPoseCount) + 1);

    applySelection(trailShiftMatrices[drop]);
    covariance += trailAppendNoise;

    if (static_cast<std::size_t>(drop) < trailTimeStamps.size()) {
        trailTimeStamps.erase(trailTimeStamps.begin() + drop);
    }
    trailTimeStamps.insert(trailTimeStamps.begin(), t);
}

void EKFImplementation::dropNewestTrailPose() {
    applySelection(dropNewestMatrix);
    // The trail poses move even without stored times (after
    // setInertialState), so the trail stays aligned with its frames.
    if (!trailTimeStamps.empty()) trailTimeStamps.erase(trailTimeStamps.begin());
}

void EKFImplementation::conditionOnLastPose() {
    if (camPoseCount == 0 || trailTimeStamps.size() < static_cast<std::size_t>(camPoseCount)) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();

    // P <- P - P[:, B] P[B, B]^-1 P[B, :] over everything but the oldest slot
    // B, the point slots included: conditioning only the entries in front of
    // B while keeping the points' correlations with it would leave P
    // indefinite once those correlations are cut.
    using Matrix7d = Eigen::Matrix<double, 7, 7>;
    const int b = stateSize - pointBlockSize - 7;
    const Matrix7d poseCovariance = covariance.block<7, 7>(b, b);
    const Eigen::PartialPivLU<Matrix7d> lu(poseCovariance);
    scratchA = covariance.middleCols<7>(b);
    scratchB = lu.solve(covariance.middleRows<7>(b));
    covariance.noalias() -= scratchA * scratchB;

    covariance.middleRows<7>(b).setZero();
    covariance.middleCols<7>(b).setZero();
    const double deviation = parameters->odometry.conditioningStdScale;
    covariance.block<7, 7>(b, b).diagonal().setConstant(noiseScaleSquared * deviation * deviation);
}

void EKFImplementation::getInertialState(Eigen::VectorXd &inertialState,
                                         Eigen::MatrixXd &inertialCovariance) const {
    inertialState = state.head(layout.cam);
    inertialCovariance = covariance.topLeftCorner(layout.cam, layout.cam);
}

void EKFImplementation::setInertialState(const Eigen::VectorXd &inertialState,
                                         const Eigen::MatrixXd &inertialCovariance) {
    const int n = layout.cam;
    if (inertialState.size() < n || inertialCovariance.rows() < n || inertialCovariance.cols() < n) {
        throw std::invalid_argument(util::formatMessage(
            "setInertialState: a state of %lld entries and a %lldx%lld covariance do not hold the %d inertial entries",
            static_cast<long long>(inertialState.size()), static_cast<long long>(inertialCovariance.rows()),
            static_cast<long long>(inertialCovariance.cols()), n));
    }
    state.head(n) = inertialState.head(n);
    covariance.topLeftCorner(n, n) = inertialCovariance.topLeftCorner(n, n);
    trailTimeStamps.clear();
}

void EKFImplementation::resetPoint(int point, const Eigen::Vector3d &position) {
    if (point < 0 || 3 * point >= pointBlockSize) {
        throw std::out_of_range(util::formatMessage("resetPoint: point %d outside the %d point slots",
                                                    point, pointBlockSize / 3));
    }
    const int c = getPointIndex(point);
    covariance.middleRows<3>(c).setZero();
    covariance.middleCols<3>(c).setZero();
    const double deviation = parameters->odometry.trailResetPositionScale;
    covariance.block<3, 3>(c, c).diagonal().setConstant(noiseScaleSquared * deviation * deviation);
    state.segment<3>(c) = position;
}

void EKFImplementation::clearBiasCovariance() {
    for (const int start : {layout.bga, layout.baa, layout.bat}) {
        if (start < 0) continue;
        covariance.middleRows<3>(start).setZero();
        covariance.middleCols<3>(start).setZero();
    }
}

void EKFImplementation::loosenTimeShift(double deviation) {
    if (layout.sft < 0) return;
    const double target = deviation * deviation * noiseScaleSquared;
    double &variance = covariance(layout.sft, layout.sft);
    // Raising the diagonal alone adds a positive semi-definite term; the
    // cross-covariances stay, so their correlations shrink accordingly.
    if (target > variance) variance = target;
}

// A state of another size would leave the layout, the trail maps and the
// inertial part addressing entries that do not exist.
void EKFImplementation::setState(const Eigen::VectorXd &newState) {
    if (newState.size() != stateSize) {
        throw std::invalid_argument(util::formatMessage("setState: a state of %lld entries for a filter of %d",
                                                        static_cast<long long>(newState.size()), stateSize));
    }
    state = newState;
}

void EKFImplementation::setCovariance(const Eigen::MatrixXd &newCovariance) {
    if (newCovariance.rows() != stateSize || newCovariance.cols() != stateSize) {
        throw std::invalid_argument(util::formatMessage(
            "setCovariance: a %lldx%lld covariance for a filter of %d entries",
            static_cast<long long>(newCovariance.rows()), static_cast<long long>(newCovariance.cols()),
            stateSize));
    }
    covariance = newCovariance;
}

} // namespace odometry
