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

#include "odometry/ekf_state_layout.hpp"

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

class EKF {
public:
    // Gate results.
    static constexpr int GATE_ACCEPTED = 0;
    static constexpr int GATE_REJECTED_RMS = 2;
    static constexpr int GATE_REJECTED_CHI_SQUARED = 3;

    // The filter at its prior (identity orientations, configured initial
    // values and diagonal initial covariance). Throws std::invalid_argument
    // for a negative trail length or point count, and std::runtime_error
    // "EKFInertial support not compiled for size %d." for an inertial size
    // without propagation.
    static std::unique_ptr<EKF> create(const Parameters &parameters);

    virtual ~EKF() = default;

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
    // Pulls the listed poses towards the measured ones (orientation too when
    // asked), variance in physical units.
    virtual void updateTrailPoses(const std::vector<EkfPoseMeasurement> &poses, double variance,
                                  bool withOrientation) = 0;
    // The same for the difference of each listed pose from the one before it.
    virtual void updateTrailPoseDifferences(const std::vector<EkfPoseMeasurement> &poses,
                                            double variance, bool withOrientation) = 0;
    // P = (P + P^T) / 2, exactly symmetric afterwards.
    virtual void symmetrizeCovariance() = 0;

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
