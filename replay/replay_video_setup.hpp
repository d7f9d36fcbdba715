#ifndef TERVALO_REPLAY_REPLAY_VIDEO_SETUP_HPP
#define TERVALO_REPLAY_REPLAY_VIDEO_SETUP_HPP

// What a replay prepares about images before it builds its session: one
// video input per replayed camera, the size at which each camera's images
// are fed, the frame stride that thins the data to a target frame rate, and
// the auxiliary RGB camera with its video. Made on the replay's constructing
// thread; the set-up is then owned by the frame-reading filter.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "api/internal_api.hpp"
#include "replay/video_input.hpp"

struct CommandLineParameters;

namespace odometry {

class InputI;

struct ReplayCameraImage {
    // The size at which the camera's images are fed.
    int width = 0;
    int height = 0;
    // The decoded size.
    int videoWidth = 0;
    int videoHeight = 0;
    // Fed size over decoded size.
    double scale = 1.0;
};

struct ReplayVideoSetup {
    // Keep every frameStride-th frame; -1 keeps every frame.
    int frameStride = -1;
    std::map<int, ReplayCameraImage> cameraImages;
    std::map<int, std::unique_ptr<VideoInput>> videoInputs;
};

// Video inputs for the cameras that `reader` has videos of (all with
// useStereo, else camera 0), written into `videoCameras`; the camera sizes of
// `calibration` serve raw videos without a sidecar. `rgbVideo` becomes the
// folder's rgb_video.mp4 input when there is one. Video errors propagate; a
// calibration that is not an object fails with the JSON library's type error.
std::unique_ptr<ReplayVideoSetup> setUpReplayVideo(const std::string &dataFolder,
                                                   bool allowFfmpeg,
                                                   const CommandLineParameters &parameters,
                                                   InputI &reader,
                                                   const nlohmann::json &calibration,
                                                   std::vector<int> &videoCameras,
                                                   std::unique_ptr<VideoInput> &rgbVideo);

// The first "auxiliary" camera of the calibration: its model and
// `rgbToPrimary` (RGB camera frame to primary camera frame; a 3x3 matrix
// fills the rotation block of an identity). False, and nothing written, when
// the calibration has no "auxiliary" cameras. Malformed entries throw.
bool readAuxiliaryCamera(const nlohmann::json &calibration, Eigen::Matrix4d &rgbToPrimary,
                         std::shared_ptr<api::InternalAPI::CameraImpl> &camera);

} // namespace odometry

#endif
