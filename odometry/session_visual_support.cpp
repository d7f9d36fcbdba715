// The EKF session's account of its visual support: whether the cameras have
// supported the filter for an output to be called tracking, and the evidence
// of what they gave until the first visual update did.

#include <algorithm>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "odometry/session_implementation.hpp"
#include "odometry/visual_evidence.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "util/bitmap.hpp"

namespace odometry {
namespace {

// Below this standard deviation of every channel an image shows nothing.
constexpr double FLAT_IMAGE_DEVIATION = 1.0;

bool isFlatImage(const tracker::Frame *frame) {
    if (!frame || !frame->bitmap || frame->bitmap->isEmpty()) return false;
    cv::Scalar mean, deviation;
    cv::meanStdDev(frame->bitmap->asMat(), mean, deviation);
    for (int c = 0; c < 4; ++c) {
        if (!(deviation[c] < FLAT_IMAGE_DEVIATION)) return false;
    }
    return true;
}

} // namespace

std::shared_ptr<const VisualEvidence> SessionImplementation::visualEvidence() const {
    return ctx->visualEvidence;
}

bool SessionImplementation::visualSupportExpected() const {
    return parameters->odometry.visualUpdateEnabled &&
           parameters->odometry.trackingQualityVisualUpdateCheck;
}

double SessionImplementation::visualSupportWindowSeconds() {
    // The span of the tracking-quality estimator's visual-update window.
    const ParametersOdometry &o = parameters->odometry;
    const double fps = frameRate->fps();
    const double period = std::max(1, o.visualUpdateEveryNthFrame);
    return o.trackingQualityVisualUpdateWindowSeconds +
           (fps > 0.0 ? o.trackingQualityVisualUpdateWindowBase * period / fps : 0.0);
}

void SessionImplementation::noteVisualSupport(double t, bool visualUpdate, bool supported) {
    visualUpdateSeen = visualUpdateSeen || visualUpdate;
    if (!visualSupportTimeSet || supported) {
        visualSupportTime = t;
        visualSupportTimeSet = true;
    }
    VisualEvidence &evidence = *ctx->visualEvidence;
    if (!visualSupportExpected() || evidence.visualUpdateSeen()) return;
    VisualEvidence::Frame frame;
    frame.visualUpdate = visualUpdate;
    frame.uniform = !vioFrames.empty() && std::all_of(vioFrames.begin(), vioFrames.end(), isFlatImage);
    const auto needed = static_cast<std::uint64_t>(
        std::max(1, parameters->odometry.minTrackObservations));
    // Features the tracker dropped (outside the camera model, lost) count
    // as detected: the images had something to detect.
    frame.featuresDetected = !trackerOutput.features.empty();
    for (const tracker::Feature &feature : trackerOutput.features) {
        if (feature.isAlive() && feature.age + 1 >= needed) frame.featuresTracked = true;
    }
    evidence.addFrame(t, frame, visualSupportWindowSeconds());
}

bool SessionImplementation::visualSupportStale(double t) {
    // Once the cameras have corrected the filter, a stretch without visual
    // updates (a plain wall, covered lenses) is dead reckoning on learnt
    // biases and velocity: the tracking-quality estimator's visual-update
    // term judges how long that holds (degraded, then lost). Before that,
    // IMU-only outputs have nothing learnt to stand on.
    return visualSupportExpected() && !visualUpdateSeen && visualSupportTimeSet &&
           t - visualSupportTime > visualSupportWindowSeconds();
}

} // namespace odometry
