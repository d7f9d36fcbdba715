// Construction of the filter (prior state and covariance, trail maps, the
// inertial part) and its plain accessors.

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <Eigen/SparseCore>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf_implementation.hpp"
#include "util/error.hpp"

namespace odometry {
namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplets = std::vector<Eigen::Triplet<double>>;

// Guards toVector3, which indexes without a check. A setting of another length, such as an empty
// list, is ignored without an error and the earlier value stands.
bool hasThreeValues(const std::vector<double> &values) { return values.size() == 3; }

Eigen::Vector3d toVector3(const std::vector<double> &values) {
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

// setFromTriplets adds up entries that share a position, so callers must list each position once
// for the ones to remain ones.
SparseMatrix sparseFromTriplets(int n, const Triplets &triplets) {
    SparseMatrix matrix(n, n);
    matrix.setFromTriplets(triplets.begin(), triplets.end());
    matrix.makeCompressed();
    return matrix;
}

} // namespace

std::unique_ptr<EKF> EKF::create(const Parameters &parameters) {
    return std::make_unique<EKFImplementation>(parameters);
}

EKFImplementation::EKFImplementation(const Parameters &p) : parameters(&p), layout(p) {
    const auto &o = p.odometry;
    if (o.cameraTrailLength < 0) {
        throw std::invalid_argument("cameraTrailLength must not be negative");
    }
    if (o.ekfPointCount < 0) throw std::invalid_argument("ekfPointCount must not be negative");
    // The stationary averages are only meaningful while the mean is frozen;
    // refuse the combination before any sample reaches the filter.
    if (o.stationaryAveraging && !o.stationaryPropagation) {
        throw std::invalid_argument("stationaryAveraging requires stationaryPropagation");
    }
    noiseScaleSquared = o.ekfBaseStd * o.ekfBaseStd;
    camPoseCount = o.cameraTrailLength;
    pointBlockSize = 3 * o.ekfPointCount;
    // The matrices are indexed with int: a larger state cannot be held.
    if (layout.size() > std::numeric_limits<int>::max()) throw std::bad_alloc();
    // The narrowing cast relies on the limit test just before it.
    stateSize = static_cast<int>(layout.size());

    state = Eigen::VectorXd::Zero(stateSize);
    covariance = Eigen::MatrixXd::Zero(stateSize, stateSize);
    setInitialState();
    setInitialCovariance();
    buildTrailMatrices();
    // Comes last because the inertial part is handed the covariance, which must already hold the
    // scaled prior, and the length of the inertial block, layout.cam.
    inertial = EKFInertial::create(p, covariance, layout.cam);
}

void EKFImplementation::setInitialState() {
    const auto &o = parameters->odometry;
    const Eigen::Vector4d identity(1.0, 0.0, 0.0, 0.0);
    state.segment<4>(layout.ori) = identity;
    // Trail slots exist before any pose has been stored in them. They need a unit quaternion
    // because normalisation leaves a zero one at zero.
    for (int i = 0; i < camPoseCount; ++i) state.segment<4>(trailOrientationIndex(i)) = identity;

    if (hasThreeValues(o.initialPosition)) state.segment<3>(layout.pos) = toVector3(o.initialPosition);
    // Written after initialPosition, so the override wins when both have three values.
    if (hasThreeValues(o.initialPositionOverride)) {
        state.segment<3>(layout.pos) = toVector3(o.initialPositionOverride);
    }
    // The calibration's biases, then the explicit initial values.
    state.segment<3>(layout.baa) = parameters->accelerometerAdditiveBias;
    state.segment<3>(layout.bga) = parameters->gyroscopeAdditiveBias;
    if (hasThreeValues(o.initialGyroBias)) state.segment<3>(layout.bga) = toVector3(o.initialGyroBias);
    if (hasThreeValues(o.initialAccBias)) state.segment<3>(layout.baa) = toVector3(o.initialAccBias);
    if (hasThreeValues(o.initialBma)) {
        // Remembered even when the state has no magnetometer bias block, since getBma then returns
        // this value.
        defaultMagnetometerBias = toVector3(o.initialBma);
        if (layout.bma >= 0) state.segment<3>(layout.bma) = defaultMagnetometerBias;
    }
    if (layout.bat >= 0) {
        // Scale factors start at one, the neutral value; the zero left by the state's
        // initialisation would not be.
        state.segment<3>(layout.bat) = Eigen::Vector3d::Ones();
        if (hasThreeValues(o.initialBat)) state.segment<3>(layout.bat) = toVector3(o.initialBat);
    }
}

void EKFImplementation::setInitialCovariance() {
    const auto &o = parameters->odometry;
    // The argument is squared here, so the settings passed in act as standard deviations even
    // where their names say variance: 0.1 gives a variance of 0.01.
    auto setBlock = [this](int start, int length, double deviation) {
        covariance.block(start, start, length, length).diagonal().setConstant(deviation * deviation);
    };
    if (layout.bat >= 0) setBlock(layout.bat, 3, o.initialBatVariance);
    if (layout.sft >= 0) setBlock(layout.sft, 1, o.initialTimeShiftStd);
    setBlock(layout.pos, 3, o.initialPositionVariance);
    setBlock(layout.vel, 3, o.initialVelocityVariance);
    setBlock(layout.ori, 4, 1.0);
    setBlock(layout.bga, 3, o.initialGyroBiasVariance);
    setBlock(layout.baa, 3, o.initialAccBiasVariance);
    if (layout.bma >= 0) setBlock(layout.bma, 3, o.initialBmaVariance);
    for (int i = 0; i < camPoseCount; ++i) {
        setBlock(trailPositionIndex(i), 3, o.trailPositionStd);
        setBlock(trailOrientationIndex(i), 4, o.trailOrientationStd);
    }
    // Scaling once at the end converts all the blocks above from physical to stored units. Point
    // entries have received no variance here and stay zero.
    covariance *= noiseScaleSquared;
}

// Prepares the sparse matrices that move pose slots within the state. Rows are new entries and
// columns old ones, and a slot takes seven entries: three of position, then four of quaternion.
void EKFImplementation::buildTrailMatrices() {
    const int n = stateSize;
    const int c = layout.cam;
    const int pointStart = n - pointBlockSize;

    // A_j: the current pose becomes slot 0, slots 0 .. j-1 move one back and
    // old slot j is dropped; the inertial entries, later slots and points stay.
    trailShiftMatrices.clear();
    trailShiftMatrices.reserve(camPoseCount);
    Triplets triplets;
    // With three slots and j = 1, the current pose is copied to slot 0, old slot 0 goes to slot 1,
    // old slot 1 disappears and slot 2 stays. The choice of j therefore decides which old pose is
    // given up.
    for (int j = 0; j < camPoseCount; ++j) {
        triplets.clear();
        for (int k = 0; k < c; ++k) triplets.emplace_back(k, k, 1.0);
        for (int d = 0; d < 3; ++d) triplets.emplace_back(c + d, layout.pos + d, 1.0);
        for (int d = 0; d < 4; ++d) triplets.emplace_back(c + 3 + d, layout.ori + d, 1.0);
        for (int k = c; k < c + 7 * j; ++k) triplets.emplace_back(k + 7, k, 1.0);
        for (int k = c + 7 * j + 7; k < n; ++k) triplets.emplace_back(k, k, 1.0);
        trailShiftMatrices.push_back(sparseFromTriplets(n, triplets));
    }

    // D: slot i takes old slot i + 1; the last slot's rows stay empty.
    triplets.clear();
    for (int k = 0; k < c; ++k) triplets.emplace_back(k, k, 1.0);
    // The bound stops the shift from pulling point entries into the trail. With c = 20 and two
    // slots, pointStart is 34 and k runs from 20 to 26, reading 27 to 33. Without a trail the loop
    // does nothing and the matrix is the identity.
    for (int k = c; k + 7 < pointStart; ++k) triplets.emplace_back(k, k + 7, 1.0);
    for (int k = pointStart; k < n; ++k) triplets.emplace_back(k, k, 1.0);
    dropNewestMatrix = sparseFromTriplets(n, triplets);

    // A tiny noise on the appended slot keeps its block from being an exact
    // copy of the current pose's.
    triplets.clear();
    // Without a trail there is no slot at c, and these indices would hit point entries or run past
    // the matrix.
    if (camPoseCount > 0) {
        for (int k = c; k < c + 7; ++k) triplets.emplace_back(k, k, 1e-12 * noiseScaleSquared);
    }
    trailAppendNoise = sparseFromTriplets(n, triplets);
}

// A negative index selects the current pose. With layout.cam = 20, slot 2 has its position at 34
// and its quaternion at 37.
int EKFImplementation::trailPositionIndex(int index) const {
    return index < 0 ? layout.pos : layout.cam + 7 * index;
}

int EKFImplementation::trailOrientationIndex(int index) const {
    return index < 0 ? layout.ori : layout.cam + 7 * index + 3;
}

Eigen::Vector3d EKFImplementation::getPosition() const { return state.segment<3>(layout.pos); }
Eigen::Vector3d EKFImplementation::getVelocity() const { return state.segment<3>(layout.vel); }
Eigen::Vector4d EKFImplementation::getOrientation() const { return state.segment<4>(layout.ori); }
Eigen::Vector3d EKFImplementation::getBga() const { return state.segment<3>(layout.bga); }
Eigen::Vector3d EKFImplementation::getBaa() const { return state.segment<3>(layout.baa); }

Eigen::Vector3d EKFImplementation::getBma() const {
    return layout.bma >= 0 ? Eigen::Vector3d(state.segment<3>(layout.bma)) : defaultMagnetometerBias;
}

Eigen::Vector3d EKFImplementation::getBat() const {
    return layout.bat >= 0 ? Eigen::Vector3d(state.segment<3>(layout.bat)) : Eigen::Vector3d::Ones();
}

Eigen::Vector3d EKFImplementation::getBgaVariance() const {
    return covariance.diagonal().segment<3>(layout.bga);
}

Eigen::Vector3d EKFImplementation::getBaaVariance() const {
    return covariance.diagonal().segment<3>(layout.baa);
}

Eigen::Vector3d EKFImplementation::getBmaVariance() const {
    if (layout.bma < 0) return Eigen::Vector3d::Zero();
    return covariance.diagonal().segment<3>(layout.bma);
}

Eigen::Vector3d EKFImplementation::getBatVariance() const {
    if (layout.bat < 0) return Eigen::Vector3d::Zero();
    return covariance.diagonal().segment<3>(layout.bat);
}

Eigen::Matrix3d EKFImplementation::getPositionCovariance() const {
    return covariance.block<3, 3>(layout.pos, layout.pos);
}

Eigen::Matrix3d EKFImplementation::getVelocityCovariance() const {
    return covariance.block<3, 3>(layout.vel, layout.vel);
}

int EKFImplementation::getCamPoseCount() const { return camPoseCount; }

Eigen::Vector3d EKFImplementation::getTrailPosition(int index) const {
    return state.segment<3>(trailPositionIndex(index));
}

Eigen::Vector4d EKFImplementation::getTrailOrientation(int index) const {
    return state.segment<4>(trailOrientationIndex(index));
}

double EKFImplementation::getTrailTime(int index) const {
    if (index == -1) {
        double t = 0.0;
        // getTime reports false until the filter has a time, which makes the check raise the
        // internal error.
        TERVALO_CHECK(getTime(t));
        return t;
    }
    if (index < 0) throw std::out_of_range("invalid vector subscript");
    // The bound is the number of stored times, not camPoseCount, so a slot that has a state entry
    // but no time yet throws as well.
    return trailTimeStamps.at(static_cast<std::size_t>(index));
}

double EKFImplementation::getSpeed() const { return state.segment<3>(layout.vel).norm(); }

// Uses the first two velocity components: (3, 4, 12) gives 5 here and 13 from getSpeed.
double EKFImplementation::getHorizontalSpeed() const {
    return state.segment<2>(layout.vel).norm();
}

double EKFImplementation::getTimeShift() const {
    return layout.sft >= 0 ? state(layout.sft) : 0.0;
}

Eigen::Vector3d EKFImplementation::getPoint(int point) const {
    return state.segment<3>(getPointIndex(point));
}

// Points occupy the end of the state, so the index is counted back from its size. With 40 entries
// and two points, the block starts at 34 and point 1 is at 37.
int EKFImplementation::getPointIndex(int point) const {
    if (point == -1) return -1;
    return stateSize - pointBlockSize + 3 * point;
}

// Returns the squared norm from before the division, which tells how far the quaternion had
// drifted from unit length. The test avoids dividing by zero and also leaves a NaN quaternion as
// it is.
double EKFImplementation::normalizeQuaternionAt(int start) {
    const double squaredNorm = state.segment<4>(start).squaredNorm();
    if (squaredNorm > 0.0) state.segment<4>(start) /= std::sqrt(squaredNorm);
    return squaredNorm;
}

// The result belongs to the last quaternion handled: the oldest trail slot's after a full pass, or
// the current orientation's with currentOnly or an empty trail.
double EKFImplementation::normalizeQuaternions(bool currentOnly) {
    double squaredNorm = normalizeQuaternionAt(layout.ori);
    if (!currentOnly) {
        for (int i = 0; i < camPoseCount; ++i) {
            squaredNorm = normalizeQuaternionAt(trailOrientationIndex(i));
        }
    }
    return squaredNorm;
}

// Time is kept as an origin plus a relative part, so both must be set together: after setTime(100)
// the origin is 100, the relative part 0 and getTime gives 100. Stored trail times are not
// touched.
void EKFImplementation::setTime(double t) {
    timeOrigin = t;
    lastPropagationTime = t;
    relativeTime = 0.0;
    hasNoTime = false;
}

// Writes t even when it returns false, so callers must test the result before using the value.
bool EKFImplementation::getTime(double &t) const {
    t = timeOrigin + relativeTime;
    return !hasNoTime;
}

// The extra one stands for index -1, the filter time: two stored times give 3, for indices -1, 0
// and 1.
int EKFImplementation::getTrailTimeCount() const {
    return static_cast<int>(trailTimeStamps.size()) + 1;
}

const Eigen::VectorXd &EKFImplementation::getState() const { return state; }
// The copy stays fixed while the filter moves on, whereas the reference from getCovariance shows
// later changes.
Eigen::MatrixXd EKFImplementation::copyCovariance() const { return covariance; }
const Eigen::MatrixXd &EKFImplementation::getCovariance() const { return covariance; }

Eigen::MatrixXd EKFImplementation::getTransitionMatrix() const {
    return inertial->getTransitionMatrix();
}

int EKFImplementation::getStateSize() const { return stateSize; }
void EKFImplementation::setStationary(bool value) { stationary = value; }
bool EKFImplementation::getStationary() const { return stationary; }
const EkfStateLayout &EKFImplementation::getStateLayout() const { return layout; }

} // namespace odometry
