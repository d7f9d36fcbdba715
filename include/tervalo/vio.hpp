#ifndef TERVALO_API_VIO_HPP
#define TERVALO_API_VIO_HPP

// tervalo::Vio, the live session, and its builder. A session is made only by
// Vio::builder() ... build(); the caller owns it (std::unique_ptr) and
// destroying it stops its threads. Input calls run on the caller's thread
// and must not overlap one another (the caller serialises them); outputs
// arrive through the output callback on the session's delivery threads (or
// on the input thread when output threads are off). Pixel buffers, feature
// arrays and input records are read during the call only.
//
// Builders are small values sharing one data record: every setter returns a
// copy of the builder, and copies see each other's settings. A builder has
// no lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tervalo/auto_exposure_output.hpp"
#include "tervalo/bitmap.hpp"
#include "tervalo/frontend.hpp"
#include "tervalo/input_frame_set.hpp"
#include "tervalo/inputs.hpp"
#include "tervalo/mapping.hpp"
#include "tervalo/types.hpp"
#include "tervalo/vio_output.hpp"

namespace tervalo {

// A visualization of a session; no kind is available in this build.
class Visualization {
public:
    virtual ~Visualization() = default;
};

class Vio {
public:
    class Builder;
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
    using AutoExposureCallback = std::function<void(const AutoExposureOutput &)>;

    static Builder builder();

    virtual ~Vio();

    // Before the first output; not with polling (pollVioOutputs).
    virtual void setOutputCallback(const OutputCallback &callback) = 0;

    // Sensor inputs. Times are seconds on one clock shared by all inputs.
    virtual void addAcc(double time, const Vector3d &acceleration) = 0;
    virtual void addGyro(double time, const Vector3d &angularRate) = 0;
    // Temperature 0 or below: unknown.
    virtual void addBarometer(double time, double pressureHectopascals,
                              double temperatureKelvins) = 0;
    virtual void addMagnetometer(double time, const Vector3d &field) = 0;
    virtual void addWorldMagneticField(double time, const Vector3d &field) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    // Compass heading in degrees; needs imuForward in the calibration.
    virtual void addHeading(double time, float heading) = 0;
    virtual void addGnssWithOrientation(double time, const WgsCoordinates &coordinates,
                                        const Quaternion &orientation,
                                        const Matrix3d &positionCovariance,
                                        double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates,
                         const Matrix3d &positionCovariance) = 0;
    virtual void addGlobalPose(const InputGlobalPose &pose) = 0;
    virtual void addFrameCameraRaysTo3D(double time, const std::vector<CameraRayTo3DMatch> &matches,
                                        int cameraIndex) = 0;
    virtual void addFrameCameraRaysToWgs(double time,
                                         const std::vector<CameraRayToWgsMatch> &matches,
                                         int cameraIndex) = 0;

    // Frame inputs. Pixel data are packed rows in the given format; the
    // frame number (0 or above) becomes the tag of the outputs of the frame.
    virtual void addMonoFeatureFrame(double time, int width, int height,
                                     const MonocularFeature *features, std::size_t featureCount,
                                     const unsigned char *data, ColorFormat format,
                                     int frameNumber) = 0;
    virtual void addMonoFeatures(double time, int width, int height,
                                 const MonocularFeature *features, std::size_t featureCount,
                                 int frameNumber) = 0;
    virtual void addMonoFrame(double time, int width, int height, const unsigned char *data,
                              ColorFormat format, int frameNumber) = 0;
    virtual void addStereoFeatureFrames(double time, int width, int height,
                                        const StereoFeature *features, std::size_t featureCount,
                                        const unsigned char *firstData,
                                        const unsigned char *secondData, ColorFormat format,
                                        int frameNumber) = 0;
    virtual void addStereoFeatures(double time, int width, int height,
                                   const StereoFeature *features, std::size_t featureCount,
                                   int frameNumber) = 0;
    virtual void addStereoFrame(double time, int width, int height, const unsigned char *firstData,
                                const unsigned char *secondData, ColorFormat format,
                                int frameNumber) = 0;
    virtual void addDepthFeatureFrame(double time, int width, int height,
                                      const MonocularFeature *features, std::size_t featureCount,
                                      const unsigned char *depthData, ColorFormat depthFormat,
                                      const unsigned char *firstData,
                                      const unsigned char *secondData, ColorFormat imageFormat,
                                      double depthScale, int frameNumber) = 0;
    virtual void addUnalignedDepthFeatureFrame(double time, int width, int height,
                                               const MonocularFeature *features,
                                               std::size_t featureCount, int depthWidth,
                                               int depthHeight, const unsigned char *depthData,
                                               ColorFormat depthFormat, double depthScale,
                                               const unsigned char *imageData,
                                               ColorFormat imageFormat, int frameNumber) = 0;
    virtual void addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth,
                              int depthHeight, const unsigned char *colorData,
                              const unsigned char *depthData, ColorFormat colorFormat,
                              ColorFormat depthFormat, double depthScale, int frameNumber) = 0;
    virtual void addFrameRGBDEqualSize(double time, int width, int height,
                                       const unsigned char *colorData,
                                       const unsigned char *depthData, ColorFormat colorFormat,
                                       ColorFormat depthFormat, double depthScale,
                                       int frameNumber) = 0;
    virtual void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight,
                                       int depthWidth, int depthHeight,
                                       const unsigned char *colorData,
                                       const unsigned char *depthData, ColorFormat colorFormat,
                                       ColorFormat depthFormat, double depthScale,
                                       int frameNumber) = 0;
    virtual void addFrameSet(const InputFrameSet *frameSet) = 0;

    // An extra output at `time` carrying `tag`.
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                                 double orientationVariance) = 0;
    virtual void addVelocity(double time, const Vector3d &velocity,
                             const Matrix3d &covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;

    // Always throws: no visualization type exists in this build.
    virtual std::shared_ptr<Visualization> createVisualization(const std::string &type) = 0;
    // One line of the recording (nothing without a recording folder).
    virtual void recordJsonString(const std::string &json) = 0;
};

class Vio::Builder {
public:
    // The shared record of the settings (api::BuilderData).
    class Data {
    public:
        virtual ~Data();
    };

    explicit Builder(std::shared_ptr<Data> data);

    Builder setConfigurationYAML(const std::string &text);
    Builder setConfigurationJSON(const std::string &text);
    Builder setCalibrationJSON(const std::string &text);
    // The calibration for images `width` pixels wide (the first camera's
    // imageWidth sets the scale); the height takes no part.
    Builder setCalibrationJSONScaled(const std::string &text, int width, int height);
    Builder setRecordingFolder(const std::string &folder);
    Builder setRecordingOnly(bool recordingOnly);
    Builder setFrontend(std::unique_ptr<Frontend> frontend);
    Builder setMapperCallback(const MapperCallback &callback);
    Builder setAutoExposureCallback(const AutoExposureCallback &callback);

    // A new session; every failure throws (std::runtime_error, or the
    // configuration readers' std::invalid_argument). The front end goes to
    // the first build after setFrontend only.
    std::unique_ptr<Vio> build();

    // Null only in a builder whose record was moved away.
    std::shared_ptr<Data> data;
};

} // namespace tervalo

#endif
