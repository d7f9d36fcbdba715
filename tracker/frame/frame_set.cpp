/*
 * Fills, configures and queries the camera input of one instant. reset, setFromInput or copyFrom
 * gives a set its content, configure then ties the frames to camera records and roles, and after
 * that the get and has methods pick frames through the index lists of the shared configuration.
 * The frames hold plain pointers into its records, so it must outlive their use. Without a
 * configuration rolesOf supplies empty roles. A configuration may name more frames than the set
 * holds; depending on the method, that gives null, false or an exception.
 */
#include "tracker/frame/frame_set.hpp"

#include <stdexcept>

#include "tervalo/input_frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/frame/frame_set_internal.hpp"
#include "util/error.hpp"

namespace tracker {

using internal::FrameImpl;
using internal::FrameSetConfigImpl;
using internal::IndexPair;
using internal::impl;
using internal::isPairSet;
using internal::isUsableImage;
using internal::rolesOf;

FrameSet::FrameSet() = default;

// The configuration is released last because the frames point into records it owns.
FrameSet::~FrameSet() {
    for (auto &slot : legacyImages) slot.reset();
    sideRecords.clear();
    frames.clear();
    visualization.reset();
    config.reset();
}

// Works only at the end of the vector, so frames that stay keep their index, address and content.
void FrameSet::resize(std::size_t n) {
    while (frames.size() > n) frames.pop_back();
    while (frames.size() < n) frames.push_back(std::make_unique<FrameImpl>());
}

// Keeps the frame objects for reuse. The visualisation record and sequenceNumber are left as they
// are.
void FrameSet::reset(double newTime, int newFrameNumber,
                     std::shared_ptr<const FrameSetConfig> newConfig) {
    config = std::move(newConfig);
    time = newTime;
    inputTime = newTime;
    frameNumber = newFrameNumber;
    for (auto &frame : frames) frame->clear();
    sideRecords.clear();
    for (auto &slot : legacyImages) slot.reset();
}

// With 3 input frames, a count of -1 takes 3, a count of 2 takes the first 2 and a count of 4
// throws. Both checks run before the first assignment, so a refused call leaves the set as it was.
void FrameSet::setFromInput(const tervalo::InputFrameSet &input,
                            std::shared_ptr<const FrameSetConfig> newConfig, int count) {
    if (input.frameCount > 0 && !input.frames) {
        util::throwError("Input frame set of %zu frames has no frames.", input.frameCount);
    }
    const std::size_t n = count < 0 ? input.frameCount : static_cast<std::size_t>(count);
    if (n > input.frameCount) {
        // Reading further would run past the caller's array.
        throw std::out_of_range(util::formatMessage(
            "Tervalo error: Asked for %zu frames of an input frame set of %zu.", n,
            input.frameCount));
    }
    config = std::move(newConfig);
    time = input.time;
    inputTime = input.time;
    frameNumber = input.frameNumber;
    resize(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->initFromInput(input.frames[i]);
    // Images left from the set's previous use would make a later configure take it for legacy
    // input.
    for (auto &slot : legacyImages) slot.reset();
}

// The configuration comes from the argument, not from other; sequenceNumber and the visualisation
// record are not copied.
void FrameSet::copyFrom(const FrameSet &other, std::shared_ptr<const FrameSetConfig> newConfig,
                        int count) {
    const std::size_t n = count < 0 ? other.frames.size() : static_cast<std::size_t>(count);
    if (n > other.frames.size()) {
        throw std::out_of_range(util::formatMessage(
            "Tervalo error: Asked for %zu frames of a frame set of %zu.", n, other.frames.size()));
    }
    config = std::move(newConfig);
    time = other.time;
    inputTime = other.time;
    frameNumber = other.frameNumber;
    resize(n);
    for (std::size_t i = 0; i < n; ++i) frames[i]->copyFrom(*other.frames[i]);
    // Copying a set onto itself, for instance to cut it to its first frames, leaves these two
    // members alone.
    if (&other != this) {
        sideRecords = other.sideRecords;
        legacyImages = other.legacyImages;
    }
}

// The candidate starts with the records of current and adds those of frames beyond them. For
// example, a first set of 2 frames with a null current gets a new configuration of 2 records; a
// second set of the same layout adds none, compares equal and keeps current.
std::shared_ptr<const FrameSetConfig>
FrameSet::configure(const std::shared_ptr<const FrameSetConfig> &current,
                    const std::vector<std::size_t> &frameToCamera,
                    const std::vector<Eigen::Matrix4d> &imuToCameras,
                    const std::vector<Frame::RollingShutter> &rollingShutters,
                    const odometry::Parameters &parameters) {
    std::shared_ptr<FrameSetConfig> candidate =
        current ? FrameSetConfig::copy(*current) : FrameSetConfig::create();
    try {
        candidate->configure(*this, frameToCamera, imuToCameras, rollingShutters, parameters);
    } catch (...) {
        // The frames may point into the candidate, which dies here.
        for (auto &frame : frames) impl(*frame).record = nullptr;
        throw;
    }
    // By now the frames point at the candidate's records. If current is kept, they must be linked
    // to its records before the candidate is destroyed on return.
    if (current && candidate->equals(*current)) {
        // Same records: keep sharing the published configuration.
        static_cast<const FrameSetConfigImpl &>(*current).link(*this);
        config = current;
    } else {
        // Only the pointer moves, not the object, so the links made while configuring stay valid.
        config = std::move(candidate);
    }
    return config;
}

// Gives one entry for each index in vioCameras, so positions still match the role list when a
// frame is unusable or lies beyond this set.
void FrameSet::getVioCameraFrames(std::vector<const Frame *> &out) const {
    out.clear();
    for (std::size_t index : rolesOf(config).vioCameras) {
        const Frame *frame = index < frames.size() ? frames[index].get() : nullptr;
        const bool usable = frame && impl(*frame).valid && isUsableImage(impl(*frame));
        out.push_back(usable ? frame : nullptr);
    }
}

// A frame marked undistorted gives null here even if its index is listed; getPreferredCameraFrames
// applies the opposite test.
void FrameSet::getOtherCameraFrames(std::vector<const Frame *> &out) const {
    out.clear();
    for (std::size_t index : rolesOf(config).otherCameras) {
        const Frame *frame = index < frames.size() ? frames[index].get() : nullptr;
        const bool usable = frame && impl(*frame).valid && isUsableImage(impl(*frame)) &&
                            !impl(*frame).undistorted;
        out.push_back(usable ? frame : nullptr);
    }
}

void FrameSet::getPreferredCameraFrames(std::vector<const Frame *> &out) const {
    out.clear();
    for (std::size_t index : rolesOf(config).preferredCameras) {
        const Frame *frame = index < frames.size() ? frames[index].get() : nullptr;
        const bool usable = frame && impl(*frame).valid && isUsableImage(impl(*frame)) &&
                            impl(*frame).undistorted;
        out.push_back(usable ? frame : nullptr);
    }
}

namespace {

// The frames of an index list, null where a frame is not valid; an index
// beyond the frames is an error.
void collectValid(const std::vector<std::unique_ptr<Frame>> &frames,
                  const std::vector<std::size_t> &indices, std::vector<const Frame *> &out) {
    out.clear();
    for (std::size_t index : indices) {
        const Frame *frame = frames.at(index).get();
        out.push_back(frame && impl(*frame).valid ? frame : nullptr);
    }
}

} // namespace

// listedCameras is fixed when descriptor tracking is first configured, so a later set with fewer
// frames makes this throw std::out_of_range.
void FrameSet::getListedCameraFrames(std::vector<const Frame *> &out) const {
    collectValid(frames, rolesOf(config).listedCameras, out);
}

void FrameSet::getLegacyFrames(std::vector<const Frame *> &out) const {
    collectValid(frames, rolesOf(config).legacyCameras, out);
}

// Uses one source and ignores the others, trying them from the most specific role down to the
// legacy frames.
void FrameSet::getVioFrames(std::vector<const Frame *> &out) const {
    const FrameSetConfigImpl &roles = rolesOf(config);
    if (roles.cameraListMode != 0) {
        getListedCameraFrames(out);
        return;
    }
    out.clear();
    // A pre-tracked depth frame has features, so firstPreTrackedFrame is set along with it. The
    // depth role must be tested first or it would never be reached.
    if (roles.preTrackedDepthFrame >= 0) {
        out.push_back(getPreTrackedDepthFrame());
        return;
    }
    if (roles.firstPreTrackedFrame >= 0) {
        out.push_back(getPreTrackedFrame());
        return;
    }
    if (hasAlignedDepthPair()) {
        const FramePair pair = getAlignedDepthPair();
        out = {pair.first, pair.second};
    } else if (hasUnalignedDepthPair()) {
        const FramePair pair = getUnalignedDepthPair();
        out = {pair.first, pair.second};
    } else if (hasVioCameraFrames()) {
        getVioCameraFrames(out);
    } else {
        getLegacyFrames(out);
    }
}

namespace {

std::size_t checkedIndex(int index) {
    // A negative index wraps to a huge one and fails the bounds check like any other.
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index));
}

// The roles may come from a larger, earlier set. With 2 frames the pair (0, 2) fails, as 2 is not
// below 2, and getVioFrames goes on to its next source instead of throwing.
bool isPairWithin(const IndexPair &pair, std::size_t frameCount) {
    return isPairSet(pair) && static_cast<std::size_t>(pair.first) < frameCount &&
           static_cast<std::size_t>(pair.second) < frameCount;
}

} // namespace

