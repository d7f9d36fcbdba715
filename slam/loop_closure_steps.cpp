#include "slam/loop_closure_steps.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "config/parameters.hpp"
#include "slam/debug_publisher.hpp"
#include "slam/deduplicator.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_transform.hpp"
#include "slam/optimization/loop_closure_optimizer.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

// The part of a loop's correction the newest key frame takes where key
// frames follow the odometry.
constexpr double LOOP_CORRECTION_SHARE = 0.5;
// There the old side's part reaches this far in time from the loop's
// target, and the key frames of this last stretch (the loop's solve) move
// with the newest one.
constexpr double LOOP_CORRECTION_REACH_SECONDS = 20.0;
constexpr double LOOP_SOLVED_SECONDS = 3.0;

class LoopClosureStepsImpl : public LoopClosureSteps {
public:
    LoopClosureStepsImpl(const odometry::Parameters &parameters, LoopClosureOptimizer *optimizer,
                         DebugPublisher *debugPublisher, Hooks hooks)
        : settings(parameters.slam), optimizer(optimizer), debugPublisher(debugPublisher), hooks(std::move(hooks)),
          reRecognition(ReRecognition::create(parameters, debugPublisher)),
          localizer(Localizer::create(reRecognition.get())), deduplicator(Deduplicator::create(parameters.slam)) {
        TERVALO_CHECK(optimizer);
    }

    bool relocalise(Map &map, KeyFrame &keyFrame, const Camera &camera, bool icpUsable, bool &snap,
                    PlacementState &state, LoopClosureResult &result) override {
        result = LoopClosureResult();
        const util::SE3 saved = keyFrame.pose;
        if (state.localizedOnce) {
            reRecognition->matchMapPointsOutsideLocalMap(map, keyFrame, camera, false, true, found);
            if (found.matches.empty()) {
                ++state.relocalizationFailures;
            } else {
                state.relocalizationFailures = 0;
                publishImage(DebugPublisher::CHANNEL_RE_RECOGNITION,
                             [&](const cv::Mat &image) { return reRecognition->debugImage(image); });
                mergeMatches(map);
                if (place(map, keyFrame, icpUsable, snap, state, result)) return true;
            }
        }
        if (!state.localizedOnce || state.relocalizationFailures >= int(settings.relocalizationFailureCount)) {
            if (map.latestKeyFrame() == &keyFrame && localizer->localize(map, camera, found)) {
                mergeMatches(map);
                publishImage(DebugPublisher::CHANNEL_LOCALIZATION,
                             [&](const cv::Mat &image) { return localizer->debugImage(image); });
                if (place(map, keyFrame, icpUsable, snap, state, result)) return true;
            }
        }
        keyFrame.pose = saved;
        return false;
    }

    void closeLoop(Map &map, KeyFrame &keyFrame, const Camera &camera, bool icpUsable, bool &snap,
                   LoopClosureResult &result) override {
        result = LoopClosureResult();
        stats = LoopClosureOptimizer::Stats();
        util::SE3 verified;
        reRecognition->matchMapPointsOutsideLocalMap(map, keyFrame, camera, false, true, found);
        if (!found.matches.empty()) {
            publishImage(DebugPublisher::CHANNEL_RE_RECOGNITION,
                         [&](const cv::Mat &image) { return reRecognition->debugImage(image); });
        }
        if (!found.matches.empty() && found.keyFrame && settledTarget(map, *found.keyFrame)) {
            result.candidate = found.keyFrame;
            const bool verifiedByIcp = icpVerification(map, keyFrame, icpUsable, result, verified);
            if (!result.icpUsed || verifiedByIcp) {
                pairs.clear();
                for (const cv::DMatch &m : found.matches) pairs.emplace_back(m.queryIdx, m.trainIdx);
                const util::SE3 before = keyFrame.pose;
                result.loopClosed = optimizer->optimizeLoopClosure(map, keyFrame, result.candidate->id,
                                                                   result.icpUsed ? &verified : nullptr, pairs, true,
                                                                   int(settings.loopClosureMaxIndexGap), stats);
                if (result.loopClosed) shareCorrection(map, keyFrame, *result.candidate, before);
            }
        }
        if (result.loopClosed) {
            snap = true;
            const util::SE3 relative = result.icpUsed ? result.candidateAlignment.relativePose
                                                      : result.candidate->pose.inverse() * keyFrame.pose;
            writeLoopClosure(map, keyFrame, *result.candidate, relative);
        } else if (icpUsable && settings.icpProximityDetection && hooks.proximityDetection) {
            result.icpSearchTried = true;
            result.icpLoopResult = hooks.proximityDetection(map, keyFrame);
            result.icpCandidate = result.icpLoopResult.keyFrame;
            if (result.icpLoopResult.success && result.icpCandidate) {
                const util::SE3 pose = result.icpCandidate->pose * result.icpLoopResult.relativePose;
                LoopClosureOptimizer::Stats fresh;
                result.icpLoopClosed = optimizer->optimizeLoopClosure(map, keyFrame, result.icpCandidate->id, &pose,
                                                                      {}, true, int(settings.loopClosureMaxIndexGap),
                                                                      fresh);
                if (result.icpLoopClosed) {
                    snap = true;
                    writeLoopClosure(map, keyFrame, *result.icpCandidate, result.icpLoopResult.relativePose);
                }
            }
        }
    }

    const ReRecognition::Result &reRecognitionResult() const override { return found; }

private:
    // K's image, as `make` turns it, on `channel` when the sink wants it.
    template <class Make> void publishImage(int channel, const Make &make) {
        if (!debugPublisher || !hooks.debugImage || !debugPublisher->wants(channel)) return;
        const cv::Mat *image = hooks.debugImage();
        if (image && !image->empty()) debugPublisher->publish(channel, make(*image));
    }

