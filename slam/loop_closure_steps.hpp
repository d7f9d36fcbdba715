#ifndef TERVALO_SLAM_LOOP_CLOSURE_STEPS_HPP
#define TERVALO_SLAM_LOOP_CLOSURE_STEPS_HPP

// slam::LoopClosureSteps: what the synchronous SLAM does with a new key frame
// K beyond local-map tracking. Not placed in the map: `relocalise` looks for
// a known place (re-recognition, then single-shot localisation before the
// first placement and after repeated failures) and places K there. Placed:
// `closeLoop` looks for a loop (re-recognition, else ICP proximity), lets the
// loop-closure optimiser accept it and writes the loop-closure record. Where
// the key frames follow the odometry, a key frame the odometry made in its
// first seconds, before its tilt and scale settled, is no loop target, and
// K takes half of a closed loop's correction and the old place, fading with
// time from the loop's target, the other half. ICP
// and local-map tracking come in as hooks (empty: not available); a debug
// sink gets K's image after each match. Owned by the synchronous SLAM; SLAM
// thread only.

#include <functional>
#include <memory>

#include "slam/loop_closure/re_recognition.hpp"
#include "util/se3.hpp"

namespace cv {
class Mat;
}
namespace odometry {
struct Parameters;
}

namespace slam {

struct Map;
struct KeyFrame;
struct Camera;
class DebugPublisher;
class LoopClosureOptimizer;

// An ICP alignment of K against another key frame.
struct KeyFrameAlignment {
    bool success = false;
    // K's body pose in the other key frame's body frame.
    util::SE3 relativePose;
    // The key frame aligned to (proximity search); null when none.
    const KeyFrame *keyFrame = nullptr;
};

struct LoopClosureResult {
    bool loopClosed = false;
    const KeyFrame *candidate = nullptr;
    bool icpUsed = false;
    KeyFrameAlignment candidateAlignment;
    bool icpSearchTried = false;
    bool icpLoopClosed = false;
    const KeyFrame *icpCandidate = nullptr;
    KeyFrameAlignment icpLoopResult;
};

// The synchronous SLAM's placement state that the steps update.
struct PlacementState {
    bool tracking = false;
    bool localizedOnce = false;
    int relocalizationFailures = 0;
    int trackingFailures = 0;
};

class LoopClosureSteps {
public:
    struct Hooks {
        // Local-map tracking of K after a match (required for relocalisation).
        std::function<bool(Map &, KeyFrame &)> localMapTracking;
        // ICP refinement of K against a candidate from a pose estimate of K.
        std::function<KeyFrameAlignment(Map &, const KeyFrame &candidate, const KeyFrame &keyFrame,
                                        const util::SE3 &estimate)>
            refineLoopClosureTransform;
        // ICP search for a key frame near K.
        std::function<KeyFrameAlignment(Map &, const KeyFrame &keyFrame)> proximityDetection;
        // The first camera's image of K for the debug channels; null when none.
        std::function<const cv::Mat *()> debugImage;
        // K was placed by the odometry's own motion (empty: no).
        std::function<bool()> keyFramesFollowOdometry;
    };

    // `optimizer` (the synchronous SLAM's) outlives the steps; the publisher may be null.
    static std::unique_ptr<LoopClosureSteps> create(const odometry::Parameters &parameters,
                                                    LoopClosureOptimizer *optimizer, DebugPublisher *debugPublisher,
                                                    Hooks hooks);

    virtual ~LoopClosureSteps() = default;

    // True when K was placed; otherwise K's map pose is as before. `snap`
    // asks for the odometry-to-map correction to be set at once.
    virtual bool relocalise(Map &map, KeyFrame &keyFrame, const Camera &camera, bool icpUsable, bool &snap,
                            PlacementState &state, LoopClosureResult &result) = 0;
    virtual void closeLoop(Map &map, KeyFrame &keyFrame, const Camera &camera, bool icpUsable, bool &snap,
                           LoopClosureResult &result) = 0;
    // The last re-recognition outcome.
    virtual const ReRecognition::Result &reRecognitionResult() const = 0;
};

} // namespace slam

#endif
