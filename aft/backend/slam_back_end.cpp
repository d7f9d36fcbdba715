/*
 * Moves map data between the VIO map and a SLAM back end that sits behind a channel. sendUpdates
 * picks a slice of the VIO map, and the channel calls back into fill, which copies that slice into
 * a message. fetchResponses works the other way: consume and applyResponse write the answer into
 * the VIO map. Both callbacks read their arguments from members that are set just before the
 * channel call and cleared right after it. The set of shared key frames links the two directions,
 * since a response replaces it and later updates offer key frames from it. Nothing is received
 * until an update has been accepted.
 */
#include "aft/backend/slam_back_end.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <absl/container/btree_set.h>

#include "aft/backend/back_end_settings.hpp"
#include "aft/backend/channel.hpp"
#include "config/parameters.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/map/slice_transfer.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using slam::VariableId;

// Id of the newest committed key frame, -1 when there is none.
int newestKeyFrameId(const slam::Map &map) {
    const auto keyFrames = map.keyFramesNewestFirst();
    return keyFrames.empty() ? -1 : keyFrames.begin()->first;
}

// Keeps the state that has to survive between calls: lastSentKeyFrame marks where the next slice
// starts, and nothingSent stays true until the channel first accepts an update.
class BackEndImpl : public SlamBackEnd {
public:
    // The channel is built from the member copy of the parameters, not from the caller's object,
    // so the copy has to be initialised first; the member order takes care of that.
    BackEndImpl(const odometry::Parameters &parameters, std::unique_ptr<SyncSlam> backEnd, bool learntStart)
        : parameters(parameters), channel(createChannel(std::move(backEnd), this->parameters)),
          learntStart(learntStart) {}

    bool fetchResponses(slam::Map &vioMap, bool blocking, bool &reset) override {
        reset = false;
        // Before the first accepted update there is no answer to wait for, so a blocking call
        // returns here instead of asking the channel.
        if (nothingSent) return false;
        const bool polled = parameters.slam.asyncSlamResults;
        if (!polled && !blocking) return false;
        // A missing key frame is worth a warning only when responses are waited for. With polling,
        // the VIO map may well have moved on since the update was sent.
        fetching = {&vioMap, &reset, !polled, false};
        // Captures one pointer only, so the function object does not allocate.
        channel->receive([this](const SlamToVioResponse &response) { consume(response); }, !polled);
        // The result must be read before the next line clears the whole struct, which also drops
        // the pointers to the caller's objects.
        const bool applied = fetching.applied;
        fetching = {};
        return applied;
    }

    bool sendUpdates(slam::Map &vioMap, std::shared_ptr<tracker::FrameSet> &frameSet,
                     AbsolutePoseSamples &absolutePoseSamples) override {
        // Starts from the last sent id, so it stays -1 only when nothing has been recorded before
        // and the map has no key frame now.
        int newest = lastSentKeyFrame;
        updateSlice.clear();
        updateSlice.auxiliaryFlag = false;
        for (const auto &entry : vioMap.cameras()) {
            updateSlice.variables.push_back(VariableId{VariableId::CAMERA, entry.first});
        }
        updateMapPoints.clear();
        for (const auto &entry : vioMap.keyFramesNewestFirst()) {
            // Works because the walk runs from newest to oldest. With 5 sent last and key frames
            // 8, 7, 5 and 3 in the map, the slice gets 8 and 7 with their map points, then 5
            // without its points, and the loop stops at 3.
            const int id = entry.first;
            // The previous newest key frame is sent again; older ones are not.
            if (id < lastSentKeyFrame) break;
            updateSlice.variables.push_back(VariableId::keyFrame(id));
            if (id == lastSentKeyFrame) continue;
            newest = std::max(newest, id);
            for (const int mapPointId : vioMap.keyFrameMapPointIds(id)) {
                // Neighbouring key frames see many of the same map points; the set lets each point
                // into the slice once.
                if (updateMapPoints.insert(mapPointId).second) {
                    updateSlice.variables.push_back(VariableId{VariableId::MAP_POINT, mapPointId});
                }
            }
        }
        if (newest == -1) return !nothingSent;
        // Moves on before the outcome is known, so the key frames of a skipped or refused update
        // are not picked again, apart from the newest of them.
        lastSentKeyFrame = newest;
        // With slamStartKeyFrames at 2, the first two calls that get here are only counted and the
        // third one sends. The return leaves the pose samples in their table, so they wait for a
        // later update.
        if (skippedUpdates < parameters.slam.slamStartKeyFrames) {
            ++skippedUpdates;
            return !nothingSent;
        }
        pending = {&vioMap, &frameSet, &absolutePoseSamples};
        // Captures one pointer only, so the function object does not allocate.
        const bool accepted = channel->send([this](VioToSlamMessage &message) { fill(message); });
        pending = {};
        // Set after the send, because fill tests nothingSent during the call to recognise the
        // first update.
        if (accepted) nothingSent = false;
        // A dropped update loses its samples too; kept, they would pile up.
        absolutePoseSamples.clear();
        return !nothingSent;
    }

