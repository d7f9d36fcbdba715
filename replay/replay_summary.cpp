// The replay's account of itself: what reached the session, what came back,
// and, when a run failed, delivered nothing or stopped delivering, why.

#include <cstdio>
#include <string>

#include "replay/internal_replay_impl.hpp"
#include "odometry/visual_evidence.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// Outputs that stop this long before the last frame have ceased, not lagged.
constexpr double CEASED_SECONDS = 1.0;

// A pattern may use just the first number, since `snprintf` ignores surplus arguments. Text beyond
// 159 characters is cut off.
std::string format(const char *pattern, double a, double b = 0.0) {
    char text[160];
    std::snprintf(text, sizeof(text), pattern, a, b);
    return text;
}

} // namespace

// The first matching cause wins: an error, no output at all, useless cameras, then outputs that
// ceased early. An empty result means there is nothing to report.
std::string InternalReplayImpl::describeProblem(const std::string &error) const {
    if (!error.empty()) return "the replay failed: " + error;
    // Leaves before the counts are judged, so a replay that processes no lines is not reported as
    // having delivered nothing.
    if (!processLines) return "";
    // Each counter is read once, so the tests and the message built from them agree.
    const std::uint64_t frames = framesFed;
    const std::uint64_t imu = imuSamplesFed;
    const std::uint64_t outputs = outputsDelivered;
    int videoCamera = -1, videoFrame = -1;
    const bool videoEnded = notes->videoEnded(videoCamera, videoFrame);
    const std::string videoText =
        videoEnded ? "the video of camera " + std::to_string(videoCamera) +
                         " ended at frame #" + std::to_string(videoFrame)
                   : std::string();
    std::string cameras = visualEvidence ? visualEvidence->problem() : std::string();
    int depthCamera = -1;
    const std::uint64_t saturatedDepth = notes->saturatedDepth(depthCamera);
    // Saturated depth only adds detail to a camera problem already found; by itself it is not
    // reported.
    if (!cameras.empty() && saturatedDepth > 0) {
        cameras += "; " + std::to_string(saturatedDepth) + " depth maps of camera " +
                   std::to_string(depthCamera) +
                   " held 65535 at every pixel (a saturated or failed depth sensor) and gave "
                   "no depth";
    }
    // Skipped lines likewise never make a problem of their own; they are appended to the messages
    // below.
    const std::uint64_t skipped = reader ? reader->skippedLineCount() : 0;
    const std::string skippedText =
        skipped > 0 ? "; " + std::to_string(skipped) + " lines of data.jsonl were skipped (" +
                          reader->skippedLinesReport() + ")"
                    : std::string();

    // Follows the data's path and names the first input that is missing: frames, IMU samples, one
    // of the two sensor kinds, and only then the session itself.
    if (outputs == 0) {
        std::string why;
        // Tested first, so that an early close is not blamed on the recording.
        if (frames == 0 && stopRequested) {
            why = "the replay was closed before any frame reached the session";
        } else if (frames == 0) {
            why = videoEnded ? videoText + " before any frame could be fed"
                             : "no camera frame reached the session (data.jsonl has no usable "
                               "frames lines)";
        } else if (imu == 0) {
            why = "no IMU samples reached the session (data.jsonl has no usable gyroscope and "
                  "accelerometer lines)";
        } else if (gyroscopesFed == 0 || accelerometersFed == 0) {
            // The filter needs both: one kind alone never forms an IMU sample.
            why = std::to_string(frames) + " frames and " + std::to_string(imu) + " IMU samples " +
                  "were fed, but data.jsonl has no usable " +
                  (gyroscopesFed == 0 ? "gyroscope" : "accelerometer") + " lines";
        } else {
            why = std::to_string(frames) + " frames and " + std::to_string(imu) +
                  " IMU samples were fed, but the session produced no output";
            if (videoEnded) why += "; " + videoText;
            if (!cameras.empty()) why += "; " + cameras;
        }
        return "the replay delivered no output: " + why + skippedText;
    }
    // Outputs of dead reckoning alone are no tracking result.
    if (!cameras.empty()) return "the outputs rest on the IMU alone: " + cameras + skippedText;
    const double outputTime = lastOutputTime;
    const double frameTime = lastFrameTime;
    // With the last frame at 12.5 s, a last output at 11.2 s is 1.3 s behind and is reported; one
    // at 11.8 s is 0.7 s behind and counts as lag.
    if (frames > 0 && frameTime - outputTime > CEASED_SECONDS) {
        std::string why = "outputs ceased at " + format("%.3f s", outputTime) + " (frame #" +
                          std::to_string(lastOutputFrame.load()) + "), while frames were fed " +
                          "up to " + format("%.3f s", frameTime) + " (frame #" +
                          std::to_string(lastFrameNumber.load()) + ")";
        const double imuTime = lastImuTime;
        // An input that ran out explains the silence better than the tracker's state, so the IMU
        // and then the video are checked before lost tracking.
        if (imu == 0 || frameTime - imuTime > CEASED_SECONDS) {
            why += "; IMU samples ended at " + format("%.3f s", imuTime);
        } else if (videoEnded) {
            why += "; " + videoText;
        } else if (lastOutputLost) {
            why += ": the session lost tracking there, and delivers no outputs while lost "
                   "(settings outputWhenLost, restartOnLostTracking)";
        } else {
            why += ": the session stopped producing outputs (tracking failed or its outputs "
                   "were suppressed)";
        }
        return why + skippedText;
    }
    return "";
}

// Settles the verdict that `getSummary` returns from then on. `summaryMutex` is released while the
// problem is worked out and taken again to store it.
void InternalReplayImpl::summarizeEnd() {
    std::string error;
    {
        std::lock_guard<std::mutex> lock(summaryMutex);
        if (summarized) return;
        error = failure;
    }
    const std::string problem = describeProblem(error);
    // Kept apart from the text, because `describeProblem` may have reported another cause first,
    // such as an error, while the cameras still decide `failed`.
    const bool camerasUseless = visualEvidence && !visualEvidence->problem().empty();
    {
        std::lock_guard<std::mutex> lock(summaryMutex);
        // Set under the same lock as the text, so `getSummary` cannot see the flag without its
        // problem.
        summarized = true;
        endProblem = problem;
        camerasContributedNothing = camerasUseless;
    }
    if (!problem.empty()) {
        util::warn("Replay: %s%s", problem.c_str(), problem.back() == '.' ? "" : ".");
    }
}

// May be called while the replay runs: the counts are then those reached so far, and `problem`
// holds at most the failure.
tervalo::ReplaySummary InternalReplayImpl::getSummary() const {
    tervalo::ReplaySummary summary;
    summary.ended = finished;
    summary.outputs = outputsDelivered;
    summary.framesFed = framesFed;
    summary.imuSamplesFed = imuSamplesFed;
    // The reader counts on the reading thread; read its count once it is done.
    summary.skippedLines = finished && reader ? reader->skippedLineCount() : 0;
    std::lock_guard<std::mutex> lock(summaryMutex);
    // `problem` can be filled while `failed` is false: outputs that merely ceased early are
    // described but do not count as a failure.
    summary.failed = !failure.empty() || camerasContributedNothing;
    summary.problem = summarized ? endProblem
                                 : (failure.empty() ? std::string() : "the replay failed: " + failure);
    return summary;
}

} // namespace odometry
