/*
 * Shrinks the back end's map in a fixed order that stops at the first failure: older stretches of
 * the key-frame chain are compressed, descriptors released, near-duplicate key frames optionally
 * thinned, and last the size bound is applied. Compression moves an anchor key frame forward; a
 * stretch with key frames inside is cut out of the map as a slice, from which the recoverer
 * computes the factor that replaces it. The later rules take key frames out through the remover or
 * drop the oldest outright. The anchor and the last checked id persist between calls, so one
 * instance has to stay with one map.
 */
#include "aft/culling/slam_map_culling.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "aft/culling/key_frame_remover.hpp"
#include "aft/culling/vio_factor_recoverer.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// The newest key frames that the size bound never picks as close neighbours.
constexpr long PROTECTED_NEWEST_KEY_FRAMES = 4;

class SlamMapCullingImpl final : public SlamMapCulling {
public:
    SlamMapCullingImpl(const odometry::Parameters &parameters, const SharedVariables *sharedVariables)
        : parameters_(parameters), s_(parameters.slam), shared_(sharedVariables),
          remover_(mapCullingHelpers::KeyFrameRemover::create(false, parameters)),
          recoverer_(mapCullingHelpers::VioFactorRecoverer::create(parameters)) {}

    bool cull(slam::Map &map) override {
        bool failed = false;
        while (stretchStep(map, failed)) {}
        if (failed) return false;
        releaseDescriptors(map);
        if (s_.slamCullingOldKeyFrames && !stillCameraRule(map)) return false;
        bool deletedOldest = false;
        bool result = true;
        // A maximum of 0 switches the bound off. Removing a close neighbour ends the loop, so the
        // map can stay over the bound until later calls, while dropping the oldest repeats until
        // the count fits. With a maximum of 20 and 23 key frames, the first way leaves 22 and the
        // second, if no candidate qualifies, 20.
        while (s_.slamMaxKeyFrames != 0 && map.keyFrameCount() > s_.slamMaxKeyFrames) {
            double distanceSum = 0.0;
            const slam::KeyFrame *candidate = chooseCandidate(map, distanceSum);
            if (candidate && distanceSum < s_.slamCullingMaxPathLength && candidate->id != anchorId_) {
                result = remover_->remove(map, *candidate, newerNeighbour_, -1);
                break;
            }
            auto keyFrames = map.keyFrames();
            // A shared oldest key frame ends the loop with the bound still exceeded; this does not
            // count as a failure.
            if (keyFrames.empty() || isShared(keyFrames.begin()->first)) break;
            map.removeKeyFrame(keyFrames.begin()->first, false);
            deletedOldest = true;
        }
        // Done once after the loop, because each deletion makes another key frame the oldest.
        if (deletedOldest) mapCullingHelpers::resetOldestReferencePose(map);
        return result;
    }

    void removeWeakMapPoints(slam::Map &map, bool loopClosure) override {
        if (loopClosure && map.keyFrameCount() > 0) {
            collectWeak(map, map.keyFramesNewestFirst().begin()->first, 2);
        }
        // Only one key frame is examined here, the one k places behind the newest. With delays of
        // 3 and 10, k is 13, so the 14th newest is checked; the count test above the walk
        // guarantees that it exists.
        const long k = long(s_.delayFrames) + long(s_.aftMapCullingDelay);
        if (long(map.keyFrameCount()) <= k) return;
        auto it = map.keyFramesNewestFirst().begin();
        for (long i = 0; i < k; ++i) ++it;
        collectWeak(map, it->first, s_.mapCullingMinObservations);
    }

    void publishDebug(slam::DebugPublisher &publisher) override { recoverer_->publishDebug(publisher); }

private:
    bool isShared(int id) const { return shared_ && shared_->contains({slam::VariableId::KEY_FRAME, id}); }
    static bool hasAbsolutePose(const slam::Map &map, int id) {
        return map.findVioConstraint(id, slam::VioConstraint::KIND_ABSOLUTE_POSE) != nullptr;
    }

    void collectWeak(slam::Map &map, int keyFrameId, int minObservations) {
        weakPoints_.clear();
        for (int id : map.keyFrameMapPointIds(keyFrameId)) {
            // Points without descriptors are kept however few observations they have.
            if (long(map.mapPointObservationCount(id)) < long(minObservations) && map.hasMapPointDescriptors(id)) {
                weakPoints_.insert(id);
            }
        }
        map.removeMapPoints(weakPoints_);
    }

