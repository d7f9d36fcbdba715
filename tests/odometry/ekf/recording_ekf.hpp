/*
 * Sits between a test and a real filter: the code under test gets a RecordingEkf as its EKF, and
 * each override hands its arguments to the owned inner filter, so the results stay those of the
 * real one. Selected overrides first append to public vectors, which the test reads afterwards.
 * Logging comes before forwarding, so a call that throws inside the filter still leaves its entry.
 * The lists only grow; a test interested in one stretch notes a list's size beforehand and
 * compares what was added after it. Calls the inner filter makes on itself run on the inner object
 * and leave no entry here.
 */
#ifndef TERVALO_TESTS_ODOMETRY_RECORDING_EKF_HPP
#define TERVALO_TESTS_ODOMETRY_RECORDING_EKF_HPP

// A filter that forwards every operation to a real one and records the
// updates that the visual-update tests look at: the row counts and sigmas
// of updateWithPrediction, the pose lists of the trail pose updates, setPose
// and resetPoint calls; and, for the session tests, the names of the calls
// that change the filter, in order, with the arguments of the auxiliary
// updates and of the predictions.

#include <memory>
#include <string>
#include <vector>

#include "config/parameters.hpp"
#include "odometry/ekf/ekf.hpp"

namespace test {

// The filter state that matters lives in the inner object, not in this object's EKF base. A
// virtual method added to EKF with a body of its own therefore needs a forwarding override here;
// without one the call would run on the base part and bypass the inner filter.
class RecordingEkf : public odometry::EKF {
public:
    // Filled from a brace list in field order, as are the other records, so a new field belongs at
    // the end or the brace lists must change with it.
    struct PoseUpdate {
        std::vector<odometry::EkfPoseMeasurement> poses;
        double variance = 0.0;
        bool withOrientation = false;
        // Tells the two sources apart: false from updateTrailPoses, true from
        // updateTrailPoseDifferences. Both share one list, which keeps their relative order.
        bool differences = false;
    };
    // Holds its own copies of the vectors, so the entry still shows the pose as passed even if the
    // caller changes its variables later.
    struct SetPose {
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        int trailIndex = 0;
    };

    // Takes ownership of the filter. The pointer must not be null, because the overrides
    // dereference it unchecked.
    explicit RecordingEkf(std::unique_ptr<odometry::EKF> filter) : inner(std::move(filter)) {}

    // Gives direct access to the wrapped filter. Calls made through this reference skip the
    // overrides and so are not recorded, which suits set-up steps a test does not want in its
    // lists. The reference is valid only as long as this object lives.
    odometry::EKF &filter() { return *inner; }

    // Rows of every updateWithPrediction, in call order.
    std::vector<Eigen::Index> updateRows;
    // Runs parallel to updateRows: entry i of both comes from the same updateWithPrediction call.
    std::vector<double> updateSigmas;
    std::vector<PoseUpdate> poseUpdates;
    std::vector<SetPose> setPoses;
    // Point numbers only; the position given to resetPoint is not kept.
    std::vector<int> resetPoints;
    // Every changing call by name ("predict", "augmentTrail", ...), in order.
    std::vector<std::string> calls;
    // One record per auxiliary update: its value(s), variance or standard
    // deviation, and trail index (-1 current) where it has one.
    struct Update {
        std::string name;
        // Empty (size 0) for updateZeroVelocity and loosenTimeShift, which have no measured value,
        // so check the size or the name before indexing.
        Eigen::VectorXd value;
        // The unit depends on the name: a standard deviation for updateAltitude and
        // loosenTimeShift, a variance for the others. Where the update takes a covariance matrix,
        // this is its element (0, 0).
        double noise = 0.0;
        int trailIndex = -1;
    };
    std::vector<Update> updates;
    // The k-th entry is the dropIndex of the k-th "augmentTrail" in calls.
    std::vector<int> augmentDrops;
    // The arguments of every predict.
    struct Prediction {
        double t = 0.0;
        Eigen::Vector3d gyro;
        Eigen::Vector3d acc;
    };
    // The k-th entry belongs to the k-th "predict" in calls, which lets a test tie a prediction's
    // time to the updates around it.
    std::vector<Prediction> predictions;

