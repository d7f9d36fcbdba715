/*
 * Chooses how a key frame leaves the map and offers two helpers for culling. remove() tries its
 * cases in a fixed order: no next key frame, full marginalisation up to the bound, no previous key
 * frame, then merging the two neighbouring links. Which of these are available is settled at
 * construction, and a null helper means falling through to a simpler removal.
 */
#include "aft/culling/key_frame_remover.hpp"

#include <cmath>

#include "aft/culling/factor_merger.hpp"
#include "aft/culling/marginalizers.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"

namespace aft {
namespace mapCullingHelpers {
namespace {

class KeyFrameRemoverImpl final : public KeyFrameRemover {
public:
    KeyFrameRemoverImpl(bool marginalize, const odometry::Parameters &parameters) {
        // Without the IMU there is neither a merger nor a simple marginaliser, but full
        // marginalisation can still be configured.
        const bool imuOff = parameters.slam.slamVisualOnly;
        if (!imuOff) factorMerger_ = FactorMerger::create(parameters);
        if (marginalize && !imuOff) simpleMarginalizer_ = SimpleMarginalizer::create(parameters);
        if (marginalize && parameters.slam.aftFullMarginalization) fullMarginalizer_ = FullMarginalizer::create(parameters);
    }

    bool remove(slam::Map &map, const slam::KeyFrame &removed, int nextId, int boundId) override {
        if (nextId == -1) {
            map.removeKeyFrame(removed.id, false);
            return true;
        }
        // The bound is inclusive: with boundId 12, key frame 12 goes to the full marginaliser and
        // 13 falls through to the cases below.
        if (fullMarginalizer_ && boundId != -1 && removed.id <= boundId) {
            return fullMarginalizer_->marginalize(map, removed, nextId, boundId);
        }
        // The chain starts at this key frame, so there is no incoming link to merge. This test
        // also guarantees the merger a previous key frame.
        if (!removed.previous) {
            if (simpleMarginalizer_) return simpleMarginalizer_->marginalize(map, removed, nextId, boundId);
            map.removeKeyFrame(removed.id, false);
            resetOldestReferencePose(map);
            return true;
        }
        if (factorMerger_) return factorMerger_->merge(map, removed, nextId, boundId);
        map.removeKeyFrame(removed.id, false);
        return true;
    }

    // Only the full marginaliser keeps its own map between calls, so it alone has to be rebuilt.
    void resetFromMap(slam::Map &map) override {
        if (fullMarginalizer_) fullMarginalizer_->resetFromMap(map);
    }

private:
    std::unique_ptr<FactorMerger> factorMerger_;
    std::unique_ptr<SimpleMarginalizer> simpleMarginalizer_;
    std::unique_ptr<FullMarginalizer> fullMarginalizer_;
};

bool hasAbsolutePose(const slam::Map &map, int keyFrameId) {
    return map.findVioConstraint(keyFrameId, slam::VioConstraint::KIND_ABSOLUTE_POSE) != nullptr;
}

} // namespace

std::unique_ptr<KeyFrameRemover> KeyFrameRemover::create(bool marginalize, const odometry::Parameters &parameters) {
    return std::make_unique<KeyFrameRemoverImpl>(marginalize, parameters);
}

bool isKeyFrameDistinct(const slam::Map &map, const slam::KeyFrame &keyFrame, float maxDistance, float maxAngleDegrees,
                        int minId) {
    if (!map.loopClosures(keyFrame.id).empty()) return true;
    // In a run of key frames with absolute poses only the first is kept by this rule: if 5, 6 and
    // 7 have one and 4 does not, 5 stays.
    if (hasAbsolutePose(map, keyFrame.id) && keyFrame.previous && !hasAbsolutePose(map, keyFrame.previous->id)) {
        return true;
    }
    // Comparing cosines avoids an arccosine per pair: 10 degrees gives about 0.985, and a larger
    // dot product means a smaller angle.
    const float cosine = std::cos(maxAngleDegrees / 180.0f * float(M_PI));
    const Eigen::Vector3d axis = keyFrame.pose.rotation().toRotationMatrix().col(2);
    const double squaredDistance = double(maxDistance) * double(maxDistance);
    for (const auto &[id, other] : map.keyFramesNewestFirst()) {
        if (id >= keyFrame.id) continue;
        // Ids descend here, so the first one below minId ends the search: for key frame 14 with
        // minId 10, nothing older than 10 is compared.
        if (id < minId) return true;
        const double dot = axis.dot(other.pose.rotation().toRotationMatrix().col(2));
        // Both limits must hold for the same older key frame; one at the same place but facing
        // elsewhere does not make this one redundant.
        if (dot >= double(cosine) &&
            (keyFrame.pose.translation() - other.pose.translation()).squaredNorm() < squaredDistance) {
            return false;
        }
    }
    return true;
}

void resetOldestReferencePose(slam::Map &map) {
    // Iteration starts at the oldest key frame; an empty map is left alone.
    auto keyFrames = map.keyFrames();
    if (keyFrames.begin() == keyFrames.end()) return;
    slam::KeyFrame &oldest = keyFrames.begin()->second;
    oldest.vioPose = oldest.pose;
}

} // namespace mapCullingHelpers
} // namespace aft
