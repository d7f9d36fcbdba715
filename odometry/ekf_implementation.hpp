#ifndef TERVALO_ODOMETRY_EKF_IMPLEMENTATION_HPP
#define TERVALO_ODOMETRY_EKF_IMPLEMENTATION_HPP

// The filter object behind odometry::EKF. Private to the odometry library:
// only the filter's own source files (one per group of operations) include
// it; everyone else uses odometry/ekf.hpp. Same threading rules as EKF.

#include <memory>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "odometry/ekf.hpp"
#include "odometry/ekf_inertial.hpp"
#include "odometry/ekf_state_layout.hpp"

namespace odometry {

class EKFImplementation final : public EKF {
public:
    explicit EKFImplementation(const Parameters &parameters);

    // Accessors (ekf.cpp).
    Eigen::Vector3d getPosition() const override;
    Eigen::Vector3d getVelocity() const override;
    Eigen::Vector4d getOrientation() const override;
    Eigen::Vector3d getBga() const override;
    Eigen::Vector3d getBaa() const override;
    Eigen::Vector3d getBma() const override;
    Eigen::Vector3d getBat() const override;
    Eigen::Vector3d getBgaVariance() const override;
    Eigen::Vector3d getBaaVariance() const override;
    Eigen::Vector3d getBmaVariance() const override;
    Eigen::Vector3d getBatVariance() const override;
    Eigen::Matrix3d getPositionCovariance() const override;
    Eigen::Matrix3d getVelocityCovariance() const override;
    int getCamPoseCount() const override;
    Eigen::Vector3d getTrailPosition(int index) const override;
    Eigen::Vector4d getTrailOrientation(int index) const override;
    double getTrailTime(int index) const override;
    double getSpeed() const override;
    double getHorizontalSpeed() const override;
    double getTimeShift() const override;
    Eigen::Vector3d getPoint(int point) const override;
    int getPointIndex(int point) const override;
    double normalizeQuaternions(bool currentOnly) override;
    void setTime(double t) override;
    bool getTime(double &t) const override;
    int getTrailTimeCount() const override;
    const Eigen::VectorXd &getState() const override;
    Eigen::MatrixXd copyCovariance() const override;
    const Eigen::MatrixXd &getCovariance() const override;
    Eigen::MatrixXd getTransitionMatrix() const override;
    int getStateSize() const override;
    void setStationary(bool stationary) override;
    bool getStationary() const override;
    const EkfStateLayout &getStateLayout() const override;

    // Gates and Kalman updates (ekf_update.cpp).
    int testChiSquared(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                       const Eigen::MatrixXd &R) override;
    int testUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                   const Eigen::VectorXd &measured, double sigma, double rmsLimit) override;
    void updateLinear(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                      const Eigen::MatrixXd &R) override;
    void updateWithResidual(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                            const Eigen::MatrixXd &R) override;
    void updateWithPrediction(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                              const Eigen::VectorXd &measured, double sigma) override;
    void updateTrailPoses(const std::vector<EkfPoseMeasurement> &poses, double variance,
                          bool withOrientation) override;
    void updateTrailPoseDifferences(const std::vector<EkfPoseMeasurement> &poses,
                                    double variance, bool withOrientation) override;
    void symmetrizeCovariance() override;

    // The precomputed trail maps, read by the trail operations and by tests.
    const std::vector<Eigen::SparseMatrix<double>> &trailShifts() const {
        return trailShiftMatrices;
    }
    const Eigen::SparseMatrix<double> &trailAppendNoiseMatrix() const { return trailAppendNoise; }
    const Eigen::SparseMatrix<double> &dropNewestTrailMatrix() const { return dropNewestMatrix; }

private:
    void setInitialState();
    void setInitialCovariance();
    void buildTrailMatrices();

    // State indices of a pose's position and quaternion by trail index.
    int trailPositionIndex(int index) const;
    int trailOrientationIndex(int index) const;

    // Renormalises the quaternion at state index `start`; returns its squared
    // norm before.
    double normalizeQuaternionAt(int start);

    // S = H P[0:k, :] H^T + R into innovationCovariance (H P kept in
    // hpScratch) and its factorisation. False when the factorisation cannot
    // be used (failed, or a zero or non-finite pivot).
    bool factorizeInnovation(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R);
    // The Mahalanobis distance of `residual` under the last factorisation.
    double mahalanobisDistance(const Eigen::VectorXd &residual);
    // Gain, state and covariance update with innovation y. False when the
    // update was skipped (non-finite innovation or unusable factorisation).
    bool applyUpdate(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R, const Eigen::VectorXd &y);
    // Chooses the sign of a measured quaternion against the state's.
    Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &measured, int trailIndex) const;

    std::unique_ptr<EKFInertial> inertial;
    double noiseScaleSquared = 0.0;
    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    // Work space of the updates, resized only when a shape changes:
    // a Jacobian being built, H P, the transposed gain S^-1 H P, two
    // temporaries, the innovation covariance S and its factorisation, a noise
    // matrix being built, and vectors for measurements and innovations.
    Eigen::MatrixXd jacobianScratch;
    Eigen::MatrixXd hpScratch;
    Eigen::MatrixXd gainScratch;
    Eigen::MatrixXd scratchA;
    Eigen::MatrixXd scratchB;
    Eigen::MatrixXd innovationCovariance;
    Eigen::LDLT<Eigen::MatrixXd> innovationLdlt;
    Eigen::MatrixXd noiseScratch;
    Eigen::VectorXd measurementScratch;
    Eigen::VectorXd innovationScratch;
    Eigen::VectorXd solveScratch;
    // Maps of the trail operations: one shift per dropped slot, the noise of a
    // newly appended slot, and the removal of the newest slot.
    std::vector<Eigen::SparseMatrix<double>> trailShiftMatrices;
    Eigen::SparseMatrix<double> trailAppendNoise;
    Eigen::SparseMatrix<double> dropNewestMatrix;
    Eigen::MatrixXd poseTransform;
    Eigen::Vector3d defaultMagnetometerBias = Eigen::Vector3d::Zero();
    const Parameters *parameters;
    EkfStateLayout layout;
    int camPoseCount = 0;
    int pointBlockSize = 0;
    int stateSize = 0;
    // Filter time of each stored trail slot, newest first.
    std::vector<double> trailTimeStamps;
    // Time of the last accepted IMU sample minus timeOrigin.
    double relativeTime = 0.0;
    double lastInitialZeroVelocityTime = -1.0;
    bool stationary = false;
    bool wasStationary = false;
    bool zeroVelocitySeen = false;
    double stationaryWeight = 0.0;
    double lastPropagationTime = -1.0;
    double timeOrigin = -1.0;
    bool hasNoTime = true;
};

} // namespace odometry

#endif
