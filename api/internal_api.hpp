#ifndef TERVALO_API_INTERNAL_API_HPP
#define TERVALO_API_INTERNAL_API_HPP

// The session's internal interfaces. tervalo::Vio <- api::PollingAPI (polling
// for outputs, used by the DepthAI session) <- api::InternalAPI (recording
// without processing, lidar, ready-made frame sets, debug and visualization
// hooks, used by the replay). The live session implements all three; its
// caller owns it and serialises its input calls, as for tervalo::Vio.
// The nested types are the concrete records behind the public output and
// camera types (api/output.hpp, api/camera_impl.hpp) and the session's
// construction record (api/debug_parameters.hpp).

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "api/camera_parameters.hpp"
#include "config/camera_calibration.hpp"
#include "tervalo/vio.hpp"

namespace odometry {
struct DebugAPI;
class VisualEvidence;
}

namespace recorder {
struct Intrinsics;
}

namespace tracker {
class FrameSet;
}

namespace util {
struct LidarSample;
}

namespace api {

class VisualizationHelper;

class PollingAPI : public tervalo::Vio {
public:
    // A polled output is waiting.
    virtual bool hasOutput() = 0;
    // The oldest polled output, empty when none; never waits.
    virtual std::shared_ptr<const tervalo::VioOutput> getOutput() = 0;
    // Waits for a polled output; empty once the session stops.
    virtual std::shared_ptr<const tervalo::VioOutput> waitForOutput() = 0;
    // Ends polling before the session is destroyed: wakes every waitForOutput
    // with an empty result; from then on nothing is polled. Lets an owner
    // that closes the session from another thread release its waiters.
    virtual void stopPolling() = 0;
};

class InternalAPI : public PollingAPI {
public:
    // The cameras behind tervalo::Camera (api/camera_impl.hpp).
    class CameraImpl;
    class ScaledCamera;
    // The concrete VioOutput (api/output.hpp).
    class Output;
    // What the builder hands to the session (api/debug_parameters.hpp).
    struct DebugParameters;

    using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

    // A new live session: the builder's last step. Failures throw; a
    // recorder made before the failure may have created its folder.
    static std::unique_ptr<InternalAPI> create(const DebugParameters &debugParameters,
                                               std::unique_ptr<tervalo::Frontend> frontend,
                                               const CameraCalibrations &cameras);

    using PollingAPI::addFrameSet;

    // Writes frames to the recording only (never to the odometry). The
    // ignored arguments are part of the signature. Needs a recorder and the
    // first intrinsics; a second image needs the first image and the second
    // intrinsics.
    virtual void recordFrames(double time, double ignored, const recorder::Intrinsics *first,
                              const recorder::Intrinsics *second, int colorFormat,
                              const void *ignoredPointer, tervalo::Bitmap *firstImage,
                              tervalo::Bitmap *secondImage) = 0;
    // recordFrames with intrinsics (f, f, -1, -1).
    virtual void recordFramesWithFocalLength(double time, double ignored, double firstFocalLength,
                                             double secondFocalLength, int colorFormat,
                                             const void *ignoredPointer,
                                             tervalo::Bitmap *firstImage,
                                             tervalo::Bitmap *secondImage) = 0;
    // Copied into a pooled sample; only with useLidar, never recorded.
    virtual void addLidar(const util::LidarSample &sample) = 0;
    // A mono frame from caller memory with its own intrinsics (negative
    // values: from the calibration); `index` is the frame number.
    virtual void addFrameFromBuffer(double time, const CameraParameters *cameraParameters,
                                    int width, int height, const unsigned char *data,
                                    tervalo::ColorFormat format, int index) = 0;
    // A copy of the frame set is processed (all frames with useStereo, else the first).
    virtual void addFrameSet(const tracker::FrameSet &frameSet) = 0;
    // The debug interface must outlive the session.
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    // Called with every processed frame set on the input thread; also makes
    // the frame inputs keep colour copies of their images.
    virtual void setFrameSetCallback(const FrameSetCallback &callback) = 0;
    virtual void setVisualizationEnabled(bool enabled) = 0;
    // One line of the recording (nothing without a recording folder).
    virtual void recordJson(const nlohmann::json &json) = 0;
    // The session's helper, made at 320 x 200 when it has none; owned by the session.
    virtual VisualizationHelper *getVisualizationHelper() = 0;
    // What the cameras gave the odometry (odometry/visual_evidence.hpp); null
    // when the odometry keeps no such record. Shared: it outlives the session.
    virtual std::shared_ptr<const odometry::VisualEvidence> visualEvidence() { return nullptr; }
};

} // namespace api

#endif
