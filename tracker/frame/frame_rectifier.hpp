#ifndef TERVALO_TRACKER_FRAME_RECTIFIER_HPP
#define TERVALO_TRACKER_FRAME_RECTIFIER_HPP

// tracker::FrameRectifier: appends undistorted (for a stereo pair also
// rectified) copies of the colour frames to every frame set, before the
// frame set is configured. The added frames are marked undistorted, name
// their source frame, carry grey bitmaps for tracking (the colour original in
// colorBitmap) and the output camera. The layout (which frames, their sizes)
// is fixed by the first frame set. Owned by the input path and called on the
// thread that feeds frames, before the frame set is shared; the bitmaps it
// hands out come from its own pools.

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

class FrameRectifier {
public:
    virtual ~FrameRectifier();
    // Grows the frame set to hold the added frames and overwrites them.
    virtual void rectify(FrameSet &frameSet) = 0;

    // Jobs from the first frame set: its first colour frame alone (mono
    // undistortion) or its first two colour frames (stereo rectification).
    // Colour frames are those with a bitmap that are not depth frames; they
    // must have their camera set. `frameToCamera` maps frame positions to
    // calibration cameras, `extrinsics` holds the calibration's IMU-to-camera
    // transforms; `parameters` must outlive the rectifier.
    static std::unique_ptr<FrameRectifier> create(const FrameSet &first,
                                                  const std::vector<std::size_t> &frameToCamera,
                                                  const std::vector<Eigen::Matrix4d> &extrinsics,
                                                  const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
