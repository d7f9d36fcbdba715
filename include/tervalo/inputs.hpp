#ifndef TERVALO_API_INPUTS_HPP
#define TERVALO_API_INPUTS_HPP

// Public input records that callers hand to a live session: global poses and
// camera-ray matches (frame sets and features: tervalo/input_frame_set.hpp). Plain
// records; the caller owns them and every pointer inside them, which need
// only live until the input call returns.

#include <array>
#include <cstddef>
#include <cstdint>

#include "tervalo/input_frame_set.hpp"
#include "tervalo/types.hpp"

namespace tervalo {

struct InputGlobalPose {
    double time = 0;
    WgsCoordinates coordinates;
    Matrix3d enuPositionCovariance{};
    // All four components exactly 0: no orientation given.
    Quaternion enuOrientation{0, 0, 0, 0};
    // 0 or below: none given.
    double enuOrientationVariance = 0;
    // 0 GNSS fix, 1 external pose, 2 ground truth.
    int type = 0;
};

struct CameraRayTo3DMatch {
    Vector3d ray;  // camera frame
    Vector3d point;
    double variance = -1;  // -1: not given
};

struct CameraRayToWgsMatch {
    Vector3d ray;  // camera frame
    WgsCoordinates coordinates;
    double variance = -1;  // -1: not given
};

} // namespace tervalo

#endif
