/*
 * Picks one key frame per call to leave the window once the linked chain outgrows the trail.
 * cull() counts the chain and lists the stored ids newest first in ids_; cullingStep() turns that
 * list into a position, 0 being the newest. Redundancy, decimation and sparse thinning are tried
 * in that order, and the first that applies ends the step in removeAt(), which looks up the ids
 * the remover needs. Positions hold only for the list of the current call.
 */
#include "aft/culling/vio_map_culling.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "aft/culling/key_frame_remover.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

class VioMapCullingImpl final : public VioMapCulling {
public:
    VioMapCullingImpl(const odometry::Parameters &parameters, const SharedVariables *sharedVariables)
        : parameters_(parameters), shared_(sharedVariables),
          remover_(mapCullingHelpers::KeyFrameRemover::create(
              !sharedVariables || parameters.slam.aftFullMarginalization, parameters)) {
        const long trail = parameters.odometry.cameraTrailLength;
        const long interval = long(parameters.slam.keyframeCandidateInterval);
        // Without a back end, removeAt() takes its bound from position interval - 1, so the window
        // must reach past it: an interval of 8 needs a trail of at least 10, and a cull then sees
        // at least 11 key frames.
        if (trail < 1 || trail < interval + 2) {
            throw std::invalid_argument(util::formatMessage(
                "cameraTrailLength %ld must be at least 1 and at least keyframeCandidateInterval + 2 (%ld)", trail,
                interval + 2));
        }
    }

    bool cull(slam::Map &map) override {
        long n = long(map.keyFrameCount());
        // The shared-map mode adds older key frames of the back end, off the
        // chain: those it no longer shares go, and none count as the window.
        if (parameters_.slam.aftFixSharedKeyFrames) n = linkedCount(map);
        const long trail = parameters_.odometry.cameraTrailLength;
        // The trail is at least 1, so beyond this test n is at least 2 and position 1 exists.
        if (n <= trail) return true;
        ids_.clear();
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) ids_.push_back(id);
        return cullingStep(map, n, trail);
    }

    void resetFromMap(slam::Map &map) override { remover_->resetFromMap(map); }

private:
    bool isShared(int id) const { return shared_ && shared_->contains({slam::VariableId::KEY_FRAME, id}); }
    int idAt(long position) const {
        return position >= 0 && position < long(ids_.size()) ? ids_[std::size_t(position)] : -1;
    }

    long linkedCount(slam::Map &map) {
        const long stored = long(map.keyFrameCount());
        if (!shared_) return stored;
        detached_.clear();
        long detachedCount = 0;
        const slam::KeyFrame *before = nullptr;
        for (const auto &[id, keyFrame] : map.keyFrames()) {
            // A key frame is off the chain when the one stored after it does not name it as
            // previous; the last one visited has no successor and counts as linked.
            if (before && keyFrame.previous != before) {
                ++detachedCount;
                if (!isShared(before->id)) detached_.push_back(before->id);
            }
            before = &keyFrame;
        }
        // Removal waits until the loop has ended, because it changes the container being walked.
        for (int id : detached_) map.removeKeyFrame(id, false);
        return stored - detachedCount;
    }

    bool cullingStep(slam::Map &map, long n, long trail) {
        const odometry::ParametersOdometry &o = parameters_.odometry;
        const odometry::ParametersSlam &s = parameters_.slam;
        // A camera standing still: the second-newest key frame repeats an older view.
        const slam::KeyFrame &second = map.keyFrame(idAt(1), false);
        if (!mapCullingHelpers::isKeyFrameDistinct(map, second, s.vioRedundancyDistance, s.redundancyAngleDegrees, 0) &&
            !isShared(second.id)) {
            return removeAt(map, 1);
        }
        const long levels = o.trailSparseSlots;
        if (o.trailDecimatedSlots > 0 && o.trailDecimationFactor > 1) {
            // With a trail of 20, 6 decimated slots and 3 levels the scan starts at position 10; a
            // factor of 2 then removes the first unshared odd id from there on.
            for (long i = std::max(0L, trail - o.trailDecimatedSlots - levels - 1); i < n; ++i) {
                const int id = idAt(i);
                if (id % o.trailDecimationFactor == 0 || isShared(id)) continue;
                return removeAt(map, i);
            }
        }
        ++cullCount_;
        long position = n - 1;
        // The lowest set bit of the counter picks the slot. With 3 levels and n = 21, odd counts
        // take position 17, counts 2 and 6 take 18, count 4 takes 19 and count 8 the oldest, 20,
        // so older slots lose key frames half as often. The limit of 63 keeps the shift defined.
        for (long j = 0; j < levels && j < 63; ++j) {
            if (cullCount_ & (1ULL << j)) {
                position = n - 1 - levels + j;
                break;
            }
        }
        // Short windows with many levels: never the newest key frame.
        position = std::max(position, 1L);
        if (isShared(idAt(position))) {
            position = n - 1;
            // Searches from the old end towards the new and stops before position 0, the newest
            // key frame.
            for (long m = trail; m >= 1; --m) {
                if (!isShared(idAt(m))) {
                    position = m;
                    break;
                }
            }
        }
        return removeAt(map, position);
    }

    bool removeAt(slam::Map &map, long position) {
        const int id = idAt(position);
        if (id < 0 && position >= long(ids_.size())) return true;
        const slam::KeyFrame &keyFrame = map.keyFrame(id, false);
        const int nextId = position > 0 ? idAt(position - 1) : -1;
        int boundId = -1;
        if (shared_) {
            // ids_ runs newest first, so the first hit is the newest shared key frame; -1 remains
            // if there is none.
            for (int candidate : ids_) {
                if (isShared(candidate)) {
                    boundId = candidate;
                    break;
                }
            }
        } else {
            boundId = idAt(long(parameters_.slam.keyframeCandidateInterval) - 1);
        }
        return remover_->remove(map, keyFrame, nextId, boundId);
    }

    const odometry::Parameters &parameters_;
    const SharedVariables *shared_;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover_;
    // Advances only when a step reaches the sparse thinning, and resetFromMap() leaves it running.
    unsigned long long cullCount_ = 0;
    std::vector<int> detached_;
    // Stored key-frame ids, newest first, of the current step.
    std::vector<int> ids_;
};

} // namespace

std::unique_ptr<VioMapCulling> createVioMapCulling(const odometry::Parameters &parameters,
                                                   const SharedVariables *sharedVariables) {
    return std::make_unique<VioMapCullingImpl>(parameters, sharedVariables);
}

} // namespace aft
