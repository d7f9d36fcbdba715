/*
 * Works out the part each frame of a set plays and stores it as camera records, matched to frames
 * by position, plus index lists for tracking. configure works on a private copy: it appends
 * records for new frames, refreshes sizes, links the frames, then derives overlaps, camera lists,
 * pre-tracked frames, the depth pair and the descriptor mode. What an earlier run settled is
 * largely kept, so an unchanged layout normally gives an equal object, which equals detects.
 * Published configurations are only read, through rolesOf, link and the overlap search at the end.
 */
#include "tracker/frame/frame_set_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/parameters.hpp"
#include "tracker/frame/frame_set_internal.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {
namespace internal {
namespace {

// Roles of a frame set without configuration: none.
const FrameSetConfigImpl &emptyConfig() {
    static const FrameSetConfigImpl empty;
    return empty;
}

// Tells a given transform from an unset one: a rigid transform has a 1 in its last corner, so it
// is never all zero. A not-a-number entry counts as non-zero.
bool hasNonZero(const Eigen::Matrix4d &matrix) { return (matrix.array() != 0.0).any(); }

// Inserting 2 into {0, 3} gives {0, 2, 3}. A value already present would be stored twice, so
// callers test contains first.
void insertSorted(std::vector<std::size_t> &list, std::size_t value) {
    list.insert(std::lower_bound(list.begin(), list.end(), value), value);
}

bool contains(const std::vector<std::size_t> &list, std::size_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool equalOverlaps(const std::vector<OverlapRect> &a, const std::vector<OverlapRect> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].i != b[k].i || a[k].j != b[k].j || a[k].x0 != b[k].x0 || a[k].y0 != b[k].y0 ||
            a[k].x1 != b[k].x1 || a[k].y1 != b[k].y1) {
            return false;
        }
    }
    return true;
}

bool equalRecords(const CameraRecord &a, const CameraRecord &b) {
    // Element-wise ==, so a not-a-number value makes the records differ.
    return a.frameIndex == b.frameIndex && a.tags == b.tags && a.undistorted == b.undistorted &&
           a.sourceIndex == b.sourceIndex && a.width == b.width && a.height == b.height &&
           (a.extrinsics.array() == b.extrinsics.array()).all() &&
           a.rollingShutter.first == b.rollingShutter.first &&
           a.rollingShutter.second == b.rollingShutter.second &&
           equalOverlaps(a.overlaps, b.overlaps);
}

} // namespace

// The cast relies on create and copy building FrameSetConfigImpl objects. The reference is valid
// only while a shared pointer keeps the configuration alive.
const FrameSetConfigImpl &rolesOf(const std::shared_ptr<const FrameSetConfig> &config) {
    if (!config) return emptyConfig();
    return static_cast<const FrameSetConfigImpl &>(*config);
}

// Throws std::out_of_range if the set has more frames than there are records.
void FrameSetConfigImpl::link(FrameSet &frameSet) const {
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        impl(*frameSet.frames[i]).record = &cameraRecords.at(i);
    }
}



// Appends one record per frame from start on, so that record k describes frame k; link and
// updateSizes depend on this match.
void FrameSetConfigImpl::addRecords(const FrameSet &frameSet, std::size_t start,
                                    const std::vector<std::size_t> &frameToCamera,
                                    const std::vector<Eigen::Matrix4d> &imuToCameras,
                                    const std::vector<Frame::RollingShutter> &rollingShutters) {
    for (std::size_t k = start; k < frameSet.frames.size(); ++k) {
        const FrameImpl &frame = impl(*frameSet.frames[k]);
        std::size_t camera;
        // An added frame uses the camera of its source, as its own position need not be in the
        // map. With frameToCamera {1, 0}, a frame at index 2 with source 0 gets camera 1.
        if (frame.sourceIndex < 0) {
            if (k >= frameToCamera.size()) {
                util::throwError("Could not determine camera for frame at index %zu.", k);
            }
            camera = frameToCamera[k];
        } else {
            camera = frameToCamera.at(static_cast<std::size_t>(frame.sourceIndex));
        }
        CameraRecord record;
        record.frameIndex = k;
        record.undistorted = frame.undistorted;
        record.sourceIndex = frame.sourceIndex;
        record.tags = frame.tags;
        // Extrinsics given with the frame win. The calibration is looked up only without them, and
        // then a camera beyond imuToCameras throws.
        record.extrinsics = hasNonZero(frame.extrinsics) ? frame.extrinsics
                                                         : imuToCameras.at(camera);
        // A camera beyond the list keeps the record's default rolling shutter.
        if (camera < rollingShutters.size()) record.rollingShutter = rollingShutters[camera];
        cameraRecords.push_back(std::move(record));
    }
}