// Throws std::out_of_range when the role is negative or beyond the frames.
const Frame *FrameSet::getPreTrackedFrame() const {
    return frames.at(checkedIndex(rolesOf(config).firstPreTrackedFrame)).get();
}

const Frame *FrameSet::getPreTrackedDepthFrame() const {
    return frames.at(checkedIndex(rolesOf(config).preTrackedDepthFrame)).get();
}

// Throws if either index is out of range; hasAlignedDepthPair tells beforehand whether both
// lookups will succeed.
FrameSet::FramePair FrameSet::getAlignedDepthPair() const {
    const IndexPair &pair = rolesOf(config).alignedDepthPair;
    return {frames.at(checkedIndex(pair.first)).get(),
            frames.at(checkedIndex(pair.second)).get()};
}

FrameSet::FramePair FrameSet::getUnalignedDepthPair() const {
    const IndexPair &pair = rolesOf(config).unalignedDepthPair;
    return {frames.at(checkedIndex(pair.first)).get(),
            frames.at(checkedIndex(pair.second)).get()};
}

namespace {

template <typename Usable>
bool anyUsable(const std::vector<std::unique_ptr<Frame>> &frames,
               const std::vector<std::size_t> &indices, Usable usable) {
    for (std::size_t index : indices) {
        // The camera lists are kept in ascending order, so once one index is beyond the frames the
        // rest are too.
        if (index >= frames.size()) return false;
        const Frame *frame = frames[index].get();
        if (frame && impl(*frame).valid && isUsableImage(impl(*frame)) && usable(impl(*frame))) {
            return true;
        }
    }
    return false;
}

} // namespace

