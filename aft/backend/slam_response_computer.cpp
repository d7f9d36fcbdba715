/*
 * Builds the back end's answer to an update from its map. It first selects the key frames to
 * share, ordered from newest to oldest, and then fills a slice in the way the configured mode asks
 * for; copying that slice produces the response's map. In prior mode the same slice first serves
 * the marginalisation and is then rebuilt for the copy. The slice, the builder and the candidate
 * containers are members reused from call to call, so each step clears or resets them before
 * filling them.
 */
#include "aft/backend/slam_response_computer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <absl/container/btree_set.h>

#include "aft/backend/back_end_settings.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace aft {
namespace {

using slam::VariableId;

// The id reached by stepping `steps` key frames from the newest towards
// older ones, or the oldest id when the map has fewer.
int idStepsBeforeNewest(const slam::Map &map, std::uint64_t steps) {
    // With key frames 9, 7 and 4, one step gives 7 and five steps give 4. An empty map gives -1.
    int id = -1;
    std::uint64_t step = 0;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        id = entry.first;
        if (step++ == steps) break;
    }
    return id;
}

float squaredDistance(const slam::KeyFrame &a, const slam::KeyFrame &b) {
    // The difference is taken before narrowing to float, so positions far from the origin keep
    // their small offsets. The square is enough because distances are only compared with each
    // other.
    return static_cast<float>((a.pose.translation() - b.pose.translation()).squaredNorm());
}

class SlamResponseComputerImpl : public SlamResponseComputer {
public:
    explicit SlamResponseComputerImpl(const odometry::Parameters &parameters)
        : parameters(parameters), mapSearch(slam::MapSearch::create()) {
        // The optimizer exists in prior mode only; computePrior, which dereferences it, is reached
        // under the same setting.
        if (this->parameters.slam.aftFullMarginalization) {
            optimizer = slam::MapOptimizer::create(this->parameters, slam::MapOptimizer::BACK_END_OWN);
        }
    }

    void computeResponse(slam::Map &map, const absl::flat_hash_set<VariableId> &requested,
                         SlamToVioResponse &response) override {
        std::vector<VariableId> &shared = response.sharedVariables;
        selectNewSharedVariables(map, requested, shared);
        if (!response.map) response.map = slam::Map::create();
        slice.clear();
        if (parameters.slam.aftFullMarginalization) {
            // Without a shared key frame there is nothing to hold a prior on:
            // the response then carries nothing.
            response.hasPrior = !shared.empty();
            if (response.hasPrior) {
                // On failure only the flag is raised; the slice for the newest shared key frame is
                // still built below.
                if (!computePrior(map, shared, response.prior)) response.reset = true;
                // computePrior left its marginalisation window in this slice, and without the
                // clear that whole window would be copied into the response.
                slice.clear();
                // The list is sorted newest first, so the front is the newest shared key frame.
                slice.variables.push_back(shared.front());
                slice.setFixed(shared.front(), true);
            }
        } else if (parameters.slam.aftFixSharedKeyFrames) {
            // addFixedKeyFrames takes the last shared key frame as its reference, so it needs at
            // least one.
            if (!shared.empty()) addFixedKeyFrames(map, shared);
        } else {
            slice.variables = shared;
            for (const VariableId &variable : shared) slice.setFixed(variable, true);
        }
        slam::copySliceToMap(slice, map, *response.map);
    }

private:
    void selectNewSharedVariables(const slam::Map &map, const absl::flat_hash_set<VariableId> &requested,
                                  std::vector<VariableId> &out) {
        out.clear();
        const auto keyFrames = map.keyFramesNewestFirst();
        if (requested.empty() || keyFrames.empty()) return;
        const slam::KeyFrame &newest = keyFrames.begin()->second;
        // With a window of 2 and key frames 9, 7, 4 and 2, the limit is 4: the newest and the two
        // before it may be shared, 2 may not.
        const int limit = idStepsBeforeNewest(map, parameters.slam.localBaWindow);
        // The newest key frame is shared even if it was not requested, as long as the request is
        // not empty.
        out.push_back(VariableId::keyFrame(newest.id));
        mapSearch->findNeighborKeyFrames(
            map, newest,
            [&](int id) {
                if (id >= limit && requested.contains(VariableId::keyFrame(id))) out.push_back(VariableId::keyFrame(id));
            },
            static_cast<int>(SHARED_MAP_POINT_THRESHOLD));
        // Other code relies on this order: the resize drops the oldest, front() is the newest and
        // the last one serves as the reference for the trail.
        std::sort(out.begin(), out.end(), [](const VariableId &a, const VariableId &b) { return a.id > b.id; });
        out.resize(std::min(out.size(), static_cast<std::size_t>(sharedKeyFrameLimit(parameters))));
    }