// Covers frames with inherited records too, so a changed image size makes the candidate differ
// from the published configuration.
void FrameSetConfigImpl::updateSizes(FrameSet &frameSet) {
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
        CameraRecord &record = cameraRecords.at(i);
        FrameImpl &frame = impl(*frameSet.frames[i]);
        if (frame.bitmap) {
            record.width = frame.bitmap->getWidth();
            record.height = frame.bitmap->getHeight();
        }
        // Given dimensions override the bitmap's, but only as a pair: a 640x480 bitmap with
        // 320x240 given is recorded as 320x240, while a given width alone is ignored.
        if (frame.givenWidth > 0 && frame.givenHeight > 0) {
            record.width = frame.givenWidth;
            record.height = frame.givenHeight;
        }
        // A negative size means none is known yet. A frame without a bitmap passes if an earlier
        // set of the layout supplied its size.
        if (record.width < 0 || record.height < 0) {
            util::throwError("Missing bitmaps and frame dimensions in Frame.");
        }
        // Taken only after addRecords has finished, since growing cameraRecords can move the
        // records and leave such pointers dangling.
        frame.record = &record;
    }
}

// Stores in record i the rectangle of frame i that overlaps frame j. Records below start brought
// their rectangles along from the copied configuration, so the loops begin at start or skip pairs
// of old frames to avoid duplicates.
void FrameSetConfigImpl::computeOverlaps(const FrameSet &frameSet, std::size_t start,
                                         const odometry::Parameters &parameters) {
    using Mode = odometry::ParametersTracker::CameraOverlapMode;
    const int mode = parameters.tracker.cameraOverlapMode;
    float fraction = parameters.tracker.cameraOverlapFraction;
    const float distance = parameters.tracker.cameraOverlapDepth;
    const std::size_t n = frameSet.frames.size();
    const auto width = [&](std::size_t i) { return static_cast<float>(cameraRecords[i].width); };
    const auto height = [&](std::size_t i) { return static_cast<float>(cameraRecords[i].height); };
    // For a 640x480 frame and c = 0.25, frame i gets x from 0 to 160 and frame i + 1 gets x from
    // 480 to 640, both at full height. The size of frame i serves for both.
    const auto addSplitPair = [&](std::size_t i, float c) {
        const float w = width(i);
        const float h = height(i);
        cameraRecords[i].overlaps.push_back({i, i + 1, 0.0f, 0.0f, c * w, h});
        cameraRecords[i + 1].overlaps.push_back({i + 1, i, (1.0f - c) * w, 0.0f, w, h});
    };

    if (mode == int(Mode::OVERLAP_NONE) || fraction == 0.0f) return;
    // A fraction of exactly 1 means full overlap in any mode except OVERLAP_NONE.
    if (mode == int(Mode::OVERLAP_FULL) || fraction == 1.0f) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                if (i == j || (i < start && j < start)) continue;
                cameraRecords[i].overlaps.push_back({i, j, 0.0f, 0.0f, width(i), height(i)});
            }
        }
        return;
    }
    const bool isFraction = fraction > 0.0f && fraction < 1.0f;
    if (mode == int(Mode::OVERLAP_PAIRS)) {
        if (!isFraction) fraction = 1.0f;
        // Five frames with start 0 give the pairs (0, 1) and (2, 3); frame 4 has no partner.
        for (std::size_t i = start; i + 1 < n; i += 2) addSplitPair(i, fraction);
        return;
    }
    if (mode == int(Mode::OVERLAP_HALVES)) {
        if (!isFraction) fraction = 1.0f;
        // Pairs frame i with frame i + p: 4 frames give (0, 2) and (1, 3). The strips span the
        // full width here; with fraction 0.25 and height 480 they cover y from 0 to 120 and from
        // 360 to 480.
        const std::size_t p = n / 2;
        for (std::size_t i = start; i < p && i + p < n; ++i) {
            const float w = width(i);
            const float h = height(i);
            cameraRecords[i].overlaps.push_back({i, i + p, 0.0f, 0.0f, w, fraction * h});
            cameraRecords[i + p].overlaps.push_back(
                {i + p, i, 0.0f, (1.0f - fraction) * h, w, h});
        }
        return;
    }
    if (fraction > 0.0f) {
        // Each camera (or an undistorted copy of camera 0) with the next one.
        for (std::size_t i = start; i + 1 < n; ++i) {
            // Only frame 0 and frames made from it start a pair. Inputs 0 and 1 followed by copies
            // 2 and 3, with sources 0 and 1, give (0, 1) and (2, 3) but not (1, 2).
            if (cameraRecords[i].frameIndex == 0 || cameraRecords[i].sourceIndex == 0) {
                addSplitPair(i, fraction);
            }
        }
        return;
    }
    // Negative or not a number: from the calibration geometry.
    for (std::size_t i = start; i < n; ++i) {
        // With j below i, a pair comes up once. Each direction is computed separately, and its
        // rectangle is stored only if that computation succeeds.
        for (std::size_t j = 0; j < i; ++j) {
            OverlapRect overlap;
            if (computeCameraOverlap(i, j, *frameSet.frames[i], *frameSet.frames[j], overlap,
                                     distance)) {
                cameraRecords[i].overlaps.push_back(overlap);
            }
            if (computeCameraOverlap(j, i, *frameSet.frames[j], *frameSet.frames[i], overlap,
                                     distance)) {
                cameraRecords[j].overlaps.push_back(overlap);
            }
        }
    }
}



