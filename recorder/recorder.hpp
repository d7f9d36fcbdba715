#ifndef TERVALO_RECORDER_RECORDER_HPP
#define TERVALO_RECORDER_RECORDER_HPP

// recorder::Recorder writes one live session into a recording folder: every
// input becomes one line of the JSON-lines file (data.jsonl), camera images go
// to per-camera video files, and the calibration and configuration texts are
// copied beside them.
//
// The live session owns its recorder (std::unique_ptr). Record operations may
// be called from any thread: they copy their arguments, queue the line on the
// recorder's single writer thread and return without waiting, so lines appear
// in call order. The frame operations also hand their images to the video
// writers on the calling thread; frame operations must not run concurrently
// with each other. Destruction closes the videos, writes every line still
// queued and closes the lines file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tervalo/bitmap.hpp"
#include "tervalo/inputs.hpp"
#include "tervalo/types.hpp"
#include "util/optional.hpp"

namespace odometry {
struct Parameters;
}

namespace tervalo {
class VioOutput;
}

namespace recorder {

// Pinhole intrinsics of a recorded frame, in pixels.
struct Intrinsics {
    double focalLengthX = 0;
    double focalLengthY = 0;
    double principalPointX = 0;
    double principalPointY = 0;
};

class Recorder {
public:
    // Creates the folder (with its parents) and a recorder writing `fileName`
    // in it (the system passes "data.jsonl"); the file is truncated and starts
    // with the header line. Throws std::invalid_argument for invalid video
    // settings.
    static std::unique_ptr<Recorder> build(const std::string &folder,
                                           const odometry::Parameters &parameters,
                                           const std::string &fileName);

    virtual ~Recorder() = default;

    virtual void recordAcc(double t, const tervalo::Vector3d &v) = 0;
    virtual void recordGyro(double t, const tervalo::Vector3d &v) = 0;
    virtual void recordMagnetometer(double t, const tervalo::Vector3d &v) = 0;
    virtual void recordWorldMagneticField(double t, const tervalo::Vector3d &v) = 0;
    virtual void recordGlobalPose(const tervalo::InputGlobalPose &pose) = 0;
    virtual void recordAltitude(double t, float altitude) = 0;
    virtual void recordHeading(double t, float heading) = 0;
    // A negative camera index stands for the vpsDefaultCameraIndex setting.
    virtual void recordVps(double t, const std::vector<tervalo::CameraRayToWgsMatch> &matches,
                           int cameraInd) = 0;
    virtual void recordVps(double t, const std::vector<tervalo::CameraRayTo3DMatch> &matches,
                           int cameraInd) = 0;
    virtual void recordBarometer(double t, double pressureHectopascals,
                                 Optional<double> temperatureKelvins) = 0;

