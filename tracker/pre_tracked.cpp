#include "tracker/pre_tracked.hpp"

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

#include <absl/container/btree_map.h>
#include <Eigen/Core>

#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

namespace tracker {
namespace {

// The frame whose features are read: the pre-tracked depth frame when there
// is one (depth mode), else the first pre-tracked frame.
const Frame &sourceFrame(const FrameSet &frameSet, bool &depthMode) {
    depthMode = frameSet.hasPreTrackedDepthFrame();
    return depthMode ? *frameSet.getPreTrackedDepthFrame() : *frameSet.getPreTrackedFrame();
}

// Depth at a feature position; -1 (unknown) outside depth mode and when the
// frame has no depth frame to read it from.
float depthAt(const Frame &frame, bool depthMode, float x, float y) {
    if (!depthMode || !frame.depthFrame) return -1.0f;
    return frame.depthFrame->getDistance(Eigen::Vector2f(x, y));
}

class PreTrackedImpl : public PreTracked {
public:
    void track(const TrackerInput &input, const FrameSet *, const std::vector<Feature> &,
               std::vector<Feature> &tracks, odometry::FrameVisualization *) override {
        bool depthMode = false;
        const Frame &frame = sourceFrame(*input.frameSet, depthMode);
        const std::vector<tervalo::MonocularFeature> &features = frame.monoFeatures;
        // Without features nothing is known about the tracks: none is lost.
        if (features.empty()) return;

        featureIndexById.clear();
        for (std::size_t i = 0; i < features.size(); ++i) {
            // A repeated id takes its last position.
            featureIndexById[features[i].id] = i;
        }
        trackIndexById.clear();
        for (std::size_t j = 0; j < tracks.size(); ++j) trackIndexById[tracks[j].inputId] = j;

        for (Feature &record : tracks) {
            if (!Feature::isUsable(record.status)) continue;
            const auto found = featureIndexById.find(record.inputId);
            if (found == featureIndexById.end()) {
                record.status = Feature::STATUS_LOST;
                continue;
            }
            const tervalo::MonocularFeature &feature = features[found->second];
            record.status = Feature::STATUS_TRACKED;
            record.pixel = {feature.x, feature.y};
            if (depthMode) record.depth = depthAt(frame, depthMode, feature.x, feature.y);
        }
    }

    void detect(const TrackerInput &input, const std::vector<Feature> &,
                std::vector<Feature> &candidates, int, odometry::FrameVisualization *) override {
        candidates.clear();
        bool depthMode = false;
        const Frame &frame = sourceFrame(*input.frameSet, depthMode);
        for (const tervalo::MonocularFeature &feature : frame.monoFeatures) {
            if (trackIndexById.count(feature.id) > 0) continue;
            Feature candidate;
            candidate.inputId = feature.id;
            candidate.status = Feature::STATUS_TRACKED;
            candidate.stereoStatus = Feature::STATUS_NONE;
            candidate.cameraIndex = 0;
            candidate.stereoCameraIndex = -1;
            candidate.pixel = {feature.x, feature.y};
            candidate.depth = depthAt(frame, depthMode, feature.x, feature.y);
            candidates.push_back(candidate);
        }
        // Fisher-Yates from the end with raw draws: beyond the driver's free
        // capacity a random subset of the new ids is taken.
        for (std::size_t i = candidates.size(); i >= 2; --i) {
            const auto r = static_cast<std::uint32_t>(generator());
            std::swap(candidates[i - 1], candidates[r % static_cast<std::uint32_t>(i)]);
        }
    }

private:
    // Default seed: the order of candidates depends only on the call history.
    std::mt19937 generator;
    // Caller id -> index in the track list of the last track call.
    absl::btree_map<int, std::size_t> trackIndexById;
    // Caller id -> index in the source frame's feature list.
    absl::btree_map<int, std::size_t> featureIndexById;
};

} // namespace

std::unique_ptr<PreTracked> PreTracked::create(const FrameSet &) {
    return std::make_unique<PreTrackedImpl>();
}

} // namespace tracker
