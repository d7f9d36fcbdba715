/*
 * A frame keeps the values given to it in its own fields, while the configuration keeps one record
 * per frame position, and a frame reaches its record through a bare pointer. Setters write only
 * the frame's fields, but the getters for index, size, transform, rolling shutter, undistortion
 * and source index read the record, so a value just set does not show there. Frames therefore have
 * to be linked to a configuration before those getters are called. Depth, exposure, gain, validity
 * and the given size come from the frame itself and need no link.
 */
#ifndef TERVALO_TRACKER_FRAME_SET_INTERNAL_HPP
#define TERVALO_TRACKER_FRAME_SET_INTERNAL_HPP

// The implementations behind tracker::Frame and tracker::FrameSetConfig,
// shared only by frame.cpp, frame_set.cpp and frame_set_config.cpp (the frame
// set reads the frames' private state and the configuration's roles directly).
// Same threading rules as the public classes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/frame/overlap_rect.hpp"
#include "util/error.hpp"

namespace tracker::internal {

// What the configuration knows about one frame position.
struct CameraRecord {
    std::size_t frameIndex = 0;
    // Width and height stay -1 until a size is stored, and getWidth and getHeight pass that -1 on
    // unchecked.
    int width = -1;
    int height = -1;
    // All zeros rather than identity, so an unset transform cannot pass for a camera placed at the
    // IMU.
    Eigen::Matrix4d extrinsics = Eigen::Matrix4d::Zero();
    Frame::RollingShutter rollingShutter{0.0, false};
    std::vector<std::uint64_t> tags;
    bool undistorted = false;
    int sourceIndex = -1;
    std::vector<OverlapRect> overlaps;
};

// (colour index, depth index); -1 when unset.
using IndexPair = std::pair<int, int>;

// Both halves have to be set: {2, -1} counts as unset, while {0, 1} is a pair because positions
// start at 0.
inline bool isPairSet(const IndexPair &pair) { return pair.first >= 0 && pair.second >= 0; }

class FrameImpl final : public Frame {
public:
    // Not owned: it points into a configuration's cameraRecords and dangles once that
    // configuration is destroyed. Null until the frame is linked. Being a pointer to const, it can
    // also refer to a shared, read-only configuration.
    const CameraRecord *record = nullptr;
    bool valid = false;
    int givenWidth = -1;
    int givenHeight = -1;
    // The value given to this frame, which may differ from the record's. The same holds for the
    // rolling shutter, undistorted flag and source index below.
    Eigen::Matrix4d extrinsics = Eigen::Matrix4d::Zero();
    RollingShutter rollingShutter{0.0, false};
    bool undistorted = false;
    int sourceIndex = -1;
    bool depth = false;
    double depthScale = -1.0;
    // Empty means not given, which keeps a real 0 distinguishable.
    std::optional<float> exposureTime;
    std::optional<float> gain;
    std::vector<std::uint64_t> tags;

    void setGivenWidth(int width) override { givenWidth = width; }
    void setGivenHeight(int height) override { givenHeight = height; }
    void setExtrinsics(const Eigen::Matrix4d &imuToCamera) override { extrinsics = imuToCamera; }
    void setRollingShutter(const RollingShutter &value) override { rollingShutter = value; }
    void setUndistorted(bool value) override { undistorted = value; }
    void setSourceIndex(int value) override { sourceIndex = value; }
    void setDepth(bool value) override { depth = value; }
    void setDepthScale(double value) override { depthScale = value; }
    void setTags(const std::vector<std::uint64_t> &value) override { tags = value; }
    void setValid(bool value) override { valid = value; }
    void setExposureTime(float seconds) override { exposureTime = seconds; }
    void setGain(float value) override { gain = value; }

    void clear() override;
    void initFromInput(const tervalo::InputFrameSetEntry &entry) override;
    void copyFrom(const Frame &other) override;

