#ifndef TERVALO_ODOMETRY_FRAME_PLACEMENT_HPP
#define TERVALO_ODOMETRY_FRAME_PLACEMENT_HPP

// odometry::FramePlacement: predicts the filter through the IMU samples so
// that a frame set's pose sits at its own processing time (its stamp less the
// camera time shift), which usually falls between two samples. The
// synchroniser hands a frame set to the IMU sample nearest that time; the
// prediction then stops at the frame's time with the readings interpolated
// there, and the rest of the split interval is predicted with the carrying
// sample's own readings before the next sample. So every stretch of the walk
// is integrated once, each with the readings at its end, as the filter does
// without frames; a stretch left to the next sample instead would be
// integrated with readings from a later moment. Owned by the EKF session;
// odometry thread only.

#include <Eigen/Core>

namespace odometry {

class EKF;

class FramePlacement {
public:
    // Predicts `ekf` through the IMU sample at `t`. With a frame set at
    // `frameTime` the prediction stops at the frame's time when that lies in
    // the sample's own interval (after the filter's time, at most one interval
    // past the sample); a frame outside it (late, or after an IMU gap) stays
    // at the sample, since the filter cannot go back nor guess far ahead.
    // Returns the filter time where the frame set belongs, or `t` without one.
    double predict(EKF &ekf, double t, const Eigen::Vector3d &gyroscope,
                   const Eigen::Vector3d &accelerometer, const double *frameTime);

private:
    struct Readings {
        double time = 0.0;
        Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
        Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();
    };

    void predictAt(EKF &ekf, const Readings &readings);

    // The readings given to the last prediction.
    Readings last;
    bool hasLast = false;
    // The sample whose interval a frame set split, still to be reached.
    Readings split;
    bool hasSplit = false;
};

} // namespace odometry

#endif