bool FrameSet::hasVioCameraFrames() const {
    return anyUsable(frames, rolesOf(config).vioCameras, [](const FrameImpl &) { return true; });
}

bool FrameSet::hasOtherCameraFrames() const {
    return anyUsable(frames, rolesOf(config).otherCameras,
                     [](const FrameImpl &frame) { return !frame.undistorted; });
}

bool FrameSet::hasPreferredCameraFrames() const {
    return anyUsable(frames, rolesOf(config).preferredCameras,
                     [](const FrameImpl &frame) { return frame.undistorted; });
}

bool FrameSet::hasAlignedDepthPair() const {
    return isPairWithin(rolesOf(config).alignedDepthPair, frames.size());
}

bool FrameSet::hasUnalignedDepthPair() const {
    return isPairWithin(rolesOf(config).unalignedDepthPair, frames.size());
}

// Tests the role alone, not whether its index lies within this set.
bool FrameSet::hasPreTrackedFrame() const { return rolesOf(config).firstPreTrackedFrame >= 0; }

bool FrameSet::hasPreTrackedDepthFrame() const {
    return rolesOf(config).preTrackedDepthFrame >= 0;
}

bool FrameSet::hasLegacyImages() const { return rolesOf(config).usesLegacyImages; }

bool FrameSet::hasCameraListMode() const { return rolesOf(config).cameraListMode != 0; }

int FrameSet::getCameraListMode() const { return rolesOf(config).cameraListMode; }

// Only the VIO cameras are checked for a usable image in this set; the other sources count as soon
// as the configuration names them.
bool FrameSet::hasAnyTrackableFrames() const {
    const FrameSetConfigImpl &roles = rolesOf(config);
    return roles.cameraListMode != 0 || hasVioCameraFrames() ||
           isPairSet(roles.alignedDepthPair) || isPairSet(roles.unalignedDepthPair) ||
           roles.preTrackedDepthFrame >= 0 || roles.firstPreTrackedFrame >= 0 ||
           roles.usesLegacyImages;
}

} // namespace tracker
