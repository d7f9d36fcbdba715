#ifndef TERVALO_ODOMETRY_RAY_PAIR_HPP
#define TERVALO_ODOMETRY_RAY_PAIR_HPP

// A first estimate of a track point from two of its observations: the point
// of the first observation's ray nearest to the second observation's ray, in
// the first camera's coordinates, optionally with its derivatives by both
// trail poses and the camera time shift. Built on the caller's stack; the
// pointers are not owned. A pure computation, callable from any thread.

#include <Eigen/Core>

#include "odometry/visual_update/trail_camera_pose.hpp"

namespace odometry {

struct TriangulatedPoint;

struct RayPair {
    // Number of Jacobian columns: position (3) and quaternion (4) of the
    // first pose, the same of the second pose, then the time shift.
    static constexpr int JACOBIAN_COLUMNS = 15;

    const TrailCameraPose *firstPose = nullptr;
    const TrailCameraPose *secondPose = nullptr;
    // Normalized image coordinates; the ray is (x, y, 1) in camera coordinates.
    const Eigen::Vector2d *firstCoordinates = nullptr;
    const Eigen::Vector2d *secondCoordinates = nullptr;
    // Rates of change of the coordinates with time; needed only for the
    // time-shift column.
    const Eigen::Vector2d *firstCoordinateVelocity = nullptr;
    const Eigen::Vector2d *secondCoordinateVelocity = nullptr;
    bool computeJacobians = false;
    // Fill the time-shift column (with computeJacobians); else it is zero.
    bool computeTimeShiftDerivative = false;

    // Writes the point, in first-camera coordinates, to `out.point` only, and
    // with computeJacobians its 3x15 Jacobian (column-major, 45 doubles; must
    // not be null then): columns 0-2 the first trail pose's position, 3-6 its
    // quaternion (w, x, y, z) with the camera centre held fixed, 7-13 the same
    // of the second pose, 14 the time shift moving both observations along
    // their velocities. Returns false, writing nothing, when the baseline is
    // below 1 mm along every axis of the first camera. Parallel rays give a
    // finite point; a point behind the first camera is not rejected.
    bool closestPointOnFirstRay(TriangulatedPoint &out, double *jacobian) const;
};

} // namespace odometry

#endif