    // The key frame that ends the next stretch to compress, or -1.
    int stretchEnd(const slam::Map &map) const {
        const int newestFrame = map.keyFramesNewestFirst().begin()->second.frameIndex;
        const slam::KeyFrame &anchor = map.keyFrame(anchorId_, true);
        // With the anchor at frame 100 and a culling delay of 10, the end must be at frame 110 or
        // later, or 109 for the first stretch.
        const long minFrame = long(anchor.frameIndex) + long(s_.aftMapCullingDelay) - (firstStretch_ ? 1 : 0);
        if (s_.useAbsolutePosePrior) {
            int found = -1;
            // The walk runs from new to old and overwrites its find, so the oldest absolute pose
            // at or after minFrame wins. This choice does not wait for delayFrames.
            for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
                if (keyFrame.frameIndex < minFrame) break;
                if (hasAbsolutePose(map, id)) found = id;
            }
            if (found != -1) return found;
        }
        // Takes the newest key frame at least delayFrames behind the newest frame. With minFrame
        // 110, newest frame 115 and delayFrames 3, that is the newest one in frames 110 to 112.
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            if (keyFrame.frameIndex < minFrame) break;
            if (long(keyFrame.frameIndex) <= long(newestFrame) - long(s_.delayFrames)) return id;
        }
        return -1;
    }

    // One stretch compressed into a VIO factor; false when there is nothing
    // (more) to do, with `failed` set when that is a failure.
    bool stretchStep(slam::Map &map, bool &failed) {
        if (!shared_ || map.keyFrameCount() == 0) return false;
        // The size bound may have dropped the anchor as the oldest key frame.
        if (anchorId_ == -1 || !map.findKeyFrame(anchorId_, true)) anchorId_ = map.keyFrames().begin()->first;
        const int end = stretchEnd(map);
        if (end == -1) return false;
        firstStretch_ = false;
        if (anchorId_ >= end) return false;
        const slam::KeyFrame &anchor = map.keyFrame(anchorId_, true);
        if (anchor.previous) {
            // An anchor that is not distinct is given up: the stretch starts one key frame
            // earlier, which makes the old anchor an interior key frame that is removed below.
            const int minId = s_.slamCullingOldKeyFrames ? anchor.previous->id : -1;
            if (!mapCullingHelpers::isKeyFrameDistinct(map, anchor, s_.slamRedundancyDistance, s_.redundancyAngleDegrees,
                                                       minId)) {
                anchorId_ = anchor.previous->id;
            }
        }
        slam::KeyFrame &last = map.keyFrame(end, true);
        if (!last.previous) return brokenChain(failed);
        // Nothing lies between the two, so their existing link stays and only the anchor advances.
        // Returning true lets cull try the next stretch.
        if (last.previous->id == anchorId_) {
            anchorId_ = end;
            return true;
        }
        builder_.reset(map).addFixedCameras().addKeyFrame(anchorId_).addKeyFrame(end);
        builder_.addMapPointsOfKeyFrame(end).addMapPointsOfKeyFrame(anchorId_);
        const slam::KeyFrame *walk = last.previous;
        // Stops at the first id not above the anchor's. Any other id than the anchor's there means
        // the chain bypasses it, and the stretch cannot be replaced by one factor.
        for (; walk && walk->id > anchorId_; walk = walk->previous) builder_.addKeyFrame(walk->id).addMapPointsOfKeyFrame(walk->id);
        if (!walk || walk->id != anchorId_) {
            builder_.build(slice_);
            return brokenChain(failed);
        }
        builder_.removeWeaklyObservedMapPoints(2).build(slice_);

        const bool imuOff = s_.slamVisualOnly;
        // The recoverer can write its pose and still fail afterwards, so a local takes it and the
        // map is changed only after success.
        util::SE3 optimizedPose = last.vioPose;
        if (!imuOff &&
            !recoverer_->recover(map, slice_, anchorId_, end, factor_, &optimizedPose, s_.vioFactorRecoveryOptimize)) {
            failed = true;
            return false;
        }
        last.vioPose = optimizedPose;
        const int old = anchorId_;
        anchorId_ = end;
        slam::KeyFrame *h = &last;
        // For a chain 4-5-6-7 with anchor 4 and end 7, this removes links 6-7, 5-6 and 4-5 and key
        // frames 6 and 5; link 4-7 then takes their place. The previous pointer is read before its
        // owner is removed. In visual-only mode no link is touched and no factor added.
        while (h->id != old) {
            slam::KeyFrame *previous = h->previous;
            if (!imuOff) map.removeLink(previous->id, h->id);
            if (h->id != end) map.removeKeyFrame(h->id, false);
            h = previous;
        }
        if (!imuOff) map.addLink(old, end).setVioFactor(factor_);
        return true;
    }

    static bool brokenChain(bool &failed) {
        util::warn("broken key-frame chain in a stretch to compress");
        failed = true;
        return false;
    }

    void releaseDescriptors(slam::Map &map) {
        bool first = true;
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            if (first) {
                first = false;
                continue;
            }
            // Earlier calls released everything older, so the first key frame without descriptors
            // ends the walk.
            if (!map.hasKeyFrameDescriptors(id)) break;
            map.removeKeyFrameDescriptors(id);
        }
    }

    bool stillCameraRule(slam::Map &map) {
        for (bool again = true; again;) {
            again = false;
            long position = 0;
            for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
                // Starts at the fourth newest key frame and tests predecessors, so the four newest
                // are never removed here. The walk goes back to the oldest key frame not yet
                // checked: with ids 1 to 10 and lastCheckedId_ 5, it starts at 7 and tests 6.
                if (position++ < PROTECTED_NEWEST_KEY_FRAMES - 1) continue;
                const slam::KeyFrame *previous = keyFrame.previous;
                if (!previous || previous->id == lastCheckedId_) break;
                if (previous->previous && previous->previous->id > lastCheckedId_) continue;
                // Leaves lastCheckedId_ alone, so the key frame is considered again once it is no
                // longer shared.
                if (isShared(previous->id)) break;
                lastCheckedId_ = previous->id;
                if (!previous->previous) break;
                if (mapCullingHelpers::isKeyFrameDistinct(map, *previous, s_.slamRedundancyDistance,
                                                          s_.redundancyAngleDegrees, 0)) {
                    break;
                }
                // The removal changes the range being iterated, so the walk ends here and restarts
                // through `again`.
                if (!remover_->remove(map, *previous, id, -1)) return false;
                again = true;
                break;
            }
        }
        return true;
    }

    // The eligible key frame with the smallest distance sum per sqrt(position + 2).
    const slam::KeyFrame *chooseCandidate(const slam::Map &map, double &distanceSum) {
        const slam::KeyFrame *best = nullptr;
        const slam::KeyFrame *newer = nullptr;
        float bestScore = std::numeric_limits<float>::infinity();
        long position = 0;
        for (const auto &[id, keyFrame] : map.keyFramesNewestFirst()) {
            const long i = position++;
            const slam::KeyFrame *neighbour = newer;
            newer = &keyFrame;
            // Both neighbours are needed for the distance sum, which also rules out the oldest key
            // frame.
            if (i < PROTECTED_NEWEST_KEY_FRAMES || !neighbour || !keyFrame.previous || isShared(id)) continue;
            const float e = float((keyFrame.pose.translation() - keyFrame.previous->pose.translation()).norm() +
                                  (neighbour->pose.translation() - keyFrame.pose.translation()).norm());
            // The divisor grows with age, so older key frames are preferred. A sum of 0.6 at
            // position 7 scores 0.6 / 3 = 0.2 and loses to 0.72 at position 14, which scores 0.72
            // / 4 = 0.18.
            const float score = e / std::sqrt(float(i + 2));
            if (score < bestScore) {
                bestScore = score;
                best = &keyFrame;
                // The caller compares the plain sum, not the score, with its path-length limit.
                distanceSum = e;
                newerNeighbour_ = neighbour->id;
            }
        }
        return best;
    }

    const odometry::Parameters &parameters_;
    const odometry::ParametersSlam &s_;
    const SharedVariables *shared_;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover_;
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer_;
    // Start of the next stretch, or -1 before the first one.
    int anchorId_ = -1;
    int lastCheckedId_ = -1;
    bool firstStretch_ = true;
    // Set by chooseCandidate along with its result; valid only when that is not null.
    int newerNeighbour_ = -1;
    slam::MapSlice slice_;
    slam::MapSlice::Builder builder_;
    slam::Map::IdSet weakPoints_;
    VioFactorRecord factor_;
};

} // namespace

std::unique_ptr<SlamMapCulling> createSlamMapCulling(const odometry::Parameters &parameters,
                                                     const SharedVariables *sharedVariables) {
    return std::make_unique<SlamMapCullingImpl>(parameters, sharedVariables);
}

} // namespace aft
