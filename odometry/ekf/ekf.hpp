#ifndef TERVALO_ODOMETRY_EKF_HPP
#define TERVALO_ODOMETRY_EKF_HPP

// odometry::EKF, the extended Kalman filter of the odometry: one state vector
// (pose, velocity, IMU biases, optional calibration blocks, a camera pose trail
// and optional points, laid out by EkfStateLayout) and its covariance. Every
// covariance and noise variance is stored multiplied by noiseScale^2 (the
// `ekfBaseStd` setting squared); callers pass variances in physical units.
// Quaternions are Hamilton quaternions stored (w, x, y, z). A trail index is
// -1 for the current pose or 0 <= i < getCamPoseCount() for trail slot i
// (0 = newest).
//
// The EKF session owns the one filter through the unique_ptr from create();
// the filter keeps a pointer to the settings record, which must outlive it.
// Not thread-safe: all calls come from the thread that runs the odometry, one
// at a time; const references handed out stay valid until the next call that
// changes the filter.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf_state_layout.hpp"

namespace odometry {

struct Parameters;

// One measured pose of the stacked pose updates.
struct EkfPoseMeasurement {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // (w, x, y, z), in the state's convention.
    Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    // The pose measured: -1 the current pose, i >= 0 trail slot i.
    int trailIndex = -1;
};

// A measurement Jacobian H = direct + left * right, `left` with few columns:
// the shape of a visual track's Jacobian (the observing poses' own blocks,
// plus the chain through the track's triangulated point, which every
// observing pose moves). The filter's products then cost a fraction of the
// dense ones. The matrices are the caller's and must outlive the call.
struct EkfFactoredJacobian {
    const Eigen::MatrixXd &direct;
    const Eigen::MatrixXd &left;
    const Eigen::MatrixXd &right;
    // H as one matrix.
    Eigen::MatrixXd dense() const;
};

class EKF {
public:
    // Gate results.
    static constexpr int GATE_ACCEPTED = 0;
    static constexpr int GATE_REJECTED_RMS = 2;
    static constexpr int GATE_REJECTED_CHI_SQUARED = 3;

    // The filter at its prior (identity orientations, configured initial
    // values and diagonal initial covariance). Throws std::invalid_argument
    // for a negative trail length or point count and for stationary averaging
    // without the frozen stationary propagation, and std::runtime_error
    // "EKFInertial support not compiled for size %d." for an inertial size
    // without propagation.
    static std::unique_ptr<EKF> create(const Parameters &parameters);

    virtual ~EKF() = default;

    // --- Initialisation (once, when the odometry's initialiser has a pose).
    // Sets the orientation of the current pose and of every trail slot to
    // `orientation`, gives it the configured orientation prior (yaw nearly
    // free unless fullOrientationUncertainty), re-anchors the trajectory at
    // `position` (setPose) and sets the velocity. A velocityStd > 0 replaces
    // the velocity covariance block by velocityStd^2 I, NOT scaled by
    // noiseScale^2; otherwise the block is kept. Biases and time untouched.
    virtual void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                            const Eigen::Vector3d &velocity, bool fullOrientationUncertainty,
                            double velocityStd) = 0;
    // initialize() with zero velocity and the velocity covariance kept.
    virtual void initializeAtRest(const Eigen::Vector3d &position,
                                  const Eigen::Vector4d &orientation,
                                  bool fullOrientationUncertainty) = 0;

