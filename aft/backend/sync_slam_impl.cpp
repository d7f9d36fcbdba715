/*
 * Runs the SLAM back end: process takes one message from the VIO side, brings the map up to date,
 * culls it, looks for a loop closure, adjusts the map and fills the response. The steps share
 * sharedVariables, which is set from the message, seen by the culling through a pointer and, after
 * a computed response, replaced by the response's set. The constructor fills empty part slots with
 * built-in parts. The closing adjustment and the output files wait for the destructor, which calls
 * finish, so they appear only when the object is destroyed.
 */
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "aft/backend/debug_map_publishing.hpp"
#include "aft/backend/descriptor_map_points.hpp"
#include "aft/backend/slam_response_computer.hpp"
#include "aft/backend/sync_slam_base.hpp"
#include "aft/backend/sync_slam_parts.hpp"
#include "aft/culling/marginalizers.hpp"
#include "config/parameters.hpp"
#include "slam/deduplicator.hpp"
#include "slam/loop_closure/re_recognition.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/map_files/map_text.hpp"
#include "slam/map_files/pose_trail.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/error.hpp"
#include "util/timing_stats.hpp"

namespace aft {
namespace {

using Args = slam::SyncSlamBase::MapOptimizationArgs;

// The stored lambdas capture this, and the culling and the descriptor creator are given addresses
// of members, so the object must stay where it was built; createSyncSlam makes it on the heap.
class SyncSlamImpl : public SyncSlam, private SyncSlamBase {
public:
    SyncSlamImpl(const odometry::Parameters &parameterValues, slam::DebugPublisher *publisher, SyncSlamParts parts)
        : SyncSlamBase(parameterValues, publisher, false, mapPointCreatorsOf(this, parts)),
          deduplicator(slam::Deduplicator::create(parameters.slam)),
          loopClosureOptimizer(slam::LoopClosureOptimizer::create(deduplicator.get(), parameters, publisher)),
          reRecognition(parameters.slam.loopClosureEnabled ? slam::ReRecognition::create(parameters, publisher)
                                                           : nullptr),
          mapCulling(parts.mapCulling ? parts.mapCulling(parameters, &sharedVariables)
                                      : createSlamMapCulling(parameters, &sharedVariables)),
          responseComputer(createSlamResponseComputer(parameters)),
          loopClosureSearch(std::move(parts.loopClosureSearch)), alignToGravity(std::move(parts.alignToGravity)) {
        if (parts.bundleAdjuster) bundleAdjuster = std::move(parts.bundleAdjuster);
        if (!parts.mapPointCreators.fromDescriptors) {
            // By now the base has set nextMapPointId to the back end's first id. The forwarding
            // lambda from mapPointCreatorsOf, already stored in the base, ends up in this
            // function.
            descriptorCreator = descriptorMapPointCreator(&nextMapPointId, parameters, publisher);
        }
        // After these two fallbacks both functions are set, which is why process calls them
        // without a check.
        if (!loopClosureSearch) loopClosureSearch = [this](slam::Map &m) { return searchLoopClosure(m); };
        if (!alignToGravity) alignToGravity = slam::alignMapToGravity;
    }

    ~SyncSlamImpl() override {
        // Throwing out of a destructor would end the program: the final work
        // reports its failure and stops.
        try {
            // Called from the destructor body, while the map, the adjuster and the members are
            // still alive.
            finish();
        } catch (const std::exception &e) {
            util::warn("AFT SLAM final work failed: %s", e.what());
        }
    }

