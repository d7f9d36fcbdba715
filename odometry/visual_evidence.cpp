/*
 * Counts how far each frame got towards a visual update and turns the counts into one explanation.
 * addFrame collects until the first success, which freezes the counts; problem names the earliest
 * stage that failed throughout. The lock keeps the counters consistent with each other when writer
 * and reader run on different threads.
 */
#include "odometry/visual_evidence.hpp"

#include <cstdio>

namespace odometry {

VisualEvidence::VisualEvidence(int maxTrackedFeatures, int minTrackObservations)
    : maxTrackedFeatures(maxTrackedFeatures), minTrackObservations(minTrackObservations) {}

void VisualEvidence::addFrame(double time, const Frame &frame, double windowSeconds) {
    std::lock_guard<std::mutex> lock(mutex);
    // The frame that brings the first success is still counted; later ones are not.
    if (updateSeen) return;
    if (frames == 0) firstTime = time;
    ++frames;
    lastTime = time;
    window = windowSeconds;
    if (frame.uniform) ++uniformFrames;
    if (frame.featuresDetected) ++framesWithFeatures;
    if (frame.featuresTracked) ++framesWithTracks;
    updateSeen = frame.visualUpdate;
}

bool VisualEvidence::visualUpdateSeen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return updateSeen;
}

std::string VisualEvidence::problem() const {
    std::lock_guard<std::mutex> lock(mutex);
    const double span = lastTime - firstTime;
    // The negated comparison makes a NaN span report nothing too. A single frame has span 0 and
    // stays silent for a window of zero or more.
    if (updateSeen || frames == 0 || !(span > window)) return "";
    char head[160];
    std::snprintf(head, sizeof(head),
                  "the cameras contributed nothing: no visual update succeeded in %llu frames "
                  "(%.2f s); ",
                  static_cast<unsigned long long>(frames), span);
    std::string why;
    // A cause is named only if it held in the whole run. With 99 uniform frames out of 100 and
    // features in none, the feature message is chosen.
    if (uniformFrames == frames) {
        why = "every camera frame is uniform (a black, white or flat image)";
    } else if (framesWithFeatures == 0) {
        why = maxTrackedFeatures <= 0 ? "no features were detected (setting `maxTrackedFeatures` "
                                        "is " + std::to_string(maxTrackedFeatures) + ")"
                                      : "no features were detected in the frames";
    } else if (framesWithTracks == 0) {
        why = "features were detected, but none was followed over " +
              std::to_string(minTrackObservations) +
              " frames (image noise, images that change completely between frames, or a "
              "calibration that places the features outside the camera model)";
    } else {
        why = "features were tracked, but the visual updates could use none of them: the "
              "tracks fit no camera motion (image noise, or a calibration unusable for them: "
              "check the focal lengths, the distortion, imuToCamera and the stereo baseline)";
    }
    return head + why;
}

} // namespace odometry
