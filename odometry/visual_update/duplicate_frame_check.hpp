#ifndef TERVALO_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP
#define TERVALO_ODOMETRY_DUPLICATE_FRAME_CHECK_HPP

// odometry::DuplicateFrameCheck finds repeated camera images: every camera
// image of a new frame set is compared with the last image of that camera
// that counted as changed. A frame set without a changed image is skipped
// (at least one is let through every duplicateFrameMaxGapSeconds); a camera
// that repeats its image for too long while others change loses its track
// observations, or with allowMissingCameraFrames its frame is cleared.
//
// The EKF session owns one check when duplicateFrameCheck is set and calls it
// on the odometry thread once per frame set, before tracking. The pyramids it
// builds stay in the frames for the tracker. The check keeps a pointer to the
// settings record, which must outlive it.

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

class EKFStateIndex;
class StationarityReference;
struct Parameters;

class DuplicateFrameCheck {
public:
    static std::unique_ptr<DuplicateFrameCheck> create(const Parameters &parameters);
    virtual ~DuplicateFrameCheck() = default;

    // True when the frame set is to be processed, false when it repeats the
    // previous one. Keeps a reference to the frame set until the next call.
    // The check expects one input style and a fixed set of cameras; a frame
    // set in camera-list mode or with pre-tracked features always passes, and
    // so do frame sets of the legacy image input (not compared).
    virtual bool check(std::shared_ptr<tracker::FrameSet> frameSet, EKFStateIndex &store,
                       StationarityReference &trackerControl) = 0;
};

} // namespace odometry

#endif