    int getFrameIndex() const override { return static_cast<int>(linked().frameIndex); }
    int getWidth() const override { return linked().width; }
    int getHeight() const override { return linked().height; }
    int getGivenWidth() const override { return givenWidth; }
    int getGivenHeight() const override { return givenHeight; }
    Eigen::Matrix4d getExtrinsics() const override { return linked().extrinsics; }
    RollingShutter getRollingShutter() const override { return linked().rollingShutter; }
    bool isUndistorted() const override { return linked().undistorted; }
    int getSourceIndex() const override { return linked().sourceIndex; }
    bool isDepth() const override { return depth; }
    double getDepthScale() const override { return depthScale; }
    std::optional<float> getExposureTime() const override { return exposureTime; }
    std::optional<float> getGain() const override { return gain; }
    bool isValid() const override { return valid; }

    const CameraRecord &linked() const {
        // Only configured frames have a record.
        TERVALO_CHECK(record);
        return *record;
    }
};

// The downcast is unchecked: it holds only for frames that really are FrameImpl, and any other
// class derived from Frame would give undefined behaviour here.
inline FrameImpl &impl(Frame &frame) { return static_cast<FrameImpl &>(frame); }
inline const FrameImpl &impl(const Frame &frame) { return static_cast<const FrameImpl &>(frame); }

// Has an image that is not a depth map.
inline bool isUsableImage(const FrameImpl &frame) { return frame.bitmap && !frame.depth; }

// Holds the records by value, so copying a configuration duplicates them at new addresses. Frames
// linked to the original still point into the original until link is called on the copy. Inserting
// or erasing in the middle of the deque would break the pointers that appending leaves intact.
class FrameSetConfigImpl final : public FrameSetConfig {
public:
    // A deque: appending keeps the addresses that frames hold.
    std::deque<CameraRecord> cameraRecords;
    std::vector<std::size_t> preferredCameras;
    std::vector<std::size_t> otherCameras;
    std::vector<std::size_t> vioCameras;
    IndexPair unalignedDepthPair{-1, -1};
    IndexPair alignedDepthPair{-1, -1};
    int preTrackedDepthFrame = -1;
    int firstPreTrackedFrame = -1;
    bool usesLegacyImages = false;
    std::vector<std::size_t> legacyCameras;
    int cameraListMode = 0;
    std::vector<std::size_t> listedCameras;

    FrameSetConfigImpl() = default;
    FrameSetConfigImpl(const FrameSetConfigImpl &) = default;

    // Stores the indices unchecked. A negative value in either place makes isPairSet false, so
    // passing -1 clears the pair.
    void setUnalignedDepthPair(int color, int depth) override {
        unalignedDepthPair = {color, depth};
    }
    void setAlignedDepthPair(int color, int depth) override { alignedDepthPair = {color, depth}; }
    void setPreTrackedDepthFrame(int index) override { preTrackedDepthFrame = index; }

    void configure(FrameSet &frameSet, const std::vector<std::size_t> &frameToCamera,
                   const std::vector<Eigen::Matrix4d> &imuToCameras,
                   const std::vector<Frame::RollingShutter> &rollingShutters,
                   const odometry::Parameters &parameters) override;
    bool equals(const FrameSetConfig &other) const override;
    void linkPrevious(const FrameSetConfig &) override {}

    // Points the frames at this configuration's records.
    void link(FrameSet &frameSet) const;

private:
    void addRecords(const FrameSet &frameSet, std::size_t start,
                    const std::vector<std::size_t> &frameToCamera,
                    const std::vector<Eigen::Matrix4d> &imuToCameras,
                    const std::vector<Frame::RollingShutter> &rollingShutters);
    void updateSizes(FrameSet &frameSet);
    void computeOverlaps(const FrameSet &frameSet, std::size_t start,
                         const odometry::Parameters &parameters);
    void updateCameraLists(const FrameSet &frameSet);
    void updateDepthPair(const FrameSet &frameSet);
};

// The roles of a frame set's configuration; a frame set without one has no roles.
const FrameSetConfigImpl &rolesOf(const std::shared_ptr<const FrameSetConfig> &config);

} // namespace tracker::internal

#endif
