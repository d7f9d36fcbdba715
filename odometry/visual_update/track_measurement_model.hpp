#ifndef TERVALO_ODOMETRY_TRACK_MEASUREMENT_MODEL_HPP
#define TERVALO_ODOMETRY_TRACK_MEASUREMENT_MODEL_HPP

// The reprojection model of one track: predicted normalized coordinates of
// the track's point in every observing camera (or, for the depth image of a
// depth pair, its scaled inverse depth) and their Jacobian by the
// filter state (the observing trail poses, through the point's stored
// derivatives every contributing pose and the time shift, and the point's own
// state block when it is one). Built by the visual update on its stack for
// one track; it only points at the caller's lists. Odometry thread only.

#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/track_estimator.hpp"
#include "odometry/visual_update/trail_camera_pose.hpp"

namespace odometry {

struct EkfStateLayout;

struct TrackMeasurementModel {
    // Results of linearize.
    static constexpr int OK = 0;
    static constexpr int ZERO_DEPTH = 1;
    static constexpr int NEGATIVE_DEPTH = 2;

    // The point X in world coordinates and, per observation, its derivatives
    // as the estimators give them: by the camera centre (moving one to one
    // with the trail position) and by the trail quaternion with that centre
    // held fixed. The model adds the centre's own turn with the quaternion.
    const TriangulatedPoint *point = nullptr;
    // Per observation, the rate of change of its normalized coordinates.
    const std::vector<Eigen::Vector2d> *coordinateVelocities = nullptr;
    const std::vector<TrailCameraPose> *cameraPoses = nullptr;
    // The observations; frame index f is trail pose f - 1.
    const std::vector<ObservationReference> *observations = nullptr;
    // Jacobian width without compactColumns.
    int stateSize = 0;
    // The track store's layout kind; not used by the model.
    int layout = 2;
    // Stop the Jacobian at the highest column the track touches.
    bool compactColumns = false;
    // State column of the point's own block, below 1 for none.
    int pointStateIndex = -1;
    // Fill the time-shift column.
    bool withTimeShift = false;
    // Per observation, when given: a positive scale s makes its rows
    // (s / z, 0), z the point's depth in that camera, in place of its
    // coordinates (the depth image of a depth pair).
    const std::vector<double> *depthRowScales = nullptr;

    // H: 2n rows (observation l in rows 2l, 2l + 1), predicted: 2n values, n =
    // number of camera poses; both resized and zeroed first. Returns OK, or
    // ZERO_DEPTH / NEGATIVE_DEPTH at the first camera with the point on or
    // behind its plane (rows of earlier observations are already filled).
    // Lists shorter than the camera poses throw std::out_of_range.
    //
    // With chainLeft and chainRight given, H gets only the direct derivatives
    // and the chain through the point goes to the factors instead, so that
    // the full Jacobian is H + chainLeft * chainRight: chainLeft (2n x 3)
    // holds each observation's projection derivative by the point,
    // chainRight (3 x H's width) the point's derivatives by the state.
    int linearize(Eigen::MatrixXd &H, Eigen::VectorXd &predicted,
                  const EkfStateLayout &stateLayout, Eigen::MatrixXd *chainLeft = nullptr,
                  Eigen::MatrixXd *chainRight = nullptr) const;
};

} // namespace odometry

#endif