    void process(VioToSlamMessage &message, SlamToVioResponse &response) override {
        if (const auto stats = util::TimingStats::get(util::TimingStats::Slot::Slam)) stats->nextFrame();
        const odometry::ParametersSlam &s = *slamParameters;
        // The caller may hand in a used response, so both flags are cleared before any step can
        // set them.
        response.reset = false;
        response.hasTransform = false;
        if (message.map) importMissingMapContent(*map, *message.map);

        bool newKeyFrame = false;
        if (message.frameSet) newKeyFrame = keyFrameCreator->processSlamFrame(*map, *message.frameSet);

        // The culling holds the address of this member, so it must have the message's set before
        // cull runs.
        sharedVariables = message.sharedVariables;
        if (!message.sharedVariables.empty() && !mapCulling->cull(*map)) {
            // A refusal ends the message: nothing is searched, adjusted or published, and
            // processCount stays, so the next message takes over this one's phase.
            response.reset = true;
            return;
        }

        // An interval of 0 means every message, as for the VIO adjustment.
        const std::uint64_t interval = s.slamCountA == 0 ? 1 : s.slamCountA;
        // The count starts at 0, so the first message is on phase; with slamCountA at 3, counts 0,
        // 3 and 6 are, and 1, 2, 4 and 5 are not.
        const bool onPhase = processCount % interval == 0;
        ++processCount;
        const bool doLocal = onPhase && s.localBaEnabled;
        // newKeyFrame belongs to this message alone: a key frame made off phase does not trigger a
        // search on a later message.
        const bool searched = onPhase && newKeyFrame;

        bool loopFound = false;
        const slam::KeyFrame *matched = nullptr;
        if (searched) {
            loopClosure = loopClosureSearch(*map);
            loopFound = loopClosure.accepted;
            matched = loopClosure.matchedKeyFrame;
            // Without a match the closure falls to the LOCAL_BA branch below. loopFound stays
            // true, so the map is adjusted even when doLocal is false.
            if (loopFound && loopClosure.noPostBundleAdjustment) matched = nullptr;
        }

        // Comes before the adjustment, so that the removed points take no part in it.
        mapCulling->removeWeakMapPoints(*map, loopFound);

        // The same transform goes to the map and into the response. Dropping the aligner
        // afterwards makes this a one-time step.
        if (absolutePoseAligner && absolutePoseAligner->update(*map) == 2) {
            absolutePoseAligner->getTransform(response.transform);
            slam::applyMapTransform(*map, response.transform);
            map->setAlignmentState(1);
            response.hasTransform = true;
            absolutePoseAligner.reset();
        }

        const bool adjusts = loopFound || doLocal;
        if (adjusts) {
            if (map->keyFrameCount() > s.slamStartKeyFrames) {
                // Raised before the test: with headingAlignmentUpdates at 5, counts 1 to 4 align
                // the map and the fifth no longer does.
                ++gravityAlignCount;
                if (gravityAlignCount < s.headingAlignmentUpdates) {
                    alignToGravity(*map, false, double(s.headingAlignmentMinAngleDegrees));
                }
            }
            Args args;
            if (loopFound && matched) {
                args.kind = Args::LOOP_CLOSURE_BA;
                args.loopKeyFrame = matched;
            } else {
                args.kind = Args::LOCAL_BA;
            }
            // After a failure the branch below sends no shared variables and no prior, only the
            // reset.
            if (optimizeMap(args) == slam::BundleAdjuster::FAILED) response.reset = true;
        }

        if (message.sharedVariables.empty() || response.reset) {
            response.sharedVariables.clear();
            // The record is reused: what an earlier answer left in it must
            // not reach the VIO side again.
            response.hasPrior = false;
            reusedMap(response.map);
        } else {
            responseComputer->computeResponse(*map, message.sharedVariables, response);
            // The VIO side holds the key frames of a plain response fixed. When
            // nothing was adjusted here they are its own states as sent, and
            // holding them would freeze its window behind the newest key frame
            // (the trajectory then diverges within seconds).
            if (!adjusts && plainResponses()) reusedMap(response.map);
            // reset was false on entering this branch, so this catches one raised while the
            // response was computed; the message's set then stays in place.
            if (!response.reset) {
                sharedVariables.clear();
                sharedVariables.insert(response.sharedVariables.begin(), response.sharedVariables.end());
            }
        }

        // publishDebug reads loopClosure, so it has to run before the record is cleared.
        if (debugPublisher) publishDebug(loopFound, searched, message.frameSet.get());
        // The record points into the map; it is not kept past this message.
        if (searched) loopClosure = LoopClosureSearchResult();
    }

private:
    // With either mode on, process leaves the computed map in the response even when nothing was
    // adjusted.
    bool plainResponses() const {
        return !parameters.slam.aftFullMarginalization && !parameters.slam.aftFixSharedKeyFrames;
    }

    // Static: runs before the base exists.
    static KeyFrameMapPointCreators mapPointCreatorsOf(SyncSlamImpl *self, SyncSlamParts &parts) {
        // The creators are taken over as a whole only if fromDescriptors is filled; otherwise a
        // new set with just that function is built.
        if (parts.mapPointCreators.fromDescriptors) return std::move(parts.mapPointCreators);
        KeyFrameMapPointCreators creators;
        // The creator itself is made after the base, which owns the
        // map-point id counter.
        creators.fromDescriptors = [self](auto &&...arguments) {
            // Looked up at call time: descriptorCreator does not exist yet while the base is
            // built, so the base may store this lambda then but not call it.
            return self->descriptorCreator(std::forward<decltype(arguments)>(arguments)...);
        };
        return creators;
    }

