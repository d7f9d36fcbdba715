#ifndef TERVALO_LEAST_SQUARES_PROBLEM_ROLLING_SHUTTER_DATA_HPP
#define TERVALO_LEAST_SQUARES_PROBLEM_ROLLING_SHUTTER_DATA_HPP

// slam::RollingShutterData: how a key frame's camera moved while its image was
// read out, kept by the map per key frame and read by the reprojection
// factors through a pointer. Plain data; readers on any thread as long as
// nobody writes it meanwhile.

#include <Eigen/Core>

namespace slam {

struct RollingShutterData {
    // Camera coordinates: a static point's camera coordinates c change at the
    // rate -angularVelocity x c - linearVelocity.
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d linearVelocity = Eigen::Vector3d::Zero();
    // The image row read at the key frame's time, and the time per row
    // (seconds); with a time per row of 0 there is no rolling-shutter
    // correction.
    float referenceRow = 0.0f;
    float timePerRow = 0.0f;
    // The camera time shift known when the record was last refreshed
    // (seconds; the image shows the scene this long before the key frame's
    // time), for problems that hold the shift constant. 0 for none.
    double timeShift = 0.0;
};

} // namespace slam

#endif
