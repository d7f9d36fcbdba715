#ifndef TERVALO_API_CAMERA_PARAMETERS_HPP
#define TERVALO_API_CAMERA_PARAMETERS_HPP

// Per-frame camera intrinsics that accompany a frame input. A plain value.

namespace api {

struct CameraParameters {
    // Pixels; a negative value means "take it from the calibration".
    double focalLengthX = -1;
    double focalLengthY = -1;
    double principalPointX = -1;
    double principalPointY = -1;
};

} // namespace api

#endif