// The lists only grow. Frames with old records are examined again because one without a usable
// image so far may have one now.
void FrameSetConfigImpl::updateCameraLists(const FrameSet &frameSet) {
    bool added = false;
    for (std::size_t j = 0; j < frameSet.frames.size(); ++j) {
        const FrameImpl &frame = impl(*frameSet.frames[j]);
        if (isUsableImage(frame) && frame.undistorted && !contains(preferredCameras, j)) {
            insertSorted(preferredCameras, j);
            added = true;
        }
    }
    for (std::size_t j = 0; j < frameSet.frames.size(); ++j) {
        const FrameImpl &frame = impl(*frameSet.frames[j]);
        if (isUsableImage(frame) && !frame.undistorted && !contains(otherCameras, j)) {
            insertSorted(otherCameras, j);
            added = true;
        }
    }
    if (!added) return;
    // One preferred camera is enough to displace the others: with inputs 0 and 1 and undistorted
    // copies 2 and 3, vioCameras becomes {2, 3}.
    if (!preferredCameras.empty()) {
        vioCameras = preferredCameras;
    } else if (!otherCameras.empty()) {
        vioCameras = otherCameras;
    }
}

void FrameSetConfigImpl::updateDepthPair(const FrameSet &frameSet) {
    const std::size_t n = frameSet.frames.size();
    bool anyDepth = false;
    bool anyOther = false;
    for (const auto &frame : frameSet.frames) {
        const bool depthImage = impl(*frame).depth && frame->bitmap;
        anyDepth = anyDepth || depthImage;
        anyOther = anyOther || !depthImage;
    }
    // A pair once chosen is kept, and a layout with pre-tracked features gets none.
    if (n < 2 || !anyDepth || !anyOther || isPairSet(alignedDepthPair) ||
        isPairSet(unalignedDepthPair) || firstPreTrackedFrame >= 0) {
        return;
    }
    int color = -1;
    int depth = -1;
    for (std::size_t k = 0; k < n; ++k) {
        const FrameImpl &frame = impl(*frameSet.frames[k]);
        if (color < 0 && !frame.depth && frame.bitmap) {
            // An undistorted frame takes the place of the colour frame found: with colour 0, depth
            // 1 and undistorted copy 2, the pair is (2, 1).
            if (preferredCameras.empty()) {
                color = static_cast<int>(k);
            } else {
                // A depth pair has one colour camera.
                TERVALO_CHECK(preferredCameras.size() == 1);
                color = static_cast<int>(preferredCameras[0]);
            }
        }
        if (depth < 0 && frame.depth && frame.bitmap) depth = static_cast<int>(k);
        if (color >= 0 && depth >= 0) {
            const CameraRecord &colorRecord = cameraRecords.at(color);
            const CameraRecord &depthRecord = cameraRecords.at(depth);
            // Equal recorded sizes count as aligned; colour at 640x480 with depth at 320x240
            // becomes an unaligned pair.
            if (colorRecord.width == depthRecord.width &&
                colorRecord.height == depthRecord.height) {
                setAlignedDepthPair(color, depth);
            } else {
                setUnalignedDepthPair(color, depth);
            }
            return;
        }
    }
}