    // Compares whole names, so an unknown or misspelt name gives 0 rather than an error. The
    // stationary flag is logged with its value: count("setStationary(true)") finds it,
    // count("setStationary") does not.
    std::size_t count(const std::string &name) const {
        std::size_t n = 0;
        for (const std::string &call : calls) n += call == name ? 1 : 0;
        return n;
    }
    // The auxiliary updates of one kind.
    std::vector<Update> updatesNamed(const std::string &name) const {
        // Copies the matches in call order, so the result stays valid while updates keeps growing.
        // No match gives an empty vector.
        std::vector<Update> result;
        for (const Update &u : updates) {
            if (u.name == name) result.push_back(u);
        }
        return result;
    }

    void updateWithPrediction(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                              const Eigen::VectorXd &measured, double sigma) override {
        // Only the size of the update and its sigma are kept, not the matrices: an H with 6 rows
        // and a sigma of 0.05 adds 6 to updateRows and 0.05 to updateSigmas.
        calls.push_back("updateWithPrediction");
        updateRows.push_back(H.rows());
        updateSigmas.push_back(sigma);
        inner->updateWithPrediction(H, predicted, measured, sigma);
    }
    void updateTrailPoses(const std::vector<odometry::EkfPoseMeasurement> &poses, double variance,
                          bool withOrientation) override {
        // Goes to poseUpdates alone; calls gets no entry, so the place of a trail pose update
        // among other calls cannot be read from there.
        poseUpdates.push_back({poses, variance, withOrientation, false});
        inner->updateTrailPoses(poses, variance, withOrientation);
    }
    void updateTrailPoseDifferences(const std::vector<odometry::EkfPoseMeasurement> &poses,
                                    double variance, bool withOrientation) override {
        poseUpdates.push_back({poses, variance, withOrientation, true});
        inner->updateTrailPoseDifferences(poses, variance, withOrientation);
    }
    void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &quaternion,
                 int trailIndex) override {
        calls.push_back("setPose");
        setPoses.push_back({position, quaternion, trailIndex});
        inner->setPose(position, quaternion, trailIndex);
    }
    void resetPoint(int point, const Eigen::Vector3d &position) override {
        resetPoints.push_back(point);
        inner->resetPoint(point, position);
    }

