/*
 * Takes a key frame out of the middle of a chain of odometry links and bridges the gap with one
 * link between its neighbours. The kinds of the two old links choose the route: a VIO factor on
 * either side sends the neighbourhood through a map slice to the recoverer, while two recovered
 * IMU factors are merged directly. Both routes write into a scratch link, and the map is edited
 * only once that link is complete.
 */
#include "aft/culling/factor_merger.hpp"

#include "aft/backend/imu_factor_merger.hpp"
#include "aft/culling/vio_factor_recoverer.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

using Link = slam::KeyFrameLink;

// The slice, its builder and the merged link are scratch members overwritten by each merge, so one
// instance handles one merge at a time.
class FactorMergerImpl final : public mapCullingHelpers::FactorMerger {
public:
    explicit FactorMergerImpl(const odometry::Parameters &parameters)
        : imuMerger_(createImuFactorMerger()), recoverer_(mapCullingHelpers::VioFactorRecoverer::create(parameters)) {}

    // Dereferences removed.previous without a test, so callers must handle a key frame with no
    // predecessor first, as KeyFrameRemoverImpl::remove does.
    bool merge(slam::Map &map, const slam::KeyFrame &removed, int nextId, int) override {
        const int removedId = removed.id;
        const int previousId = removed.previous->id;
        // With either link absent there is no pair to combine, so the key frame goes and no link
        // between the neighbours is added.
        if (!map.hasLink(previousId, removedId) || !map.hasLink(removedId, nextId)) {
            map.removeKeyFrame(removedId, false);
            return true;
        }
        const Link &first = map.link(previousId, removedId);
        const Link &second = map.link(removedId, nextId);
        // Start from a fresh link, so nothing from an earlier merge is carried into this one.
        merged_ = Link();
        bool success = false;
        // One VIO factor is enough to take this route: a VIO factor followed by a recovered IMU
        // factor is recovered as a VIO factor too.
        if (first.kind == Link::KIND_VIO_FACTOR || second.kind == Link::KIND_VIO_FACTOR) {
            builder_.reset(map).addFixedCameras().addKeyFrame(previousId).addKeyFrame(nextId).addKeyFrame(removedId);
            builder_.addMapPointsOfKeyFrame(removedId).removeWeaklyObservedMapPoints(2).build(slice_);
            success = recoverer_->recover(map, slice_, previousId, nextId, merged_.vioFactor(), nullptr, false);
            merged_.kind = Link::KIND_VIO_FACTOR;
        } else {
            // Both kinds are checked: merging a recovered IMU factor with a
            // record of another kind would read a payload that was never set.
            if (first.kind != Link::KIND_RECOVERED_IMU_FACTOR || second.kind != Link::KIND_RECOVERED_IMU_FACTOR) {
                util::throwInternalError(97);
            }
            const slam::KeyFrame &previous = map.keyFrame(previousId, true);
            const slam::KeyFrame &next = map.keyFrame(nextId, true);
            ImuFactorMerger::Input<NonLinearRecoveredImuFactor> input;
            input.first = &first.nonLinearRecoveredImuFactor();
            input.second = &second.nonLinearRecoveredImuFactor();
            input.firstPose = &previous.pose;
            input.middlePose = &removed.pose;
            input.lastPose = &next.pose;
            // These pointers refer to state held by the map, which stays unedited until the merge
            // has returned.
            input.firstVelocityBias = map.keyFrameImuState(previousId).velocityAndBiases.data();
            input.middleVelocityBias = map.keyFrameImuState(removedId).velocityAndBiases.data();
            input.lastVelocityBias = map.keyFrameImuState(nextId).velocityAndBiases.data();
            // The new factor spans both old intervals: key frames at 10.0, 10.2 and 10.5 s give
            // 0.5 s.
            input.timeSpan = static_cast<float>(next.time - previous.time);
            success = imuMerger_->mergeRecovered(input, merged_.nonLinearRecoveredImuFactor());
            merged_.kind = Link::KIND_RECOVERED_IMU_FACTOR;
        }
        if (!success) {
            util::warn("unexpected IMU factor merge failure");
            return false;
        }
        // From here on the map changes. The references to the old links are not used again, and
        // the new link is copied from the scratch member.
        map.removeLink(previousId, removedId);
        map.removeLink(removedId, nextId);
        map.removeKeyFrame(removedId, false);
        map.addLink(previousId, nextId) = merged_;
        return true;
    }

private:
    std::unique_ptr<ImuFactorMerger> imuMerger_;
    std::unique_ptr<mapCullingHelpers::VioFactorRecoverer> recoverer_;
    slam::MapSlice slice_;
    slam::MapSlice::Builder builder_;
    Link merged_;
};

} // namespace

std::unique_ptr<mapCullingHelpers::FactorMerger>
mapCullingHelpers::FactorMerger::create(const odometry::Parameters &parameters) {
    return std::make_unique<FactorMergerImpl>(parameters);
}

} // namespace aft