    // Re-recognition of the newest key frame, then the loop-closure
    // optimiser, which applies an accepted closure to the map.
    LoopClosureSearchResult searchLoopClosure(slam::Map &target) {
        LoopClosureSearchResult result;
        // reRecognition is null with loopClosureEnabled off. The key-frame count must be tested
        // before begin() is dereferenced below. The default result means no closure.
        if (!reRecognition || target.keyFrameCount() == 0 || !target.hasCamera(0)) return result;
        slam::KeyFrame &newest = target.keyFramesNewestFirst().begin()->second;
        reRecognition->matchMapPointsOutsideLocalMap(target, newest, target.camera(0), false, true, found);
        // Set before the early returns, so the debug view gets the pose even when no closure
        // follows.
        result.pose = found.pose;
        result.reportsMapPoint = [this](int id) { return reRecognition->reservedQuery(id, 0, 0); };
        if (found.matches.empty() || !found.keyFrame) return result;
        // Looked up again by id, so the result points at the target map's own key frame; if the
        // map does not hold it, there is no closure.
        result.matchedKeyFrame = target.findKeyFrame(found.keyFrame->id, false);
        if (!result.matchedKeyFrame) return result;
        pairs.clear();
        for (const cv::DMatch &m : found.matches) pairs.emplace_back(m.queryIdx, m.trainIdx);
        // matchedKeyFrame stays set when the optimiser refuses, so callers must test accepted, as
        // process does.
        result.accepted = loopClosureOptimizer->optimizeLoopClosure(
            target, newest, result.matchedKeyFrame->id, nullptr, pairs, true,
            int(slamParameters->loopClosureMaxIndexGap), result.stats);
        return result;
    }

    void publishDebug(bool loopFound, bool searched, const tracker::FrameSet *frameSet) {
        if (map->keyFrameCount() == 0) return;
        const slam::KeyFrame &newest = map->keyFramesNewestFirst().begin()->second;
        DebugLoopClosure closure;
        closure.stats = loopClosure.stats;
        closure.matchedKeyFrame = loopClosure.matchedKeyFrame;
        closure.pose = loopClosure.pose;
        DebugMapSources sources;
        sources.observations = &debugObservations;
        sources.culling = mapCulling.get();
        sources.keyFrameCreator = keyFrameCreator.get();
        sources.bundleAdjuster = bundleAdjuster.get();
        sources.sharedVariables = &sharedVariables;
        sources.reRecognized = loopClosure.reportsMapPoint;
        // The sources hold addresses of this function's locals and parameters, so they are valid
        // only until it returns.
        sources.loopClosureFound = &loopFound;
        sources.loopClosure = searched ? &closure : nullptr;
        sources.frameSet = frameSet;
        publishDebugMap(debugPublisher, *map, newest, sources);
    }

    // The order matters: the adjustment comes first so that the calibration, the saved map and the
    // pose trail reflect it.
    void finish() {
        const odometry::ParametersSlam &s = *slamParameters;
        bool failed = false;
        if (s.finalBa) {
            // If round 2 of 3 fails, the map keeps the result of round 1, round 3 is skipped and
            // so is the calibration result; the map and the trail are still saved.
            for (int round = 0; round < s.finalBaRounds; ++round) {
                Args args;
                args.kind = Args::GLOBAL_BA;
                if (optimizeMap(args) == slam::BundleAdjuster::FAILED) {
                    // Nothing of the failed adjustment was applied: the map
                    // as it stood is still worth keeping.
                    std::fputs("Tervalo ERROR: final BA failed, saving the map without it\n", stderr);
                    failed = true;
                    break;
                }
            }
        }
        if (!failed) writeCalibrationResult();
        if (!s.mapSavePath.empty()) slam::saveMap(*map, s.mapSavePath);
        if (!s.poseTrailPath.empty()) {
            slam::savePoseTrailJson(*map, parameters.imuToOutput, Eigen::Matrix4d::Identity(), s.poseTrailPath);
        }
    }

    // Declared before mapCulling, which holds its address, so it is built earlier and destroyed
    // later. The same goes for deduplicator and loopClosureOptimizer.
    SharedVariables sharedVariables;
    std::unique_ptr<slam::Deduplicator> deduplicator;
    std::unique_ptr<slam::LoopClosureOptimizer> loopClosureOptimizer;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<SlamMapCulling> mapCulling;
    std::unique_ptr<SlamResponseComputer> responseComputer;
    std::uint64_t processCount = 0;
    std::uint64_t gravityAlignCount = 0;
    LoopClosureSearchResult loopClosure;

    std::function<LoopClosureSearchResult(slam::Map &)> loopClosureSearch;
    std::function<bool(slam::Map &, bool, double)> alignToGravity;
    decltype(KeyFrameMapPointCreators::fromDescriptors) descriptorCreator;
    // Scratch of the loop-closure search.
    slam::ReRecognition::Result found;
    // Kept as a member to reuse its memory; each search clears it before filling it.
    std::vector<std::pair<int, int>> pairs;
};

} // namespace

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                                         SyncSlamParts parts) {
    return std::make_unique<SyncSlamImpl>(parameters, debugPublisher, std::move(parts));
}

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters &parameters,
                                         slam::DebugPublisher *debugPublisher) {
    // Empty slots throughout, so the back end runs on its built-in parts.
    return createSyncSlam(parameters, debugPublisher, SyncSlamParts());
}

} // namespace aft