    absl::flat_hash_set<VariableId> &sharedVariables() override { return shared; }
    const std::vector<VariableId> &updatedKeyFrames() const override { return updated; }

private:
    // Runs inside the channel's receive, on the VIO thread.
    void consume(const SlamToVioResponse &response) {
        // A failed back end leaves the VIO map untouched: the caller's flag is raised and applied
        // stays false.
        if (response.reset) {
            *fetching.reset = true;
            return;
        }
        applyResponse(*fetching.vioMap, response, fetching.warnMissing);
        fetching.applied = true;
    }

    // Runs inside the channel's send, on the VIO thread.
    void fill(VioToSlamMessage &message) {
        const slam::Map &vioMap = *pending.vioMap;
        // A message that already carries a map keeps it, so the map is created once and refilled
        // afterwards.
        if (!message.map) message.map = slam::Map::create();
        slam::Map &map = *message.map;
        slam::copySliceToMap(updateSlice, vioMap, map);

        const auto keyFrames = map.keyFrames();
        if (nothingSent && !keyFrames.empty() && !learntStart) {
            // The back end's first key frame gets the velocity-and-biases
            // prior that anchors its inertial states; a key frame without
            // inertial state (visual-only) has nothing for it to hold. Its
            // mean is zero, the state the window starts from: states the
            // window has already learnt get none (it would pull a settled
            // accelerometer bias back to zero, where the back end's fixed
            // key frames then keep it).
            const int first = keyFrames.begin()->first;
            if (!map.findVioConstraint(first, slam::VioConstraint::KIND_VIO_PRIOR) &&
                map.hasKeyFrameImuState(first)) {
                map.addVioConstraint(first).setMark(slam::VioConstraint::KIND_VIO_PRIOR);
            }
        }

        const int newestInMessage = newestKeyFrameId(map);
        // The frame set belongs to the newest key frame of the VIO map, so it may travel only with
        // that key frame. The test against -1 keeps two empty maps from counting as a match.
        if (newestInMessage != -1 && newestInMessage == newestKeyFrameId(vioMap)) {
            message.frameSet = *pending.frameSet;
        } else {
            // Drops a frame set that the message may still hold from earlier use.
            message.frameSet.reset();
        }

        for (const auto &[keyFrameId, sample] : *pending.absolutePoseSamples) {
            // The lookup is in the message's map, not the VIO map: samples of key frames outside
            // this slice are discarded by the clear below.
            if (map.findKeyFrame(keyFrameId, false)) map.addVioConstraint(keyFrameId).setAbsolutePose(sample);
        }
        pending.absolutePoseSamples->clear();

        fillSharedVariables(vioMap, message);
    }

    void fillSharedVariables(const slam::Map &vioMap, VioToSlamMessage &message) {
        message.sharedVariables.clear();
        // The last sent key frame is offered in every mode and also enters the local set, so that
        // both sides start from the same one.
        message.sharedVariables.insert(VariableId::keyFrame(lastSentKeyFrame));
        shared.insert(VariableId::keyFrame(lastSentKeyFrame));
        // Only the prior mode offers older key frames.
        if (!parameters.slam.aftFullMarginalization) return;

        lastKeyFrameMapPoints.clear();
        for (const int id : vioMap.keyFrameMapPointIds(lastSentKeyFrame)) lastKeyFrameMapPoints.insert(id);
        olderSharedKeyFrames.clear();
        // The shared set has no order, so the older key frames are gathered in a sorted set first.
        // Those that have left the VIO map are passed over.
        for (const VariableId &variable : shared) {
            if (variable.kind == VariableId::KEY_FRAME && variable.id < lastSentKeyFrame &&
                vioMap.findKeyFrame(variable.id, false)) {
                olderSharedKeyFrames.insert(variable.id);
            }
        }
        const std::size_t limit = static_cast<std::size_t>(sharedKeyFrameLimit(parameters));
        // Runs from the newest id down, so the limit cuts off the oldest. The last sent key frame
        // already counts: with a limit of 4, at most three older ones are added.
        for (auto it = olderSharedKeyFrames.rbegin(); it != olderSharedKeyFrames.rend(); ++it) {
            if (message.sharedVariables.size() >= limit) break;
            std::uint32_t common = 0;
            for (const int id : vioMap.keyFrameMapPointIds(*it)) common += lastKeyFrameMapPoints.contains(id);
            // Strictly more points than the threshold must be seen by both this key frame and the
            // last sent one.
            if (common > SHARED_MAP_POINT_THRESHOLD) message.sharedVariables.insert(VariableId::keyFrame(*it));
        }
    }