    // False for a key frame made while the odometry that placed it settled:
    // on one camera its tilt was 1-2 degrees off and its points 8 % too far,
    // and a loop held to it turns the map onto its error. (Where local-map
    // tracking places key frames, the revisit of the start is a true loop.)
    bool settledTarget(const Map &map, const KeyFrame &target) {
        if (map.keyFrameCount() > 0) sessionStart = std::min(sessionStart, map.keyFrames().begin()->second.time);
        if (!hooks.keyFramesFollowOdometry || !hooks.keyFramesFollowOdometry()) return true;
        return target.time - sessionStart >= ODOMETRY_SETTLING_SECONDS;
    }

    // Where key frames follow the odometry, the old side of a loop is only
    // the odometry of its time, and the loop tells how the two ends sit
    // against each other, not which end is off. Held fixed, the old side put
    // the whole correction onto the newest key frame and so onto the output:
    // on one camera that stepped 3-11 cm onto the first seconds' error, about
    // twice the newest key frame's own. So each end takes half. The old
    // side's half stays where the loop landed: that stretch of the old path
    // now sits between the two passes. Moving the whole map by it instead
    // shifted every other place by that loop's correction too (0.5-4 cm a
    // loop on one camera), and the next loop there landed on the shift.
    void shareCorrection(Map &map, KeyFrame &keyFrame, const KeyFrame &target, const util::SE3 &before) {
        if (!hooks.keyFramesFollowOdometry || !hooks.keyFramesFollowOdometry()) return;
        CorrectionReach reach;
        reach.targetTime = target.time;
        reach.recentFrom = keyFrame.time - LOOP_SOLVED_SECONDS;
        reach.seconds = LOOP_CORRECTION_REACH_SECONDS;
        shareLatestCorrection(map, keyFrame, before, LOOP_CORRECTION_SHARE, reach);
    }

    void mergeMatches(Map &map) {
        // Matched pairs may share a point after the search; merge each point once.
        deduplicator->mergeMapPoints(map, found.matches);
    }

    // ICP verification of the re-recognition candidate; sets icpUsed when it applies.
    bool icpVerification(Map &map, const KeyFrame &keyFrame, bool icpUsable, LoopClosureResult &result,
                         util::SE3 &verified) {
        result.icpUsed = icpUsable && settings.icpRefineLoopClosure && bool(hooks.refineLoopClosureTransform);
        if (!result.icpUsed || !found.keyFrame) return false;
        const KeyFrame *candidate = map.findKeyFrame(found.keyFrame->id, false);
        result.candidate = candidate;
        if (!candidate) return false;
        result.candidateAlignment = hooks.refineLoopClosureTransform(map, *candidate, keyFrame, found.pose);
        if (!result.candidateAlignment.success) return false;
        verified = candidate->pose * result.candidateAlignment.relativePose;
        return true;
    }

    bool place(Map &map, KeyFrame &keyFrame, bool icpUsable, bool &snap, PlacementState &state,
               LoopClosureResult &result) {
        util::SE3 verified;
        bool placed = false;
        bool byIcp = false;
        result.icpUsed = icpUsable && settings.icpRefineLoopClosure && bool(hooks.refineLoopClosureTransform);
        if (result.icpUsed && found.keyFrame) {
            placed = byIcp = icpVerification(map, keyFrame, icpUsable, result, verified);
        } else {
            placed = hooks.localMapTracking && hooks.localMapTracking(map, keyFrame);
        }
        if (!placed) return false;
        snap = true;
        state.tracking = true;
        state.localizedOnce = true;
        state.relocalizationFailures = 0;
        state.trackingFailures = 0;
        if (byIcp) keyFrame.pose = verified;
        return true;
    }

    void writeLoopClosure(Map &map, const KeyFrame &keyFrame, const KeyFrame &other, const util::SE3 &relative) {
        if (!settings.storeLoopConstraints) return;
        LoopClosure &record = map.addLoopClosure(keyFrame.id, other.id);
        record.relativePose = relative;
        // The odometry link's weights, scaled; without the link (the creator
        // skipped it) the record keeps zero weights and the optimiser ignores it.
        const KeyFrameLink *link = keyFrame.previous ? map.findLink(keyFrame.previous->id, keyFrame.id) : nullptr;
        if (!link) return;
        const auto weights = link->getInformation();
        for (std::size_t i = 0; i < record.weights.size() && i < weights.size(); ++i) {
            record.weights[i] = float(weights[i]) * settings.loopConstraintCovarianceFactor;
        }
    }

    const odometry::ParametersSlam &settings;
    LoopClosureOptimizer *optimizer;
    DebugPublisher *debugPublisher;
    Hooks hooks;
    std::unique_ptr<ReRecognition> reRecognition;
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<Deduplicator> deduplicator;
    ReRecognition::Result found;
    LoopClosureOptimizer::Stats stats;
    std::vector<std::pair<int, int>> pairs;
    // The earliest key frame time seen: the session's start.
    double sessionStart = std::numeric_limits<double>::infinity();
};

} // namespace

std::unique_ptr<LoopClosureSteps> LoopClosureSteps::create(const odometry::Parameters &parameters,
                                                           LoopClosureOptimizer *optimizer,
                                                           DebugPublisher *debugPublisher, Hooks hooks) {
    return std::make_unique<LoopClosureStepsImpl>(parameters, optimizer, debugPublisher, std::move(hooks));
}

} // namespace slam
