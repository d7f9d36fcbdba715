#ifndef TERVALO_ODOMETRY_TRACK_ESTIMATOR_HPP
#define TERVALO_ODOMETRY_TRACK_ESTIMATOR_HPP

// What the per-track point estimation shares: the record that carries one
// track into an estimation, the estimated point with its derivatives by the
// observing trail poses, the estimator object with its scratch storage and
// the choice of estimation variant, and the status codes of an estimation.
// The visual update owns one estimator for its life; the records are built
// per track by the caller. Odometry thread only; the scratch storage makes
// the estimator non-reentrant.

#include <array>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/trail_camera_pose.hpp"

namespace odometry {

struct Parameters;

// Status of an estimation.
enum TrackEstimateStatus : unsigned char {
    TRACK_ESTIMATE_OK = 0,
    // The two-view initialisation of the refinement failed.
    TRACK_ESTIMATE_INITIALIZATION_FAILED = 2,
    // The point lies behind an observing camera (the point is still written).
    TRACK_ESTIMATE_BEHIND_CAMERA = 3,
    // No usable stereo pair, or an ill-conditioned final normal matrix.
    TRACK_ESTIMATE_UNUSABLE = 4,
    // The refinement did not converge within its iteration limit.
    TRACK_ESTIMATE_NOT_CONVERGED = 5,
    // Too near or too far from the first camera (set by the visual update).
    TRACK_ESTIMATE_DISTANCE = 6,
    // The refined point sits exactly on the first camera's centre.
    TRACK_ESTIMATE_AT_CAMERA_CENTRE = 7,
};

struct TriangulatedPoint;

// One track handed to an estimation. The four lists have one element per
// observation, in the same order.
struct TrackObservationSet {
    std::vector<ObservationReference> observations;
    // Normalized image coordinates (x, y) of each observation; not owned.
    const std::vector<Eigen::Vector2d> *coordinates = nullptr;
    // Rate of change of those coordinates with time; not owned.
    const std::vector<Eigen::Vector2d> *coordinateVelocities = nullptr;
    const std::vector<TrailCameraPose> *cameraPoses = nullptr;
    // The track store's layout kind: 1 both stereo cameras in every frame
    // (first camera's observations, then the second's), 2 one observation per
    // frame, 0 per-camera lists.
    int layout = 2;
    // Every camera pose carries a stereo depth point.
    bool hasDepthPoints = false;
    bool computeJacobians = false;
    // Also the derivative by the camera time shift (with computeJacobians).
    bool computeTimeShiftDerivative = false;

    // The point nearest, in the least-squares sense, to all observation rays,
    // in closed form, with the requested derivatives. Returns 0, 3 when the
    // point is behind a camera (point and derivatives written), or 4 when the
    // rays leave the point undetermined or it is not finite (nothing written).
    // Without computeJacobians the derivative fields are not touched.
    unsigned char triangulateLinear(TriangulatedPoint &out) const;
};

// The estimated point; owned by the caller and reused from track to track.
struct TriangulatedPoint {
    // World coordinates.
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Per observation: d point / d (position of that observation's trail pose).
    std::vector<Eigen::Matrix3d> dPointdPosition;
    // Per observation: d point / d (quaternion w, x, y, z of that trail pose).
    std::vector<Eigen::Matrix<double, 3, 4>> dPointdOrientation;
    // d point / d (camera time shift).
    Eigen::Vector3d dPointdTimeShift = Eigen::Vector3d::Zero();

    // True at the first pose for which the point has a negative depth; a
    // depth of exactly 0 is not behind.
    bool isBehindAnyCamera(const std::vector<TrailCameraPose> &poses) const;
};

class TrackEstimator {
public:
    enum class Variant {
        // Information-weighted fusion of the stereo pairs' depth points.
        DEPTH_PAIR_FUSION,
        // Closest point to all observation rays.
        LINEAR_TRIANGULATION,
        // Gauss-Newton refinement in inverse depth from a two-ray seed.
        INVERSE_DEPTH_REFINEMENT,
    };

    // Sizes the refinement's derivative scratch for two cameras in every one
    // of the cameraTrailLength + 1 frames of the track store.
    explicit TrackEstimator(const Parameters &parameters);

    // The variant that estimates `set`: the depth-pair fusion needs depth
    // points on every observation (the set's flag is tested first) and the
    // stereo observation setting; otherwise the linear triangulation when
    // configured, else the refinement.
    Variant variantFor(const TrackObservationSet &set) const;

    // Estimates the point of one track by the variant of variantFor and
    // returns its status (TrackEstimateStatus). `out` is the caller's record,
    // reused from track to track. On 0 the point and the requested
    // derivatives are written (the depth-pair fusion always writes them); on 3
    // the point, and the derivatives except by the fusion; on 2, 4 and 5 the
    // point is left as it was; 7 writes the point (the first camera centre).
    // Derivatives need a track of at most 2 (cameraTrailLength + 1)
    // observations for the refinement.
    unsigned char estimate(const TrackObservationSet &set, TriangulatedPoint &out);

