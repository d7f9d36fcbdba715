#ifndef TERVALO_ODOMETRY_OUTPUT_HPP
#define TERVALO_ODOMETRY_OUTPUT_HPP

// odometry::Output, the record in which the odometry reports its estimate at
// one instant. A plain value copied between the processing stages; each stage
// fills its own fields on the odometry thread.
// Holds the fields that the visual update writes.

namespace odometry {

struct Output {
    // Focal length (mean of fx and fy) of the first camera of the frame; -1
    // when no producer set it.
    float focalLength = -1.0f;
};

} // namespace odometry

#endif