    // Everything else is forwarded unchanged.
    void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                    const Eigen::Vector3d &velocity, bool fullOrientationUncertainty,
                    double velocityStd) override {
        calls.push_back("initialize");
        inner->initialize(position, orientation, velocity, fullOrientationUncertainty, velocityStd);
    }
    void initializeAtRest(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                          bool fullOrientationUncertainty) override {
        calls.push_back("initializeAtRest");
        inner->initializeAtRest(position, orientation, fullOrientationUncertainty);
    }
    // Records the time and readings as passed in, one entry per step. When a sample interval is
    // split at a frame, both parts show: with samples at 0.995 and 1.0 and a frame at 0.998, the
    // sample at 1.0 and the one after it at 1.005 give entries at 0.998, 1.0 and 1.005.
    void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override {
        calls.push_back("predict");
        predictions.push_back({t, gyro, acc});
        inner->predict(t, gyro, acc);
    }
    Eigen::Vector3d getPosition() const override { return inner->getPosition(); }
    Eigen::Vector3d getVelocity() const override { return inner->getVelocity(); }
    Eigen::Vector4d getOrientation() const override { return inner->getOrientation(); }
    Eigen::Vector3d getBga() const override { return inner->getBga(); }
    Eigen::Vector3d getBaa() const override { return inner->getBaa(); }
    Eigen::Vector3d getBma() const override { return inner->getBma(); }
    Eigen::Vector3d getBat() const override { return inner->getBat(); }
    Eigen::Vector3d getBgaVariance() const override { return inner->getBgaVariance(); }
    Eigen::Vector3d getBaaVariance() const override { return inner->getBaaVariance(); }
    Eigen::Vector3d getBmaVariance() const override { return inner->getBmaVariance(); }
    Eigen::Vector3d getBatVariance() const override { return inner->getBatVariance(); }
    Eigen::Matrix3d getPositionCovariance() const override {
        return inner->getPositionCovariance();
    }
    Eigen::Matrix3d getVelocityCovariance() const override {
        return inner->getVelocityCovariance();
    }
    int getCamPoseCount() const override { return inner->getCamPoseCount(); }
    Eigen::Vector3d getTrailPosition(int index) const override {
        return inner->getTrailPosition(index);
    }
    Eigen::Vector4d getTrailOrientation(int index) const override {
        return inner->getTrailOrientation(index);
    }
    double getTrailTime(int index) const override { return inner->getTrailTime(index); }
    double getSpeed() const override { return inner->getSpeed(); }
    double getHorizontalSpeed() const override { return inner->getHorizontalSpeed(); }
    double getTimeShift() const override { return inner->getTimeShift(); }
    Eigen::Vector3d getPoint(int point) const override { return inner->getPoint(point); }
    int getPointIndex(int point) const override { return inner->getPointIndex(point); }
    // The two test methods are forwarded without an entry, so the lists show updates that were
    // requested but not the checks made before them.
    int testChiSquared(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                       const Eigen::MatrixXd &R) override {
        return inner->testChiSquared(residual, H, R);
    }
    int testUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                   const Eigen::VectorXd &measured, double sigma, double rmsLimit) override {
        return inner->testUpdate(H, predicted, measured, sigma, rmsLimit);
    }
    // The general matrix updates leave no entry; a test that needs to see them has to add one
    // here.
    void updateLinear(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                      const Eigen::MatrixXd &R) override {
        inner->updateLinear(z, H, R);
    }
    void updateWithResidual(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                            const Eigen::MatrixXd &R) override {
        inner->updateWithResidual(residual, H, R);
    }
    void symmetrizeCovariance() override { inner->symmetrizeCovariance(); }
    void updateVelocity(const Eigen::Vector3d &velocity,
                        const Eigen::Matrix3d &covariance) override {
        // Only element (0, 0) of the covariance is kept as the noise: diag(0.04, 0.04, 0.09) is
        // recorded as 0.04. Differences in the other elements do not show in the record.
        record("updateVelocity", velocity, covariance(0, 0), -1);
        inner->updateVelocity(velocity, covariance);
    }
    void updateZeroVelocity(double variance) override {
        record("updateZeroVelocity", Eigen::VectorXd(), variance, -1);
        inner->updateZeroVelocity(variance);
    }
    void updateGyroBias(const Eigen::Vector3d &gyroBias, double variance) override {
        record("updateGyroBias", gyroBias, variance, -1);
        inner->updateGyroBias(gyroBias, variance);
    }
    void updateInitialZeroVelocity() override {
        // Logged by name alone, with no entry in updates, since it has no arguments to keep. Hence
        // calls and updates cannot be matched index by index.
        calls.push_back("updateInitialZeroVelocity");
        inner->updateInitialZeroVelocity();
    }
    void updateSpeed(double speed, double variance) override {
        record("updateSpeed", Eigen::VectorXd::Constant(1, speed), variance, -1);
        inner->updateSpeed(speed, variance);
    }
    void updateHorizontalSpeed(double speed, double variance) override {
        record("updateHorizontalSpeed", Eigen::VectorXd::Constant(1, speed), variance, -1);
        inner->updateHorizontalSpeed(speed, variance);
    }
    // Forwarded without an entry, unlike the speed updates above.
    void updateVerticalVelocity(float verticalVelocity, double stdDev) override {
        inner->updateVerticalVelocity(verticalVelocity, stdDev);
    }
    void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                        int trailIndex) override {
        record("updatePosition", position, covariance(0, 0), trailIndex);
        inner->updatePosition(position, covariance, trailIndex);
    }
    // Not recorded here, and not as "updatePosition" either, even if the inner filter passes it on
    // to its own updatePosition.
    void updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
                                 int trailIndex) override {
        inner->updatePositionIsotropic(position, variance, trailIndex);
    }
    void updateHorizontalPosition(const Eigen::Vector2d &position,
                                  const Eigen::Matrix2d &covariance, int trailIndex) override {
        record("updateHorizontalPosition", position, covariance(0, 0), trailIndex);
        inner->updateHorizontalPosition(position, covariance, trailIndex);
    }
    void updateAltitude(float altitude, double stdDev, int trailIndex) override {
        // The float is widened to double: 0.1f is stored as about 0.1000000015, so compare with
        // the float value or a tolerance rather than with 0.1. The same holds for updateHeading.
        record("updateAltitude", Eigen::VectorXd::Constant(1, altitude), stdDev, trailIndex);
        inner->updateAltitude(altitude, stdDev, trailIndex);
    }
    void updateOrientation(const Eigen::Vector4d &quaternion, double variance,
                           int trailIndex) override {
        record("updateOrientation", quaternion, variance, trailIndex);
        inner->updateOrientation(quaternion, variance, trailIndex);
    }
    void updateHeadingDirection(double headingDegrees, const Eigen::Vector3d &bodyVector,
                                double variance, int trailIndex, double gateScale,
                                bool withMagnetometerBias) override {
        // Keeps the heading, variance and trail index; the body vector, gate scale and bias flag
        // reach the filter but not the record.
        record("updateHeadingDirection", Eigen::VectorXd::Constant(1, headingDegrees), variance,
               trailIndex);
        inner->updateHeadingDirection(headingDegrees, bodyVector, variance, trailIndex, gateScale,
                                      withMagnetometerBias);
    }
    void updateMagnetometerHeading(const Eigen::Vector3d &magnetometer, double headingDegrees,
                                   double variance, int trailIndex) override {
        // The recorded value is the three-element magnetometer vector, not the heading in degrees
        // as in the other heading updates.
        record("updateMagnetometerHeading", magnetometer, variance, trailIndex);
        inner->updateMagnetometerHeading(magnetometer, headingDegrees, variance, trailIndex);
    }
    void updateHeading(float headingDegrees, double variance, int trailIndex) override {
        record("updateHeading", Eigen::VectorXd::Constant(1, headingDegrees), variance, trailIndex);
        inner->updateHeading(headingDegrees, variance, trailIndex);
    }
    // Leaves no entry, unlike setPose.
    void setPosition(const Eigen::Vector3d &position) override { inner->setPosition(position); }
    void augmentTrail(int dropIndex) override {
        calls.push_back("augmentTrail");
        augmentDrops.push_back(dropIndex);
        inner->augmentTrail(dropIndex);
    }
    void dropNewestTrailPose() override {
        calls.push_back("dropNewestTrailPose");
        inner->dropNewestTrailPose();
    }
    void conditionOnLastPose() override {
        calls.push_back("conditionOnLastPose");
        inner->conditionOnLastPose();
    }
    void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override {
        inner->getInertialState(state, covariance);
    }
    void setInertialState(const Eigen::VectorXd &state,
                          const Eigen::MatrixXd &covariance) override {
        inner->setInertialState(state, covariance);
    }
    void clearBiasCovariance() override { inner->clearBiasCovariance(); }
    void loosenTimeShift(double deviation) override {
        calls.push_back("loosenTimeShift");
        // Adds the same pair of entries that record() would, with the deviation as the noise.
        updates.push_back({"loosenTimeShift", Eigen::VectorXd(), deviation, -1});
        inner->loosenTimeShift(deviation);
    }
    void setState(const Eigen::VectorXd &state) override { inner->setState(state); }
    void setCovariance(const Eigen::MatrixXd &covariance) override {
        inner->setCovariance(covariance);
    }
    bool isPositiveSemiDefinite() const override { return inner->isPositiveSemiDefinite(); }
    Eigen::MatrixXd getLastTrailShiftMatrix() const override {
        return inner->getLastTrailShiftMatrix();
    }
    std::string getStateSummary() const override { return inner->getStateSummary(); }
    double normalizeQuaternions(bool currentOnly) override {
        return inner->normalizeQuaternions(currentOnly);
    }
    void setTime(double t) override { inner->setTime(t); }
    bool getTime(double &t) const override { return inner->getTime(t); }
    int getTrailTimeCount() const override { return inner->getTrailTimeCount(); }
    // Passes on the reference the inner filter returns, without a copy, so it must not be used
    // after this object is gone.
    const Eigen::VectorXd &getState() const override { return inner->getState(); }
    Eigen::MatrixXd copyCovariance() const override { return inner->copyCovariance(); }
    const Eigen::MatrixXd &getCovariance() const override { return inner->getCovariance(); }
    Eigen::MatrixXd getTransitionMatrix() const override { return inner->getTransitionMatrix(); }
    int getStateSize() const override { return inner->getStateSize(); }
    void setStationary(bool stationary) override {
        // The value is part of the name, so the order of switching on and off can be read from
        // calls alone. Repeating the same value adds another entry.
        calls.push_back(stationary ? "setStationary(true)" : "setStationary(false)");
        inner->setStationary(stationary);
    }
    bool getStationary() const override { return inner->getStationary(); }
    const odometry::EkfStateLayout &getStateLayout() const override {
        return inner->getStateLayout();
    }

private:
    // Shared by the auxiliary updates. Adding to both lists together keeps the entries of updates
    // in the same order as their names in calls. The fixed-size vectors passed in are converted to
    // VectorXd, so measurements of 1 to 4 elements fit one record type.
    void record(const std::string &name, const Eigen::VectorXd &value, double noise,
                int trailIndex) {
        calls.push_back(name);
        updates.push_back({name, value, noise, trailIndex});
    }

    // Sole owner of the real filter, which is destroyed together with the wrapper.
    std::unique_ptr<odometry::EKF> inner;
};

} // namespace test

#endif
