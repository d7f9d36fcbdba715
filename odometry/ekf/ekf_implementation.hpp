#ifndef TERVALO_ODOMETRY_EKF_IMPLEMENTATION_HPP
#define TERVALO_ODOMETRY_EKF_IMPLEMENTATION_HPP

// The filter object behind odometry::EKF. Private to the odometry library:
// only the filter's own source files (one per group of operations) include
// it; everyone else uses odometry/ekf.hpp. Same threading rules as EKF.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "odometry/ekf/ekf.hpp"
#include "odometry/ekf/ekf_dense_kernels.hpp"
#include "odometry/ekf/ekf_inertial.hpp"
#include "odometry/ekf/ekf_innovation_ldlt.hpp"
#include "odometry/ekf/ekf_innovation_llt.hpp"
#include "odometry/ekf/ekf_state_layout.hpp"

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
    int testUpdate(const EkfFactoredJacobian &H, const Eigen::VectorXd &predicted,
                   const Eigen::VectorXd &measured, double sigma, double rmsLimit) override;
    void updateLinear(const Eigen::VectorXd &z, const Eigen::MatrixXd &H,
                      const Eigen::MatrixXd &R) override;
    void updateWithResidual(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H,
                            const Eigen::MatrixXd &R) override;
    void updateWithPrediction(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                              const Eigen::VectorXd &measured, double sigma) override;
    void updateWithPrediction(const EkfFactoredJacobian &H, const Eigen::VectorXd &predicted,
                              const Eigen::VectorXd &measured, double sigma) override;
    void updateTrailPoses(const std::vector<EkfPoseMeasurement> &poses, double variance,
                          bool withOrientation) override;
    void updateTrailPoseDifferences(const std::vector<EkfPoseMeasurement> &poses,
                                    double variance, bool withOrientation) override;
    void symmetrizeCovariance() override;

    // Initialisation and diagnostics (ekf_initialization.cpp).
    void initialize(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                    const Eigen::Vector3d &velocity, bool fullOrientationUncertainty,
                    double velocityStd) override;
    void initializeAtRest(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                          bool fullOrientationUncertainty) override;
    bool isPositiveSemiDefinite() const override;
    Eigen::MatrixXd getLastTrailShiftMatrix() const override;
    std::string getStateSummary() const override;

    // Prediction (ekf_prediction.cpp).
    void predict(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override;

    // Auxiliary updates and re-anchoring (ekf_auxiliary_updates.cpp).
    void updateVelocity(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override;
    void updateZeroVelocity(double variance) override;
    void updateGyroBias(const Eigen::Vector3d &gyroBias, double variance) override;
    void updateInitialZeroVelocity() override;
    void updateSpeed(double speed, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void updateVerticalVelocity(float verticalVelocity, double stdDev) override;
    void updatePosition(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance,
                        int trailIndex) override;
    void updatePositionIsotropic(const Eigen::Vector3d &position, double variance,
                                 int trailIndex) override;
    void updateHorizontalPosition(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance,
                                  int trailIndex) override;
    void updateAltitude(float altitude, double stdDev, int trailIndex) override;
    void updateOrientation(const Eigen::Vector4d &quaternion, double variance,
                           int trailIndex) override;
    void updateHeadingDirection(double headingDegrees, const Eigen::Vector3d &bodyVector,
                                double variance, int trailIndex, double gateScale,
                                bool withMagnetometerBias) override;
    void updateMagnetometerHeading(const Eigen::Vector3d &magnetometer, double headingDegrees,
                                   double variance, int trailIndex) override;
    void updateHeading(float headingDegrees, double variance, int trailIndex) override;
    void setPosition(const Eigen::Vector3d &position) override;
    void setPose(const Eigen::Vector3d &position, const Eigen::Vector4d &quaternion,
                 int trailIndex) override;

    // Trail and whole-block operations (ekf_trail.cpp).
    void augmentTrail(int dropIndex) override;
    void dropNewestTrailPose() override;
    void conditionOnLastPose() override;
    void getInertialState(Eigen::VectorXd &state, Eigen::MatrixXd &covariance) const override;
    void setInertialState(const Eigen::VectorXd &state, const Eigen::MatrixXd &covariance) override;
    void resetPoint(int point, const Eigen::Vector3d &position) override;
    void clearBiasCovariance() override;
    void loosenTimeShift(double deviation) override;
    void setState(const Eigen::VectorXd &state) override;
    void setCovariance(const Eigen::MatrixXd &covariance) override;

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
    // x <- S x and P <- S P S^T for one of the trail matrices.
    void applySelection(const Eigen::SparseMatrix<double> &selection);

    // State indices of a pose's position and quaternion by trail index.
    int trailPositionIndex(int index) const;
    int trailOrientationIndex(int index) const;

    // Renormalises the quaternion at state index `start`; returns its squared
    // norm before.
    double normalizeQuaternionAt(int start);

    // S = H P[0:k, :] H^T + R into innovationCovariance (H P kept in
    // measurementRows) and its factorisation. False when the factorisation cannot
    // be used (failed, or a zero or non-finite pivot).
    bool factorizeInnovation(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R);
    // The same for H in factors; the products run over their non-zero entries.
    bool factorizeInnovation(const EkfFactoredJacobian &H, const Eigen::MatrixXd &R);
    // S = projectedCovariance + R and its factorisation (the end of both
    // factorizeInnovation forms).
    bool factorizeProjected(const Eigen::MatrixXd &R);
    // Fills nonZeroColumns with the columns where a or b (when given) is not
    // zero, and gatheredRows with the covariance rows of those columns.
    void gatherColumns(const Eigen::MatrixXd &a, const Eigen::MatrixXd *b);
    // Whether the covariance still holds, bit for bit, the rows kept with the
    // factored products (compactRows over keptRuns).
    bool keptRowsCurrent() const;
    // The RMS and chi-squared gates of testUpdate around a factorisation.
    template <typename Factorize>
    int gatePrediction(Eigen::Index m, const Eigen::VectorXd &predicted,
                       const Eigen::VectorXd &measured, double sigma, double rmsLimit,
                       const Factorize &factorize);
    // The Mahalanobis distance of `residual` under the last factorisation.
    double mahalanobisDistance(const Eigen::VectorXd &residual);
    // Gain, state and covariance update with innovation y. False when the
    // update was skipped (non-finite innovation or unusable factorisation).
    // The covariance update takes the configured form unless simpleForm.
    bool applyUpdate(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R, const Eigen::VectorXd &y,
                     bool simpleForm = false);
    // x + K^T y and P - K^T H P through the Cholesky factor of S: cheaper
    // than applyGainUpdate but not exact where the gain is (with the gain, a
    // noiseless measurement of a state entry sets it exactly); for the visual
    // tracks' updates. False, with nothing changed, when S has no Cholesky
    // factor.
    bool applyCholeskyUpdate(const Eigen::VectorXd &y);
    // K = S^-1 H P through the LDLT factorisation; x + K^T y, P - K^T H P.
    void applyGainUpdate(const Eigen::VectorXd &y);
    // Copies the lower triangle of the covariance onto the upper one.
    void mirrorLowerCovariance();
    // The accelerometer-at-rest update at the end of a stationary period.
    void updateStationaryAccelerometer(const Eigen::Vector3d &meanAcc, double variance);
    // Scalar update of the norm of the first `dimensions` velocity components.
    void updateSpeedNorm(int dimensions, double speed, double variance);
    // Chooses the sign of a measured quaternion against the state's.
    Eigen::Vector4d alignedQuaternion(const Eigen::Vector4d &measured, int trailIndex) const;

    std::unique_ptr<EKFInertial> inertial;
    double noiseScaleSquared = 0.0;
    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    // Work space of the updates, resized only when a shape changes:
    // a Jacobian being built, a product, the transposed gain S^-1 H P, two
    // temporaries, the innovation covariance S and its factorisation, a noise
    // matrix being built, and vectors for measurements and innovations.
    Eigen::MatrixXd jacobianScratch;
    Eigen::MatrixXd hpScratch;
    Eigen::MatrixXd gainScratch;
    Eigen::MatrixXd scratchA;
    Eigen::MatrixXd scratchB;
    Eigen::MatrixXd innovationCovariance;
    InnovationLdlt innovationLdlt;
    InnovationLlt innovationLlt;
    Eigen::MatrixXd noiseScratch;
    Eigen::VectorXd measurementScratch;
    Eigen::VectorXd innovationScratch;
    Eigen::VectorXd solveScratch;
    // factorizeInnovation: H's non-zero columns for this call and for the
    // products kept; H and the covariance rows restricted to them, for this
    // call and for the products kept; the products H P (measurementRows) and
    // H P H^T (projectedCovariance, without R); (H P) restricted to the
    // columns.
    std::vector<Eigen::Index> nonZeroColumns;
    // gatherColumns' runs of consecutive columns: first gathered row, first
    // covariance row, length.
    struct GatherRun {
        Eigen::Index target;
        Eigen::Index source;
        Eigen::Index length;
    };
    std::vector<GatherRun> gatherRuns;
    // The runs of the factored products kept.
    std::vector<GatherRun> keptRuns;
    std::vector<Eigen::Index> compactColumnIndices;
    // Which form filled the products kept: none, dense or factored; for the
    // factored form its three matrices, the non-zero entries of `direct` (row,
    // gathered column, value) and the chain products' work space.
    enum class KeptProducts { NONE, DENSE, FACTORED };
    KeptProducts keptProducts = KeptProducts::NONE;
    Eigen::MatrixXd keptDirect;
    Eigen::MatrixXd keptLeft;
    Eigen::MatrixXd keptRight;
    std::vector<ScaledColumn> directEntries;
    ChainProductScratch chainScratch;
    Eigen::MatrixXd measurementRows;
    Eigen::MatrixXd gatheredJacobian;
    Eigen::MatrixXd gatheredRows;
    Eigen::MatrixXd compactJacobian;
    Eigen::MatrixXd compactRows;
    Eigen::MatrixXd compactColumns;
    Eigen::MatrixXd projectedCovariance;
    // Maps of the trail operations: one shift per dropped slot, the noise of a
    // newly appended slot, and the removal of the newest slot.
    std::vector<Eigen::SparseMatrix<double>> trailShiftMatrices;
    Eigen::SparseMatrix<double> trailAppendNoise;
    Eigen::SparseMatrix<double> dropNewestMatrix;
    // applySelection's source of each row, and its runs of consecutive
    // sources (source -1: rows left zero).
    std::vector<int> selectionSourceRows;
    std::vector<GatherRun> selectionRuns;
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