// The order matters. Overlaps and the depth pair read the recorded sizes, and the depth pair also
// needs the preferred cameras and the pre-tracked role. Frames are linked from updateSizes on, so
// after a later throw the caller must undo the links.
void FrameSetConfigImpl::configure(FrameSet &frameSet,
                                   const std::vector<std::size_t> &frameToCamera,
                                   const std::vector<Eigen::Matrix4d> &imuToCameras,
                                   const std::vector<Frame::RollingShutter> &rollingShutters,
                                   const odometry::Parameters &parameters) {
    // Records below this index came with the copied configuration. For a known layout start equals
    // n, and addRecords does nothing.
    const std::size_t start = cameraRecords.size();
    const std::size_t n = frameSet.frames.size();

    addRecords(frameSet, start, frameToCamera, imuToCameras, rollingShutters);
    updateSizes(frameSet);
    computeOverlaps(frameSet, start, parameters);
    updateCameraLists(frameSet);

    std::vector<std::size_t> legacy;
    for (std::size_t j = start; j < n && j < 2; ++j) {
        if (frameSet.legacyImages[j]) legacy.push_back(j);
    }
    if (!legacy.empty()) {
        usesLegacyImages = true;
        legacyCameras = legacy;
    }

    for (std::size_t k = 0; k < n; ++k) {
        const FrameImpl &frame = impl(*frameSet.frames[k]);
        if (preTrackedDepthFrame < 0 && frame.depth && frame.bitmap &&
            !frame.monoFeatures.empty()) {
            setPreTrackedDepthFrame(static_cast<int>(k));
        }
        if (firstPreTrackedFrame < 0 && !frame.monoFeatures.empty()) {
            firstPreTrackedFrame = static_cast<int>(k);
        }
    }

    updateDepthPair(frameSet);

    // Chosen once and then kept; ORB wins if both kinds are enabled. The list names the frames of
    // the current set, {0, 1, 2} for three.
    if (cameraListMode == 0) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        if (tracker.orbFrameDescriptors) {
            cameraListMode = 1;
        } else if (tracker.freakFrameDescriptors || tracker.recordedFreakDescriptors) {
            cameraListMode = 2;
        }
        if (cameraListMode != 0) {
            listedCameras.resize(n);
            for (std::size_t k = 0; k < n; ++k) listedCameras[k] = k;
        }
    }

    // Legacy roles may be inherited from an earlier set, so this set must supply those images as
    // well.
    for (std::size_t slot : legacyCameras) {
        if (slot >= frameSet.legacyImages.size()) {
            throw std::out_of_range("invalid array<T, N> subscript");
        }
        TERVALO_CHECK(frameSet.legacyImages[slot]);
    }

    // Catches a set whose frames no longer match the records inherited for their positions, such
    // as an undistorted frame where an input frame used to be.
    for (std::size_t i = 0; i < n; ++i) {
        const FrameImpl &frame = impl(*frameSet.frames[i]);
        const CameraRecord &record = frame.linked();
        TERVALO_CHECK(frame.undistorted == record.undistorted &&
                      frame.sourceIndex == record.sourceIndex && frame.tags == record.tags);
    }
}