    // Frame operations. Image pointers may be null (no image); images are
    // read during the call only. fps is the recording frame rate handed to
    // the video writers. Exceptions of the video writers (unsupported
    // formats, a missing ffmpeg) reach the caller and no frame line is written.
    virtual void recordMonoFrame(double t, int width, int height,
                                 const tervalo::MonocularFeature *features, std::size_t featureCount,
                                 const std::uint8_t *data, const Intrinsics *intrinsics,
                                 tervalo::ColorFormat format, double fps) = 0;
    virtual void recordMonoFrame(double t, int width, int height, const std::uint8_t *data,
                                 const Intrinsics *intrinsics, tervalo::ColorFormat format,
                                 double fps) = 0;
    virtual void recordMonoFeatures(double t, int width, int height,
                                    const tervalo::MonocularFeature *features,
                                    std::size_t featureCount) = 0;
    virtual void recordStereoFeatures(double t, int width, int height,
                                      const tervalo::StereoFeature *features,
                                      std::size_t featureCount) = 0;
    virtual void recordStereoFrame(double t, int width, int height, const std::uint8_t *firstData,
                                   const std::uint8_t *secondData, const Intrinsics *firstIntrinsics,
                                   const Intrinsics *secondIntrinsics, tervalo::ColorFormat format,
                                   double fps) = 0;
    // Depth at camera 0, colour images at cameras 1 and 2 (same size as the depth).
    virtual void recordDepthFeatureFrame(double t, int width, int height,
                                         const tervalo::MonocularFeature *features,
                                         std::size_t featureCount, const std::uint8_t *depthData,
                                         tervalo::ColorFormat depthFormat,
                                         const std::uint8_t *firstColorData,
                                         const std::uint8_t *secondColorData,
                                         tervalo::ColorFormat colorFormat, double depthScale,
                                         double fps) = 0;
    virtual void recordUnalignedStereoDepth(double t, int width, int height,
                                            const tervalo::MonocularFeature *features,
                                            std::size_t featureCount, int depthWidth,
                                            int depthHeight, const std::uint8_t *depthData,
                                            tervalo::ColorFormat depthFormat, double depthScale,
                                            const std::uint8_t *colorData,
                                            tervalo::ColorFormat colorFormat, double fps) = 0;
    // Colour at camera 0, depth at camera 1.
    virtual void recordRGBDFrameMaybeAligned(double t, int colorWidth, int colorHeight,
                                             int depthWidth, int depthHeight,
                                             const std::uint8_t *colorData,
                                             const std::uint8_t *depthData,
                                             tervalo::ColorFormat colorFormat,
                                             tervalo::ColorFormat depthFormat, double depthScale,
                                             double fps, bool aligned) = 0;
    // Two lines: cameras 0, 1, 2 then 3, 4, 5.
    virtual void recordDepthFeatureFramePair(
        double t, int width, int height, const tervalo::MonocularFeature *firstFeatures,
        const tervalo::MonocularFeature *secondFeatures, std::size_t firstFeatureCount,
        std::size_t secondFeatureCount, const std::uint8_t *firstDepthData,
        const std::uint8_t *secondDepthData, tervalo::ColorFormat depthFormat,
        const std::uint8_t *colorData1, const std::uint8_t *colorData2,
        const std::uint8_t *colorData3, const std::uint8_t *colorData4,
        tervalo::ColorFormat colorFormat, double depthScale, double fps) = 0;
    // Frame i of the set is camera i.
    virtual void recordFrameSet(const tervalo::InputFrameSet &frameSet, double fps) = 0;

    // Keeps the output's JSON text (taken on the calling thread) as one line.
    virtual void recordVioOutput(std::shared_ptr<const tervalo::VioOutput> output) = 0;
    virtual void recordPose(std::string name, tervalo::Pose pose) = 0;
    virtual void recordPoseWgs(std::string name, double t, tervalo::WgsCoordinates coordinates,
                               tervalo::Quaternion orientation) = 0;
    virtual void recordExternalPose(const tervalo::Pose &pose,
                                    const tervalo::Matrix3d &positionCovariance,
                                    double orientationVariance) = 0;
    virtual void recordVelocity(double t, const tervalo::Vector3d &velocity,
                                const tervalo::Matrix3d &covariance) = 0;
    virtual void recordSpeed(double t, double speed, double variance) = 0;
    // The text must hold one JSON value; a multi-line text is written compactly.
    virtual void recordJsonString(const std::string &json) = 0;
    virtual void recordJson(const nlohmann::json &json) = 0;

    // Copies into the folder, done when the call returns: the text and one newline.
    virtual void recordCalibrationJson(const std::string &text) = 0;  // calibration.json
    virtual void recordCalibration(const std::string &text) = 0;  // calibration.json
    virtual void recordConfigurationJson(const std::string &text) = 0;  // configuration.json
    virtual void recordConfigurationYaml(const std::string &text) = 0;  // vio_config.yaml

    // The RGB-D operation under the name the live session uses.
    void recordRgbdFrame(double t, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                         const std::uint8_t *colorData, const std::uint8_t *depthData,
                         tervalo::ColorFormat colorFormat, tervalo::ColorFormat depthFormat,
                         double depthScale, double fps, bool aligned) {
        recordRGBDFrameMaybeAligned(t, colorWidth, colorHeight, depthWidth, depthHeight, colorData,
                                    depthData, colorFormat, depthFormat, depthScale, fps, aligned);
    }
};

} // namespace recorder

#endif
