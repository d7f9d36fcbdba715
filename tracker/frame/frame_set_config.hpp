#ifndef TERVALO_TRACKER_FRAME_SET_CONFIG_HPP
#define TERVALO_TRACKER_FRAME_SET_CONFIG_HPP

// tracker::FrameSetConfig: what each frame position of an input layout is
// (image size, IMU-to-camera transform, rolling shutter, undistorted copy of
// which frame, overlaps with the other cameras) and which positions play which
// role (VIO cameras, depth pairs, pre-tracked input, legacy images, descriptor
// tracking). Configuration is incremental: positions already known keep their
// camera records, new positions are appended. Records never move, so frames
// may point at them for as long as the configuration lives.
//
// A configuration is written only while one thread owns it; once frame sets
// share it (as std::shared_ptr<const FrameSetConfig>) it is read-only, and
// changes go into a copy (see tracker::FrameSet::configure).

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frame/frame.hpp"
#include "tracker/frame/overlap_rect.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

class FrameSetConfig {
public:
    virtual ~FrameSetConfig();

    virtual void setUnalignedDepthPair(int colorIndex, int depthIndex) = 0;
    virtual void setAlignedDepthPair(int colorIndex, int depthIndex) = 0;
    virtual void setPreTrackedDepthFrame(int index) = 0;

    // Adds records for the frame positions not yet known, refreshes every
    // record's size, links every frame to its record and updates the roles.
    // frameToCamera maps a frame position (or the source position of an
    // undistorted frame) to a calibration camera; imuToCameras and
    // rollingShutters are per calibration camera (the latter may be shorter).
    // Throws std::runtime_error when a frame has no camera or no size, and
    // std::out_of_range for indices beyond the given lists.
    virtual void configure(FrameSet &frameSet, const std::vector<std::size_t> &frameToCamera,
                           const std::vector<Eigen::Matrix4d> &imuToCameras,
                           const std::vector<Frame::RollingShutter> &rollingShutters,
                           const odometry::Parameters &parameters) = 0;
    // Same records (with their overlaps) and roles; floats compare with ==.
    virtual bool equals(const FrameSetConfig &other) const = 0;
    // Called with the previous configuration of the layout; nothing to take over.
    virtual void linkPrevious(const FrameSetConfig &previous) = 0;

    static std::unique_ptr<FrameSetConfig> create();
    static std::unique_ptr<FrameSetConfig> copy(const FrameSetConfig &other);

protected:
    FrameSetConfig() = default;
    FrameSetConfig(const FrameSetConfig &) = default;
    FrameSetConfig &operator=(const FrameSetConfig &) = default;
};

// Two frames of a frame list that overlap, with the rectangle of `otherFrame`'s
// image that `frame` also sees; i and j are the positions in the list.
struct FrameOverlap {
    const Frame *frame = nullptr;
    const Frame *otherFrame = nullptr;
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    std::size_t i = 0;
    std::size_t j = 0;
};

// The configured overlaps between the configured frames of `frames` (null
// entries allowed), as produced by getVioFrames. Returns frames.size().
std::size_t findFrameOverlaps(const FrameSet &frameSet, const std::vector<const Frame *> &frames,
                              std::vector<FrameOverlap> &out);

// The same overlaps as the rectangles the trackers take.
std::vector<OverlapRect> findOverlapRects(const FrameSet &frameSet, const std::vector<const Frame *> &frames);

// Fills `overlap` with (i, j) and the part of b's image that shows a's view,
// the view's edge midpoints placed at `distance` along their rays (negative:
// at infinity). Edges that do not land inside b's image keep b's full-image
// bound. Returns whether any edge landed inside. Both frames must be
// configured; a frame without a camera gives the full image and false.
bool computeCameraOverlap(std::size_t i, std::size_t j, const Frame &a, const Frame &b,
                          OverlapRect &overlap, float distance);

} // namespace tracker

#endif