bool FrameSetConfigImpl::equals(const FrameSetConfig &otherConfig) const {
    const auto *other = dynamic_cast<const FrameSetConfigImpl *>(&otherConfig);
    if (!other) return false;
    if (cameraRecords.size() != other->cameraRecords.size()) return false;
    for (std::size_t k = 0; k < cameraRecords.size(); ++k) {
        if (!equalRecords(cameraRecords[k], other->cameraRecords[k])) return false;
    }
    return vioCameras == other->vioCameras && preferredCameras == other->preferredCameras &&
           otherCameras == other->otherCameras &&
           unalignedDepthPair == other->unalignedDepthPair &&
           alignedDepthPair == other->alignedDepthPair &&
           preTrackedDepthFrame == other->preTrackedDepthFrame &&
           firstPreTrackedFrame == other->firstPreTrackedFrame &&
           usesLegacyImages == other->usesLegacyImages &&
           legacyCameras == other->legacyCameras && cameraListMode == other->cameraListMode &&
           listedCameras == other->listedCameras;
}

} // namespace internal

using internal::FrameSetConfigImpl;

FrameSetConfig::~FrameSetConfig() = default;

std::unique_ptr<FrameSetConfig> FrameSetConfig::create() {
    return std::make_unique<FrameSetConfigImpl>();
}

// The records are copied too, so changing the copy leaves other as it was. Frames linked to other
// still point into other.
std::unique_ptr<FrameSetConfig> FrameSetConfig::copy(const FrameSetConfig &other) {
    return std::make_unique<FrameSetConfigImpl>(static_cast<const FrameSetConfigImpl &>(other));
}

// Restates stored overlaps in terms of a chosen list. Records name partners by frame index, but i
// and j in the output are list positions: for a list of frames 2 and 3, the stored overlap of 2
// with 3 comes out as 0 with 1. The non-null frames must be linked. The return value is the list's
// length, nulls included, not the number of overlaps.
std::size_t findFrameOverlaps(const FrameSet &, const std::vector<const Frame *> &frames,
                              std::vector<FrameOverlap> &out) {
    out.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i]) continue;
        for (const OverlapRect &entry : internal::impl(*frames[i]).linked().overlaps) {
            // An overlap whose partner is not in the list is dropped.
            for (std::size_t j = 0; j < frames.size(); ++j) {
                if (j == i || !frames[j]) continue;
                if (static_cast<std::size_t>(frames[j]->getFrameIndex()) != entry.j) continue;
                out.push_back(
                    {frames[i], frames[j], entry.x0, entry.y0, entry.x1, entry.y1, i, j});
                break;
            }
        }
    }
    return frames.size();
}

// Here i and j are list positions, while in the camera records the same fields hold frame indices.
std::vector<OverlapRect> findOverlapRects(const FrameSet &frameSet, const std::vector<const Frame *> &frames) {
    std::vector<FrameOverlap> found;
    findFrameOverlaps(frameSet, frames, found);
    std::vector<OverlapRect> rects;
    rects.reserve(found.size());
    for (const FrameOverlap &o : found) rects.push_back({o.i, o.j, o.x0, o.y0, o.x1, o.y1});
    return rects;
}

} // namespace tracker
