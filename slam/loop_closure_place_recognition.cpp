/*
 * Adapts the loop-closure steps to the place-recognition interface: each call runs one of the
 * steps on camera 0 and turns what it reports into an Outcome. The placement state lives here
 * between calls, so failed relocalisations add up until a successful one resets the count.
 */
#include "slam/loop_closure_place_recognition.hpp"

#include <utility>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"

namespace slam {
namespace {

class LoopClosurePlaceRecognition : public PlaceRecognition {
public:
    LoopClosurePlaceRecognition(const odometry::Parameters &parameters, LoopClosureOptimizer *optimizer,
                                DebugPublisher *debugPublisher, LoopClosureSteps::Hooks hooks)
        : steps(LoopClosureSteps::create(parameters, optimizer, debugPublisher, std::move(hooks))) {}

    Outcome relocalize(Map &map, KeyFrame &keyFrame, bool icpUsable) override {
        Outcome outcome;
        // Cleared before the steps run, which set it again when they place the key frame; after a
        // failure it stays false.
        state.tracking = false;
        outcome.placed = steps->relocalise(map, keyFrame, map.camera(0), icpUsable, outcome.snap, state, result);
        return outcome;
    }

    Outcome closeLoop(Map &map, KeyFrame &keyFrame, bool icpUsable) override {
        Outcome outcome;
        // Called only while tracking: a later relocalisation starts from re-recognition.
        state.tracking = true;
        state.localizedOnce = true;
        steps->closeLoop(map, keyFrame, map.camera(0), icpUsable, outcome.snap, result);
        // The steps reset the result when a call begins, so both flags belong to this key frame.
        // The ICP search runs just when the first way closed no loop, so at most one of them is
        // set.
        outcome.placed = result.loopClosed || result.icpLoopClosed;
        outcome.icpLoopClosed = result.icpLoopClosed;
        return outcome;
    }

private:
    std::unique_ptr<LoopClosureSteps> steps;
    PlacementState state;
    LoopClosureResult result;
};

} // namespace

std::unique_ptr<PlaceRecognition> makeLoopClosurePlaceRecognition(const odometry::Parameters &parameters,
                                                                  LoopClosureOptimizer *optimizer,
                                                                  DebugPublisher *debugPublisher,
                                                                  LoopClosureSteps::Hooks hooks) {
    return std::make_unique<LoopClosurePlaceRecognition>(parameters, optimizer, debugPublisher, std::move(hooks));
}

} // namespace slam