    // Column capacity of the refinement's gradient derivatives.
    Eigen::Index derivativeColumns() const { return gradientDerivatives.cols(); }

private:
    // Two-ray seed, then Gauss-Newton in inverse depth anchored in the first
    // observing camera, derivatives carried through every iteration.
    unsigned char estimateInverseDepth(const TrackObservationSet &set, TriangulatedPoint &out);
    // The refinement's inputs, shared by its steps.
    struct InverseDepthProblem {
        const std::vector<TrailCameraPose> *poses = nullptr;
        const std::vector<Eigen::Vector2d> *coordinates = nullptr;
        const std::vector<Eigen::Vector2d> *velocities = nullptr;
        std::size_t n = 0;
        // The observation the seed pairs with the first one.
        std::size_t seedPartner = 0;
        bool jacobians = false;
        bool timeShift = false;
        // Derivative columns: seven per observation, then the time shift.
        Eigen::Index columns = 0;
        Eigen::Index timeColumn = 0;
    };
    // The refinement's steps: the two-ray seed and its derivatives; the
    // normal equations of one iteration (returns the cost); the derivative
    // columns that move an observation directly, and those that move it only
    // through theta; the derivative of the Gauss-Newton step; the derivatives
    // of the returned point.
    unsigned char seedInverseDepth(const TrackObservationSet &set,
                                   const InverseDepthProblem &problem, Eigen::Vector3d &theta,
                                   TriangulatedPoint &out);
    struct ObservationTerms;
    // The terms of each observation that do not change with theta: W, E and,
    // with derivatives, the change of E by each direct column.
    void prepareObservations(const InverseDepthProblem &problem);
    static void addOwnChange(const ObservationTerms &o, const TrailCameraPose &pose,
                             Eigen::Index local, Eigen::Matrix3d &dE);
    static void addOwnHeightChange(const ObservationTerms &o, const TrailCameraPose &pose,
                                   double rho, Eigen::Index local, Eigen::Vector3d &dh);
    double accumulateNormalEquations(const InverseDepthProblem &problem,
                                     const Eigen::Vector3d &theta, Eigen::Matrix3d &H,
                                     Eigen::Vector3d &g);
    // Adds one direct column's part of one observation: dh and dE are the
    // changes of h and E, `velocity` is set for the time shift, `first`
    // starts the column from zero.
    void addDirectDerivative(const ObservationTerms &o, const Eigen::Vector3d &dh,
                             const Eigen::Matrix3d *dE, const Eigen::Vector2d *velocity,
                             Eigen::Index column, bool first);
    void addDirectDerivatives(const InverseDepthProblem &problem, const Eigen::Vector3d &theta);
    void addLinearDerivatives(const InverseDepthProblem &problem);
    void stepDerivatives(const InverseDepthProblem &problem,
                         const Eigen::LDLT<Eigen::Matrix3d> &ldlt, const Eigen::Vector3d &delta);
    void writePointDerivatives(const InverseDepthProblem &problem, const Eigen::Matrix3d &byTheta,
                               const Eigen::Vector3d &anchorPoint, TriangulatedPoint &out) const;
    // Information-weighted fusion of the stereo depth points, one per frame
    // seen by two cameras, in the camera of the first such frame.
    unsigned char estimateFromDepthPairs(const TrackObservationSet &set, TriangulatedPoint &out);

    const Parameters *parameters;
    // Scratch of the variants; content meaningless between calls.
    Eigen::Matrix3Xd gradientDerivatives;
    Eigen::Matrix3Xd normalMatrixDerivatives;
    Eigen::Matrix3Xd inverseDepthDerivatives;
    Eigen::Matrix3Xd informationVectorDerivatives;
    Eigen::Matrix3Xd informationMatrixDerivatives;
    // The refinement's per-observation terms of one iteration, and the
    // linear parts of the derivative columns: per observation, and summed
    // over the observations before and after each one.
    struct ObservationTerms {
        Eigen::Matrix3d W, E;
        Eigen::Vector3d q, h;
        Eigen::Matrix<double, 2, 3> P, J;
        Eigen::Vector2d r;
        // 1 / h_z and its powers, 2 h_x, 2 h_y: the projection's second
        // derivative.
        double iz, iz2, iz3, twiceHx, twiceHy;
    };
    // The change of E by the anchor pose's seven columns, then by the own
    // pose's seven (not set for the anchor observation, whose own columns
    // are the anchor's).
    struct DirectTerms {
        std::array<Eigen::Matrix3d, 14> dE;
    };
    struct LinearPart {
        // Column k: the gradient's change for a unit change of theta_k.
        Eigen::Matrix3d gradient;
        // The normal matrix's change for a unit change of theta_k.
        Eigen::Matrix3d normal[3];
        void setZero() {
            gradient.setZero();
            for (Eigen::Matrix3d &m : normal) m.setZero();
        }
        void add(const LinearPart &other) {
            gradient += other.gradient;
            for (int k = 0; k < 3; ++k) normal[k] += other.normal[k];
        }
    };
    std::vector<ObservationTerms> observationTerms;
    std::vector<DirectTerms> directTerms;
    std::vector<LinearPart> observationParts;
    std::vector<LinearPart> linearPrefix;
    std::vector<LinearPart> linearSuffix;
    std::vector<std::pair<std::size_t, std::size_t>> framePairs;
    std::set<int> pairedFrames;
};

} // namespace odometry

#endif