    void applyResponse(slam::Map &vioMap, const SlamToVioResponse &response, bool warnMissing) {
        // The transform comes before the poses are written, so it moves the whole VIO map while
        // the response's own poses go in afterwards unchanged. It stays applied even if the check
        // below gives up on the rest.
        if (response.hasTransform) {
            vioMap.setAlignmentState(1);
            slam::applyMapTransform(vioMap, response.transform);
        }
        // All shared key frames are checked before the first change to the shared set, the prior
        // or the states, so these are not left half updated.
        for (const VariableId &variable : response.sharedVariables) {
            if (!vioMap.findKeyFrame(variable.id, false)) {
                // Culled on this side meanwhile: the rest of the response no
                // longer fits the map.
                if (warnMissing) util::warn("unexpected missing variable");
                return;
            }
        }
        shared.clear();
        updated.clear();
        shared.insert(response.sharedVariables.begin(), response.sharedVariables.end());
        // The last sent key frame is put back because it may have gone out after the back end
        // formed this answer.
        shared.insert(VariableId::keyFrame(lastSentKeyFrame));

        if (response.hasPrior) {
            // An older prior has to go before the new one is set over the response's shared key
            // frames.
            if (vioMap.hasMarginalizationPrior()) vioMap.clearMarginalizationPrior();
            vioMap.setMarginalizationPrior(response.prior, response.sharedVariables);
        } else if (!response.map) {
            util::throwError("unexpected");
        }
        // With a prior but no map, the shared set is already renewed and the list of updated key
        // frames stays empty.
        if (!response.map) return;

        const slam::Map &responseMap = *response.map;
        // Selects between two ways of merging: without a shared map the response may only
        // overwrite key frames that exist here, with it the response may also add some.
        const bool sharedMap = parameters.slam.aftFixSharedKeyFrames;
        for (const auto &[id, keyFrame] : responseMap.keyFrames()) {
            if (!sharedMap) {
                // A key frame the VIO map lacks throws std::out_of_range.
                vioMap.keyFrame(id, false).pose = keyFrame.pose;
                updated.push_back(VariableId::keyFrame(id));
                if (responseMap.hasKeyFrameImuState(id)) {
                    vioMap.keyFrameImuState(id) = responseMap.keyFrameImuState(id);
                }
                continue;
            }
            if (slam::KeyFrame *own = vioMap.findKeyFrame(id, false)) {
                own->pose = keyFrame.pose;
                if (vioMap.hasKeyFrameImuState(id) && responseMap.hasKeyFrameImuState(id)) {
                    vioMap.keyFrameImuState(id) = responseMap.keyFrameImuState(id);
                }
                // The response's constraints replace the local ones; adding them without the
                // removal would count the same information twice.
                vioMap.removeVioConstraints(id);
                for (const slam::VioConstraint &constraint : responseMap.vioConstraints(id)) {
                    vioMap.addVioConstraint(id) = constraint;
                }
            } else {
                slam::KeyFrame &added = vioMap.addKeyFrame(id);
                added = keyFrame;
                // The assignment copies every field, and a link taken from the response belongs to
                // that map, which does not live as long as this one.
                added.previous = nullptr;
                for (const int mapPointId : responseMap.keyFrameMapPointIds(id)) {
                    // Only map points the VIO map already has are linked to the added key frame;
                    // no new map points are created here.
                    if (vioMap.hasMapPoint(mapPointId) && !vioMap.hasObservation(id, mapPointId)) {
                        vioMap.addObservation(id, mapPointId) = responseMap.observation(id, mapPointId);
                    }
                }
            }
            // Key frames added from the response become shared as well, beyond those in its shared
            // list.
            shared.insert(VariableId::keyFrame(id));
            updated.push_back(VariableId::keyFrame(id));
        }
    }

    // The arguments of the send in progress, read by fill().
    struct Pending {
        const slam::Map *vioMap = nullptr;
        std::shared_ptr<tracker::FrameSet> *frameSet = nullptr;
        AbsolutePoseSamples *absolutePoseSamples = nullptr;
    };

    // The state of the receive in progress, read by consume().
    struct Fetching {
        slam::Map *vioMap = nullptr;
        bool *reset = nullptr;
        bool warnMissing = false;
        bool applied = false;
    };

    // Declared before the channel, so it is also destroyed after it.
    odometry::Parameters parameters;
    std::unique_ptr<Channel> channel;
    absl::flat_hash_set<VariableId> shared;
    std::vector<VariableId> updated;
    const bool learntStart;
    bool nothingSent = true;
    std::int32_t lastSentKeyFrame = -1;
    std::uint32_t skippedUpdates = 0;
    slam::MapSlice updateSlice;
    absl::flat_hash_set<int> updateMapPoints;
    absl::flat_hash_set<int> lastKeyFrameMapPoints;
    // Sorted, because fillSharedVariables walks it from the largest id down.
    absl::btree_set<int> olderSharedKeyFrames;
    Pending pending;
    Fetching fetching;
};

} // namespace

std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               std::unique_ptr<SyncSlam> backEnd, bool learntStart) {
    return std::make_unique<BackEndImpl>(parameters, std::move(backEnd), learntStart);
}

std::unique_ptr<SlamBackEnd> createSlamBackEnd(const odometry::Parameters &parameters,
                                               slam::DebugPublisher *debugPublisher, bool learntStart) {
    return createSlamBackEnd(parameters, createSyncSlam(parameters, debugPublisher), learntStart);
}

} // namespace aft
