#ifndef TERVALO_SLAM_LOOP_CLOSURE_PLACE_RECOGNITION_HPP
#define TERVALO_SLAM_LOOP_CLOSURE_PLACE_RECOGNITION_HPP

// The built-in place recognition of the synchronous SLAM: relocalisation and
// loop closure through the loop-closure steps, accepted by the synchronous
// SLAM's loop-closure optimiser (which landmark localisation shares). It owns
// the relocalisation-failure count. Owned by the synchronous SLAM and called
// on the SLAM thread; the parameters, the optimiser and the publisher (may be
// null) outlive it.

#include <memory>

#include "slam/loop_closure_steps.hpp"
#include "slam/sync_slam_components.hpp"

namespace slam {

std::unique_ptr<PlaceRecognition> makeLoopClosurePlaceRecognition(const odometry::Parameters &parameters,
                                                                  LoopClosureOptimizer *optimizer,
                                                                  DebugPublisher *debugPublisher,
                                                                  LoopClosureSteps::Hooks hooks);

} // namespace slam

#endif