    bool computePrior(slam::Map &map, const std::vector<VariableId> &shared, slam::DensePrior &prior) {
        builder.reset(map).addFixedCameras();
        // The shared key frames go in first, whether or not they lie inside the window; the check
        // in the loop below then avoids adding them twice.
        for (const VariableId &variable : shared) builder.addKeyFrame(variable.id);
        std::uint64_t budget = parameters.slam.localBaWindow;
        for (const auto &entry : map.keyFramesNewestFirst()) {
            // Map points are added before the budget is tested, so they reach one key frame
            // further than the window. With a budget of 2, the points of the three newest key
            // frames go in, but the loop adds only the two newest as key frames.
            builder.addMapPointsOfKeyFrame(entry.first);
            if (budget == 0) break;
            if (!builder.hasKeyFrame(entry.first)) builder.addKeyFrame(entry.first);
            --budget;
        }
        builder.build(slice);
        // The conversion runs only if the marginalisation succeeded; a failure of either makes the
        // caller raise the reset flag.
        return optimizer->marginalize(map, &slice, shared, parameters.slam.marginalizationTolerance, prior) &&
               prior.toSquareRootForm();
    }

    void addFixedKeyFrames(slam::Map &map, const std::vector<VariableId> &shared) {
        builder.reset(map);
        chosen.clear();
        for (const VariableId &variable : shared) {
            builder.addFixedKeyFrame(variable.id);
            chosen.push_back(&map.keyFrame(variable.id, false));
            builder.addMapPointsOfKeyFrame(variable.id);
        }
        // The oldest shared key frame. The reference is to the key frame in the map, not to the
        // vector's slot, so it survives the growth of the vector below.
        const slam::KeyFrame &reference = *chosen.back();
        const int limit = idStepsBeforeNewest(
            map, std::max<std::uint64_t>(parameters.slam.keyframeCandidateInterval, parameters.slam.localBaWindow));
        candidates.clear();
        mapSearch->findNeighborKeyFrames(
            map, reference,
            [&](int id) {
                // Keeps the trail older than both the candidate interval and the window, whichever
                // reaches further back.
                if (id < limit) candidates.insert(id);
            },
            1);
        // A negative length becomes 0 first; cast directly, it would turn into a huge unsigned
        // number.
        const std::size_t trail = static_cast<std::size_t>(std::max(parameters.odometry.cameraTrailLength, 0));
        // The shared key frames count towards the trail. With 3 shared and a length of 6, the
        // picks are nearest, farthest, nearest, which mixes close overlap with wide spread.
        for (std::size_t i = chosen.size(); i < trail && !candidates.empty(); ++i) {
            const int pick = (i % 2 == 1) ? nearestToReference(map, reference) : farthestFromChosen(map);
            builder.addFixedKeyFrame(pick);
            candidates.erase(pick);
            chosen.push_back(&map.keyFrame(pick, false));
        }
        // Runs after the last key frame has been added, so that the pruning takes the trail into
        // account and not just the shared key frames.
        builder.removeWeaklyObservedMapPoints(2);
        builder.build(slice);
    }

    // Ties go to the smaller id: candidates ascend and only a strictly better
    // one replaces the pick.
    int nearestToReference(const slam::Map &map, const slam::KeyFrame &reference) const {
        int pick = -1;
        float best = std::numeric_limits<float>::infinity();
        for (const int id : candidates) {
            const float d = squaredDistance(map.keyFrame(id, false), reference);
            // The test for -1 makes the first candidate a valid pick whatever its distance, so a
            // set that is not empty always yields an id.
            if (pick == -1 || d < best) {
                pick = id;
                best = d;
            }
        }
        return pick;
    }

    // Picks the candidate whose closest chosen key frame is farthest away. With chosen ones at 0
    // and 10 on a line, a candidate at 4 scores 16 and one at 13 scores 9, so 4 wins. As above,
    // ties go to the smaller id.
    int farthestFromChosen(const slam::Map &map) const {
        int pick = -1;
        float best = -1.0f;
        for (const int id : candidates) {
            const slam::KeyFrame &candidate = map.keyFrame(id, false);
            float nearest = std::numeric_limits<float>::infinity();
            for (const slam::KeyFrame *keyFrame : chosen) nearest = std::min(nearest, squaredDistance(candidate, *keyFrame));
            if (pick == -1 || nearest > best) {
                pick = id;
                best = nearest;
            }
        }
        return pick;
    }

    const odometry::Parameters parameters;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    slam::MapSlice::Builder builder;
    slam::MapSlice slice;
    std::unique_ptr<slam::MapSearch> mapSearch;
    absl::btree_set<int> candidates;
    // Points into the map passed to computeResponse, so the entries are meaningful only during
    // that call; addFixedKeyFrames clears them before use.
    std::vector<const slam::KeyFrame *> chosen;
};

} // namespace

std::unique_ptr<SlamResponseComputer> createSlamResponseComputer(const odometry::Parameters &parameters) {
    return std::make_unique<SlamResponseComputerImpl>(parameters);
}

} // namespace aft
