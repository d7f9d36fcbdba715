#ifndef TERVALO_TRACKER_FRAME_SET_HPP
#define TERVALO_TRACKER_FRAME_SET_HPP

// tracker::FrameSet: all camera input of one instant. Frame sets come from
// the public interface's pool and are recycled: reset, setFromInput and
// copyFrom reuse the existing frames. The set owns its frames and its
// visualisation record and shares a read-only configuration with the other
// frame sets of the same input layout.
//
// Not thread-safe: a frame set is filled and configured on the input thread,
// then handed over and only read (the odometry thread may still attach
// pyramids and depth frames to its frames).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frame/frame.hpp"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}

namespace tervalo {
struct InputFrameSet;
}

namespace tracker {

class FrameSetConfig;
class Image;

class FrameSet {
public:
    // Opaque per-frame-set data of other components; only cleared and copied here.
    struct SideRecord {
        std::array<std::uint64_t, 2> header{};
        std::vector<std::array<std::int32_t, 5>> entries;
    };

    using FramePair = std::pair<const Frame *, const Frame *>;

    std::shared_ptr<const FrameSetConfig> config;
    double time = 0.0;
    // Equal to time after every operation here; the input synchroniser checks its order.
    double inputTime = 0.0;
    std::int32_t frameNumber = -1;
    // Written by the input synchroniser only.
    std::int32_t sequenceNumber = 0;
    // Attached by the visualisation helper; held by this frame set alone.
    std::shared_ptr<odometry::FrameVisualization> visualization;
    // Never null.
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<SideRecord> sideRecords;
    // Tracker images of the legacy input path.
    std::array<std::shared_ptr<Image>, 2> legacyImages;

    FrameSet();
    ~FrameSet();
    FrameSet(const FrameSet &) = delete;
    FrameSet &operator=(const FrameSet &) = delete;

    // Clears every frame (their number is kept), the side records and the legacy slots.
    void reset(double time, int frameNumber, std::shared_ptr<const FrameSetConfig> config);
    // Frames referring to the input's pixels. A negative count takes all input
    // frames; a count above the input's frames throws std::out_of_range.
    void setFromInput(const tervalo::InputFrameSet &input,
                      std::shared_ptr<const FrameSetConfig> config, int count);
    // Frame i copies other's frame i (sharing bitmaps). A negative count takes
    // all of other's frames; more throws std::out_of_range.
    void copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> config, int count);
    // Exactly n frames: surplus frames are deleted, new ones are empty.
    void resize(std::size_t n);

    // Configures the frame set against the calibration without modifying
    // `current`, which other frame sets may be reading on other threads: a
    // copy of `current` (a new configuration when null) is configured; when it
    // equals `current` the frame set keeps `current`, otherwise it takes the
    // copy. Returns the configuration the frame set now holds: a result
    // different from `current` is the newest configuration of the layout.
    // On failure the frames are left unlinked and `config` is unchanged.
    std::shared_ptr<const FrameSetConfig>
    configure(const std::shared_ptr<const FrameSetConfig> &current,
              const std::vector<std::size_t> &frameToCamera,
              const std::vector<Eigen::Matrix4d> &imuToCameras,
              const std::vector<Frame::RollingShutter> &rollingShutters,
              const odometry::Parameters &parameters);

    // Frame selection: each list operation clears `out` first; entries may be
    // null where the configuration names an unusable frame.
    void getVioFrames(std::vector<const Frame *> &out) const;
    void getListedCameraFrames(std::vector<const Frame *> &out) const;
    void getLegacyFrames(std::vector<const Frame *> &out) const;
    void getVioCameraFrames(std::vector<const Frame *> &out) const;
    void getOtherCameraFrames(std::vector<const Frame *> &out) const;
    void getPreferredCameraFrames(std::vector<const Frame *> &out) const;
    const Frame *getPreTrackedFrame() const;
    const Frame *getPreTrackedDepthFrame() const;
    // Colour frame first, then the depth frame.
    FramePair getAlignedDepthPair() const;
    FramePair getUnalignedDepthPair() const;

    bool hasVioCameraFrames() const;
    bool hasOtherCameraFrames() const;
    bool hasPreferredCameraFrames() const;
    bool hasAlignedDepthPair() const;
    bool hasUnalignedDepthPair() const;
    bool hasPreTrackedFrame() const;
    bool hasPreTrackedDepthFrame() const;
    bool hasLegacyImages() const;
    bool hasCameraListMode() const;
    // 0, or the descriptor kind of descriptor tracking: 1 ORB, 2 FREAK.
    int getCameraListMode() const;
    bool hasAnyTrackableFrames() const;
};

} // namespace tracker

#endif
