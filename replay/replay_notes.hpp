#ifndef TERVALO_REPLAY_REPLAY_NOTES_HPP
#define TERVALO_REPLAY_REPLAY_NOTES_HPP

// ReplayNotes: what the input chain saw that explains a replay's outcome
// (a camera's video ending, depth maps without depth), kept for the replay's
// summary. Owned jointly by the replay and its frame-reading filter; written
// on the reading thread, read by any thread under its mutex.

#include <cstdint>
#include <mutex>

namespace odometry {

class ReplayNotes {
public:
    // The first frame that a camera's video could not deliver; later calls
    // keep the first note.
    void noteVideoEnded(int camera, int frameNumber) {
        std::lock_guard<std::mutex> lock(mutex);
        if (videoEndedCamera >= 0) return;
        videoEndedCamera = camera;
        videoEndedFrame = frameNumber;
    }

    // A depth map of the camera held no depth at all (saturated everywhere).
    void noteSaturatedDepth(int camera) {
        std::lock_guard<std::mutex> lock(mutex);
        ++saturatedDepthMaps;
        saturatedDepthCamera = camera;
    }

    // The number of such depth maps, and the camera of the last.
    std::uint64_t saturatedDepth(int &camera) const {
        std::lock_guard<std::mutex> lock(mutex);
        camera = saturatedDepthCamera;
        return saturatedDepthMaps;
    }

    // False when no video ended early.
    bool videoEnded(int &camera, int &frameNumber) const {
        std::lock_guard<std::mutex> lock(mutex);
        camera = videoEndedCamera;
        frameNumber = videoEndedFrame;
        return videoEndedCamera >= 0;
    }

private:
    mutable std::mutex mutex;
    int videoEndedCamera = -1;
    int videoEndedFrame = -1;
    std::uint64_t saturatedDepthMaps = 0;
    int saturatedDepthCamera = -1;
};

} // namespace odometry

#endif