    // --- Prediction through one IMU sample at time t (seconds; raw rad/s and
    // m/s^2 in IMU coordinates). The first sample only starts the clock; a
    // sample not after the last accepted one is dropped. The stationary flag
    // is read here: entering a stationary period applies zero-velocity and
    // gyro-bias updates, leaving it applies the at-rest updates with the
    // period's averaged samples (when stationary averaging is on).
    virtual void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) = 0;

    // --- State accessors. None of the get operations changes the filter.
    virtual Eigen::Vector3d getPosition() const = 0;
    virtual Eigen::Vector3d getVelocity() const = 0;
    virtual Eigen::Vector4d getOrientation() const = 0;
    virtual Eigen::Vector3d getBga() const = 0;
    virtual Eigen::Vector3d getBaa() const = 0;
    // The magnetometer bias block, or the configured fixed bias without it.
    virtual Eigen::Vector3d getBma() const = 0;
    // The accelerometer scale block, or (1, 1, 1) without it.
    virtual Eigen::Vector3d getBat() const = 0;
    // Diagonals of the bias blocks of the covariance; zeros for an absent block.
    virtual Eigen::Vector3d getBgaVariance() const = 0;
    virtual Eigen::Vector3d getBaaVariance() const = 0;
    virtual Eigen::Vector3d getBmaVariance() const = 0;
    virtual Eigen::Vector3d getBatVariance() const = 0;
    virtual Eigen::Matrix3d getPositionCovariance() const = 0;
    virtual Eigen::Matrix3d getVelocityCovariance() const = 0;
    virtual int getCamPoseCount() const = 0;
    // Pose at a trail index; the index is not checked.
    virtual Eigen::Vector3d getTrailPosition(int index) const = 0;
    virtual Eigen::Vector4d getTrailOrientation(int index) const = 0;
    // Time of a pose: -1 the filter time (internal error before the filter
    // has a time); otherwise the stored trail time, std::out_of_range for an
    // index outside the stored times.
    virtual double getTrailTime(int index) const = 0;
    virtual double getSpeed() const = 0;
    virtual double getHorizontalSpeed() const = 0;
    // The IMU-camera time shift, 0 without its block.
    virtual double getTimeShift() const = 0;
    // A point slot (0 <= point < point count, not checked) and its state index
    // (-1 gives -1).
    virtual Eigen::Vector3d getPoint(int point) const = 0;
    virtual int getPointIndex(int point) const = 0;

    // --- Measurement gates: 0 accepted, 2 rejected by the RMS test, 3 rejected
    // by the chi-squared test. A Jacobian H has m rows and k <= n columns, the
    // derivatives by the first k state entries. More than 200 rows throw
    // std::out_of_range when the chi-squared test runs. Non-finite residuals or
    // distances and unusable innovation covariances are rejected with 3.

    // Chi-squared gate of a residual with noise R (already scaled by the caller).
    virtual int testChiSquared(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                               const Eigen::MatrixXd &R) = 0;
    // RMS gate of measured - predicted when rmsLimit >= 0, then the
    // chi-squared gate with noise sigma^2 I when sigma >= 0.
    virtual int testUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                           const Eigen::VectorXd &measured, double sigma, double rmsLimit) = 0;
    // The same with H given in factors.
    virtual int testUpdate(const EkfFactoredJacobian &H, const Eigen::VectorXd &predicted,
                           const Eigen::VectorXd &measured, double sigma, double rmsLimit) {
        return testUpdate(H.dense(), predicted, measured, sigma, rmsLimit);
    }

    // --- Kalman updates. An update whose innovation is not finite or whose
    // innovation covariance cannot be factorised is skipped entirely.

    // Linear measurement z = H x[0:k] + noise(R); R is in stored units. Then
    // renormalises the current orientation.
    virtual void updateLinear(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                              const Eigen::MatrixXd &R) = 0;
    // The same with the innovation computed by the caller.
    virtual void updateWithResidual(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                                    const Eigen::MatrixXd &R) = 0;
    // Innovation measured - predicted with noise sigma^2 I (physical units),
    // then renormalises every quaternion.
    virtual void updateWithPrediction(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                      const Eigen::VectorXd &measured, double sigma) = 0;
    // The same with H given in factors.
    virtual void updateWithPrediction(const EkfFactoredJacobian &H,
                                      const Eigen::VectorXd &predicted,
                                      const Eigen::VectorXd &measured, double sigma) {
        updateWithPrediction(H.dense(), predicted, measured, sigma);
    }
    // Pulls the listed poses towards the measured ones (orientation too when
    // asked), variance in physical units.
    virtual void updateTrailPoses(const std::vector<EkfPoseMeasurement> &poses, double variance,
                                  bool withOrientation) = 0;
    // The same for the difference of each listed pose from the one before it.
    virtual void updateTrailPoseDifferences(const std::vector<EkfPoseMeasurement> &poses,
                                            double variance, bool withOrientation) = 0;
    // P = (P + P^T) / 2, exactly symmetric afterwards.
    virtual void symmetrizeCovariance() = 0;

    // --- Auxiliary measurement updates. Variances and covariances are in
    // physical units; trail index -1 is the current pose. None reports failure.
    virtual void updateVelocity(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) = 0;
    // Zero velocity; also ends the start-up zero-velocity pseudo-updates.
    virtual void updateZeroVelocity(double variance) = 0;
    virtual void updateGyroBias(const Eigen::Vector3d &gyroBias, double variance) = 0;
    // The start-up zero-velocity pseudo-update: applied while the filter time
    // is within the configured duration, at most once per configured
    // interval, with a variance growing exponentially with the filter time;
    // never after updateZeroVelocity.
    virtual void updateInitialZeroVelocity() = 0;
    // Speed (norm of the velocity, or of its horizontal part); nothing happens
    // while the filter's speed is at most 1e-7.
    virtual void updateSpeed(double speed, double variance) = 0;
    virtual void updateHorizontalSpeed(double speed, double variance) = 0;
    virtual void updateVerticalVelocity(float verticalVelocity, double stdDev) = 0;
    virtual void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                                int trailIndex) = 0;
    virtual void updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
                                         int trailIndex) = 0;
    virtual void updateHorizontalPosition(const Eigen::Vector2d &position,
                                          const Eigen::Matrix2d &covariance, int trailIndex) = 0;
    virtual void updateAltitude(float altitude, double stdDev, int trailIndex) = 0;
    // Orientation (w, x, y, z) of a pose; q and -q are the same measurement.
    virtual void updateOrientation(const Eigen::Vector4d &quaternion, double variance,
                                   int trailIndex) = 0;
    // Compass heading (degrees clockwise from north) of a body vector of a
    // pose, measured across the heading with the given variance. Nothing
    // happens when the vector is nearly vertical, when prediction and
    // measurement are more than 90 degrees apart, or, with gateScale > 0,
    // when the chi-squared gate with the noise times gateScale rejects it.
    virtual void updateHeadingDirection(double headingDegrees, const Eigen::Vector3d &bodyVector,
                                        double variance, int trailIndex, double gateScale,
                                        bool withMagnetometerBias) = 0;
    // Heading of a magnetometer vector, corrected by the magnetometer bias.
    virtual void updateMagnetometerHeading(const Eigen::Vector3d &magnetometer,
                                           double headingDegrees, double variance,
                                           int trailIndex) = 0;
    // Heading of the calibration's IMU forward axis (nothing without one).
    virtual void updateHeading(float headingDegrees, double variance, int trailIndex) = 0;
    // Translates the current pose and every trail slot so that the current
    // position becomes `position`; the covariance is kept.
    virtual void setPosition(const Eigen::Vector3d &position) = 0;
    // Moves the trajectory rigidly so that the pose at trailIndex becomes
    // (position, quaternion); covariance transformed with it. Points stay.
    virtual void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &quaternion,
                         int trailIndex) = 0;

    // --- Camera pose trail.
    // Appends the current pose as trail slot 0 and drops slot dropIndex (-1:
    // the oldest). std::out_of_range for another index outside the trail and
    // an internal error before the filter has a time; nothing changes then.
    virtual void augmentTrail(int dropIndex) = 0;
    // Removes trail slot 0; the last slot becomes zero.
    virtual void dropNewestTrailPose() = 0;
    // Conditions the covariance on the oldest trail pose and releases it (a
    // wide fresh prior, no correlations). Only with a full trail; otherwise
    // warns and changes nothing.
    virtual void conditionOnLastPose() = 0;
    // The inertial part (the entries in front of the trail) of x and P.
    virtual void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const = 0;
    // Writes the inertial part from the leading entries of the arguments
    // (std::invalid_argument when they are too small) and forgets the trail
    // times; cross-covariances and trail poses are kept.
    virtual void setInertialState(const Eigen::VectorXd &state, const Eigen::MatrixXd &covariance) = 0;
    // Re-initialises a point slot at `position` with a wide, uncorrelated
    // prior; std::out_of_range for an index outside the point slots.
    virtual void resetPoint(int point, const Eigen::Vector3d &position) = 0;
    // Zeroes the covariance rows and columns of the IMU bias blocks (BGA,
    // BAA and BAT when present).
    virtual void clearBiasCovariance() = 0;
    // Loosens the camera time shift to at least `deviation` seconds (before
    // the noise scale) by raising its variance alone, which keeps P symmetric
    // and positive semi-definite; does nothing without the SFT block or when
    // the shift is already that loose.
    virtual void loosenTimeShift(double deviation) = 0;
    // Replace x or P; std::invalid_argument for another size than the state's.
    virtual void setState(const Eigen::VectorXd &state) = 0;
    virtual void setCovariance(const Eigen::MatrixXd &covariance) = 0;

    // --- Diagnostics.
    // Whether every eigenvalue of P (lower triangle) is >= 0; false with a
    // warning when the eigen solver fails.
    virtual bool isPositiveSemiDefinite() const = 0;
    // Dense copy of the trail shift that drops the oldest slot (internal
    // error without a trail).
    virtual Eigen::MatrixXd getLastTrailShiftMatrix() const = 0;
    // Two lines: each inertial block's values and the square root of its
    // largest variance, then the filter time and " [stat.]" when stationary.
    virtual std::string getStateSummary() const = 0;

    // --- Whole-state access and bookkeeping.
    // Renormalises the current orientation and, unless currentOnly, every
    // trail orientation; zero quaternions stay zero. Returns the last squared
    // norm computed.
    virtual double normalizeQuaternions(bool currentOnly) = 0;
    // Gives the filter a time as a first IMU sample at t would.
    virtual void setTime(double t) = 0;
    // The filter time; false while the filter has none.
    virtual bool getTime(double &t) const = 0;
    // Number of times getTrailTime accepts: the stored trail times plus one.
    virtual int getTrailTimeCount() const = 0;
    virtual const Eigen::VectorXd &getState() const = 0;
    virtual Eigen::MatrixXd copyCovariance() const = 0;
    virtual const Eigen::MatrixXd &getCovariance() const = 0;
    // The last inertial transition matrix as a full-size matrix.
    virtual Eigen::MatrixXd getTransitionMatrix() const = 0;
    virtual int getStateSize() const = 0;
    virtual void setStationary(bool stationary) = 0;
    virtual bool getStationary() const = 0;
    virtual const EkfStateLayout &getStateLayout() const = 0;
};

} // namespace odometry

#endif
