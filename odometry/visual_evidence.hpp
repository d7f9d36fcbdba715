#ifndef TERVALO_ODOMETRY_VISUAL_EVIDENCE_HPP
#define TERVALO_ODOMETRY_VISUAL_EVIDENCE_HPP

// odometry::VisualEvidence: what the cameras gave the odometry until its
// first successful visual update (uniform frames, detected features, tracks
// long enough for an update), so that a run whose cameras contributed
// nothing can say why. The EKF session writes it on the odometry thread; the
// session's owners read it from any thread, also after the session is gone
// (shared ownership). Every operation locks.

#include <cstdint>
#include <mutex>
#include <string>

namespace odometry {

class VisualEvidence {
public:
    // What one processed frame set showed.
    struct Frame {
        // Every image of the set is flat (black, white, one grey).
        bool uniform = false;
        // The tracker delivered usable features.
        bool featuresDetected = false;
        // Some feature was followed over enough frames for a visual update.
        bool featuresTracked = false;
        // A visual update used tracks.
        bool visualUpdate = false;
    };

    // The tracker's feature budget (0 explains an empty tracker) and the
    // number of frames a track needs for a visual update.
    VisualEvidence(int maxTrackedFeatures, int minTrackObservations);

    // Once per processed frame set. `windowSeconds`: how long frames may come
    // without a visual update before that is a problem.
    void addFrame(double time, const Frame &frame, double windowSeconds);
    // Some visual update has succeeded; frames need no further inspection.
    bool visualUpdateSeen() const;
    // Empty unless frames came for longer than the window and no visual
    // update ever succeeded; then why, e.g. "every camera frame is uniform".
    std::string problem() const;

private:
    const int maxTrackedFeatures;
    const int minTrackObservations;
    mutable std::mutex mutex;
    std::uint64_t frames = 0;
    std::uint64_t uniformFrames = 0;
    std::uint64_t framesWithFeatures = 0;
    std::uint64_t framesWithTracks = 0;
    bool updateSeen = false;
    double firstTime = 0.0;
    double lastTime = 0.0;
    double window = 0.0;
};

} // namespace odometry

#endif
