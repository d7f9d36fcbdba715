/*
 * Declares the session object that takes sensor samples and camera frames in, passes them to the
 * odometry core and turns the core's results into outputs. The public frame inputs narrow down to
 * a few shared entries; from there a frame set is acquired, its images are created, and
 * submitImages completes the set and hands it over. Results come back through fillOutputObjects,
 * on another thread or on an input thread. State that crosses threads is therefore either atomic
 * or guarded by one of three mutexes, while the plain members depend on serialised input calls or
 * on the output mutex. The order of the data members is part of the design, because it fixes the
 * order of teardown.
 */
#ifndef TERVALO_API_INTERNAL_API_IMPLEMENTATION_HPP
#define TERVALO_API_INTERNAL_API_IMPLEMENTATION_HPP

// api::InternalAPIImplementation, the one live object behind tervalo::Vio.
// Private to the api area: its operations are spread over the session's
// source files (construction and extension operations, sensor inputs, frame
// inputs, frame-set completion, output conversion).
//
// It owns the odometry core, the recorder, the output processor, the
// calibration, the image factories, auto exposure and the pools. Input
// calls run on the caller's thread without a lock of the session (the
// caller serialises them). The output conversion runs on the core's "vio"
// thread or on an input thread that drains ready outputs, serialised by the
// output mutex. Destruction stops the core first, so that no output reaches
// the recorder or the output processor after they are released.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/calibration.hpp"
#include "api/camera_impl.hpp"
#include "api/debug_parameters.hpp"
#include "api/output.hpp"
#include "api/output_processor.hpp"
#include "api/visualization_helper.hpp"
#include "odometry/control.hpp"
#include "recorder/recorder.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/frame_rectifier.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/frontend_image_factory.hpp"
#include "tracker/image.hpp"
#include "tracker/pre_tracked_image_factory.hpp"
#include "tracker/rgbd_image_factory.hpp"
#include "util/allocator.hpp"
#include "util/auto_exposure.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"

namespace cv {
// Enough for declaring depthMatrix, which returns a cv::Mat by value; code that defines or calls
// it needs the full OpenCV type.
class Mat;
}

namespace odometry {
// Only a pointer to this type is stored, so the incomplete type suffices here.
class DebugPublisher;
}

namespace api {

// The mutex and atomic members make the object neither copyable nor movable, so its address stays
// fixed for its whole life. It reaches the public, polling and internal interfaces through the
// single base InternalAPI.
class InternalAPIImplementation final : public InternalAPI {
public:
    using ColorFormat = tervalo::ColorFormat;
    using ImagePair = std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>;

    // Ownership of the frontend passes to the session, while the other two arguments are only
    // borrowed. Members are initialised in declaration order, whatever order an initialiser list
    // uses, so an initialiser may rely only on members declared above its own.
    InternalAPIImplementation(const DebugParameters &debugParameters,
                              std::unique_ptr<tervalo::Frontend> frontend,
                              const CameraCalibrations &cameras);
    // After the destructor body, the members are destroyed from the last declared to the first.
    // Mutexes, pools and camera lists stand above `control`, so they still exist while the core
    // shuts down.
    ~InternalAPIImplementation() override;

    // tervalo::Vio
    void setOutputCallback(const OutputCallback &callback) override;
    void addAcc(double time, const tervalo::Vector3d &acceleration) override;
    void addGyro(double time, const tervalo::Vector3d &angularRate) override;
    void addBarometer(double time, double pressureHectopascals,
                      double temperatureKelvins) override;
    void addMagnetometer(double time, const tervalo::Vector3d &field) override;
    void addWorldMagneticField(double time, const tervalo::Vector3d &field) override;
    void addAltitude(double time, float altitude) override;
    void addHeading(double time, float heading) override;
    void addGnssWithOrientation(double time, const tervalo::WgsCoordinates &coordinates,
                                const tervalo::Quaternion &orientation,
                                const tervalo::Matrix3d &positionCovariance,
                                double orientationVariance) override;
    void addGnss(double time, const tervalo::WgsCoordinates &coordinates,
                 const tervalo::Matrix3d &positionCovariance) override;
    void addGlobalPose(const tervalo::InputGlobalPose &pose) override;
    void addFrameCameraRaysTo3D(double time,
                                const std::vector<tervalo::CameraRayTo3DMatch> &matches,
                                int cameraIndex) override;
    void addFrameCameraRaysToWgs(double time,
                                 const std::vector<tervalo::CameraRayToWgsMatch> &matches,
                                 int cameraIndex) override;
    // The features are a bare pointer and a count, so the array must hold at least featureCount
    // entries. There is no stride parameter here or in the other raw-data inputs of tervalo::Vio,
    // so a caller cannot describe padding at the end of a row.
    void addMonoFeatureFrame(double time, int width, int height,
                             const tervalo::MonocularFeature *features, std::size_t featureCount,
                             const unsigned char *data, ColorFormat format,
                             int frameNumber) override;
    void addMonoFeatures(double time, int width, int height,
                         const tervalo::MonocularFeature *features, std::size_t featureCount,
                         int frameNumber) override;
    void addMonoFrame(double time, int width, int height, const unsigned char *data,
                      ColorFormat format, int frameNumber) override;
    void addStereoFeatureFrames(double time, int width, int height,
                                const tervalo::StereoFeature *features, std::size_t featureCount,
                                const unsigned char *firstData, const unsigned char *secondData,
                                ColorFormat format, int frameNumber) override;
    void addStereoFeatures(double time, int width, int height,
                           const tervalo::StereoFeature *features, std::size_t featureCount,
                           int frameNumber) override;
    void addStereoFrame(double time, int width, int height, const unsigned char *firstData,
                        const unsigned char *secondData, ColorFormat format,
                        int frameNumber) override;
    // One width and height serve the depth data and both images, so this form cannot describe a
    // depth map of another size; addUnalignedDepthFeatureFrame takes separate depth dimensions,
    // but only one image.
    void addDepthFeatureFrame(double time, int width, int height,
                              const tervalo::MonocularFeature *features, std::size_t featureCount,
                              const unsigned char *depthData, ColorFormat depthFormat,
                              const unsigned char *firstData, const unsigned char *secondData,
                              ColorFormat imageFormat, double depthScale,
                              int frameNumber) override;
    void addUnalignedDepthFeatureFrame(double time, int width, int height,
                                       const tervalo::MonocularFeature *features,
                                       std::size_t featureCount, int depthWidth, int depthHeight,
                                       const unsigned char *depthData, ColorFormat depthFormat,
                                       double depthScale, const unsigned char *imageData,
                                       ColorFormat imageFormat, int frameNumber) override;
    void addFrameRGBD(double time, int colorWidth, int colorHeight, int depthWidth,
                      int depthHeight, const unsigned char *colorData,
                      const unsigned char *depthData, ColorFormat colorFormat,
                      ColorFormat depthFormat, double depthScale, int frameNumber) override;
    // A single size covers colour and depth. Inputs whose two images differ in size need one of
    // the forms with separate depth dimensions.
    void addFrameRGBDEqualSize(double time, int width, int height, const unsigned char *colorData,
                               const unsigned char *depthData, ColorFormat colorFormat,
                               ColorFormat depthFormat, double depthScale,
                               int frameNumber) override;
    void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
                               int depthHeight, const unsigned char *colorData,
                               const unsigned char *depthData, ColorFormat colorFormat,
                               ColorFormat depthFormat, double depthScale,
                               int frameNumber) override;
    // Shares its name with the overload for tracker::FrameSet further down. Both are overridden
    // here; dropping one would hide it from calls made through this class, since a name declared
    // in a derived class hides the base's overloads.
    void addFrameSet(const tervalo::InputFrameSet *frameSet) override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const tervalo::Pose &pose, const tervalo::Matrix3d &positionCovariance,
                         double orientationVariance) override;
    void addVelocity(double time, const tervalo::Vector3d &velocity,
                     const tervalo::Matrix3d &covariance) override;
    void addSpeed(double time, double speed, double variance) override;
    std::shared_ptr<tervalo::Visualization> createVisualization(const std::string &type) override;
    void recordJsonString(const std::string &json) override;

    // api::PollingAPI
    bool hasOutput() override;
    // The output is shared and const: a consumer may keep it after the call returns, but cannot
    // change what other holders see.
    std::shared_ptr<const tervalo::VioOutput> getOutput() override;
    std::shared_ptr<const tervalo::VioOutput> waitForOutput() override;
    void stopPolling() override;

    // api::InternalAPI
    void recordFrames(double time, double ignored, const recorder::Intrinsics *first,
                      const recorder::Intrinsics *second, int colorFormat,
                      const void *ignoredPointer, tervalo::Bitmap *firstImage,
                      tervalo::Bitmap *secondImage) override;
    // Follows the parameter order of recordFrames, with a plain focal length per camera in place
    // of an Intrinsics pointer. A null pointer can therefore not be used here to say that a camera
    // has no intrinsics.
    void recordFramesWithFocalLength(double time, double ignored, double firstFocalLength,
                                     double secondFocalLength, int colorFormat,
                                     const void *ignoredPointer, tervalo::Bitmap *firstImage,
                                     tervalo::Bitmap *secondImage) override;
    void addLidar(const util::LidarSample &sample) override;
    void addFrameFromBuffer(double time, const CameraParameters *cameraParameters, int width,
                            int height, const unsigned char *data, ColorFormat format,
                            int index) override;
    void addFrameSet(const tracker::FrameSet &frameSet) override;
    // The session keeps its debug publisher as a raw pointer in outputDebugSink and does not own
    // it. The publisher must therefore outlive every output conversion that can still load that
    // pointer.
    void connectDebugAPI(odometry::DebugAPI &debugApi) override;
    void setFrameSetCallback(const FrameSetCallback &callback) override;
    void setVisualizationEnabled(bool enabled) override;
    void recordJson(const nlohmann::json &json) override;
    // A plain pointer, so no ownership passes to the caller; the session holds its helper in a
    // unique_ptr.
    VisualizationHelper *getVisualizationHelper() override;
    // Forwards straight to the core without a lock or a null check in this class, so it may be
    // called only while `control` holds a core.
    std::shared_ptr<const odometry::VisualEvidence> visualEvidence() override {
        return control->visualEvidence();
    }

    // The entries behind the public frame inputs.
    void addFrame(double time, util::Bitmap &bitmap, ColorFormat format,
                  const CameraParameters &cameraParameters, int frameNumber,
                  bool forceCameraUpdate);
    // Takes a time for each camera, where the public addStereoFrame has one time for the pair; the
    // frame number is shared by both images.
    void addStereoFrames(double firstTime, double secondTime, util::Bitmap &first,
                         util::Bitmap &second, ColorFormat format,
                         const CameraParameters &firstParameters,
                         const CameraParameters &secondParameters, int frameNumber);
    // Takes the arguments of addFrameRGBD plus `aligned`, so that aligned and unaligned input can
    // share one path. The flag is separate from the sizes because two images of equal size can
    // still come from different viewpoints.
    void addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth,
                                  int depthHeight, const unsigned char *colorData,
                                  const unsigned char *depthData, ColorFormat colorFormat,
                                  ColorFormat depthFormat, double depthScale, int frameNumber,
                                  bool aligned);

    // The body of the output callback given to the core.
    void fillOutputObjects(const odometry::Output &output);

private:
    // Running sums together with the previous sample, since a distance can only be added from one
    // position to the next. The explicit Zero() is needed: a default-constructed Eigen vector
    // leaves its coefficients uninitialised.
    struct TravelledDistance {
        double total = 0.0;
        double horizontal = 0.0;
        double lastTime = 0.0;
        Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();
    };

    // Frame inputs (frame_inputs.cpp).
    // Auto exposure, the auto-exposure gate and the frame count; false when
    // the frame is not to be processed. Stride in pixels (0: packed rows).
    bool frameFrontSteps(double time, int width, int height, const unsigned char *data,
                         ColorFormat format, int stride, int frameNumber, float exposureTime,
                         float gain, bool gate);
    // The parameter list is the union of the three public inputs with monocular features and
    // images or depth: separate depth dimensions, an optional-looking second image and the
    // `aligned` flag, which those signatures do not carry themselves.
    void addFeatureFrame(double time, int width, int height,
                         const tervalo::MonocularFeature *features, std::size_t featureCount,
                         int depthWidth, int depthHeight, const unsigned char *depthData,
                         ColorFormat depthFormat, double depthScale, const unsigned char *firstData,
                         const unsigned char *secondData, ColorFormat imageFormat, bool aligned,
                         int frameNumber);
    void addStereoFeatureEntry(double time, int width, int height, const unsigned char *firstData,
                               const unsigned char *secondData, ColorFormat format,
                               int frameNumber);
    // Records a frame or a pair without processing it (recordFrames without its checks).
    void recordFrameImages(double time, const recorder::Intrinsics *first,
                           const recorder::Intrinsics *second, ColorFormat format,
                           const util::Bitmap *firstImage, const util::Bitmap *secondImage);
    // Comes before submitImages, which needs the frame set returned here. Shared ownership lets
    // the set live on after the input call has returned, for as long as the core or another holder
    // uses it.
    std::shared_ptr<tracker::FrameSet> acquireFrameSet(double time, int frameNumber);
    // Puts the images into the image slots, completes the frame set and
    // hands it to the core.
    void submitImages(const std::shared_ptr<tracker::FrameSet> &frameSet, ImagePair images);
    void ensureVisualizationHelper(int width, int height);

    // Frame-set processing and completion (frame_set_completion.cpp).
    void processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool convertAll);
    void completeFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet);
    // Const and returning by value, so resolving intrinsics changes nothing in the session. The
    // result has the type that cameraForFrame takes as its intrinsics.
    tracker::Camera::Parameters resolveIntrinsics(const CameraParameters &cameraParameters,
                                                  int width, int height, int cameraIndex) const;
    // Returns a copy under shared ownership, which can outlive the input call; the source bitmap
    // is only borrowed. A view such as the one from depthMatrix, in contrast, is valid only while
    // the caller's buffer is.
    std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &bitmap,
                                                   ColorFormat format);
    // The channel order of a colour bitmap comes from `format`.
    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &bitmap,
                                                  tervalo::ColorFormat format);
    // A view of the caller's data (no copy).
    static cv::Mat depthMatrix(int width, int height, const unsigned char *data,
                               ColorFormat format);
    void attachDepthFrame(tracker::FrameSet &frameSet);
    void updateOutputCameras(tracker::FrameSet &frameSet);

    // Helpers of the frame inputs (internal_api_implementation.cpp).
    std::shared_ptr<const tracker::Camera>
    cameraForFrame(int frameIndex, const tracker::Camera::Parameters &intrinsics, int width,
                   int height, bool force);
    // The first bitmap is a reference and the second a pointer, so only the second can be absent.
    // The returned pair holds unique_ptrs and can only be moved, which is how it must be passed on
    // to submitImages.
    ImagePair createFrontendImages(const util::Bitmap &first, const util::Bitmap *second,
                                   std::shared_ptr<const tracker::Camera> firstCamera,
                                   std::shared_ptr<const tracker::Camera> secondCamera);
    void countTravelledDistance(double time, const Eigen::Vector3d &position);
    // Gives a reference where `control` is a pointer, so the result cannot stand for an absent
    // core. visualEvidence does not go through here.
    odometry::Control &core(int line);
    double recordingFps() const;
    // Configurations are held as pointers to const. When the list grows, only the pointers move,
    // so a holder of an older configuration keeps an unchanged object.
    std::shared_ptr<const tracker::FrameSetConfig> newestConfiguration() const;

    // Declaration order is destruction order reversed: the core goes first
    // (joining "vio"), then the recorder, then the output processor.
    nlohmann::json extendedOutput;
    // Set by connectDebugAPI on an input thread, read by the output conversion.
    std::atomic<odometry::DebugPublisher *> outputDebugSink{nullptr};
    // Set from any thread (a replay's callback setters), read by the inputs.
    std::atomic<bool> visualizationEnabled{false};
    // Starts enabled, unlike visualizationEnabled. The two flags are separate atomics, so a reader
    // that loads both may see one already changed and the other not yet.
    std::atomic<bool> keepColorFrames{true};
    // A plain bool, which is enough only as long as nothing but the serialised input calls uses
    // it.
    bool headingWarnOnce = true;
    DebugParameters debug;
    std::unique_ptr<Calibration> calibration;
    std::vector<std::shared_ptr<const tracker::FrameSetConfig>> frameSetConfigs;
    // Declared above frontendFactory and `control`, so it is destroyed after both and is still
    // alive during their teardown.
    std::unique_ptr<tervalo::Frontend> frontend;
    bool hasFrontend = false;
    TravelledDistance travelled;
    std::unique_ptr<util::AutoExposure> autoExposure;
    // Taken by the output conversion, which also takes cameraListMutex to copy the camera lists.
    // The lock order is thus this mutex first: code that holds cameraListMutex must not wait for
    // this one, or the two threads can block each other.
    std::mutex outputMutex;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    // The pools behind a unique_ptr do not exist until they are assigned, so their users depend on
    // that having happened; the pools held by value exist from construction on.
    std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameCopyPool;
    // The RGB-D input declared its colour/depth pair in the configuration.
    bool depthPairDeclared = false;
    std::unique_ptr<VisualizationHelper> visualizationHelper;
    util::Allocator<util::LidarSample> lidarPool;
    util::Allocator<tervalo::GnssVioOutput> gnssOutputPool;
    util::Allocator<InternalAPI::Output> outputPool;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    util::Allocator<tracker::DepthFrame> depthFramePool;
    // One buffer for the whole session, so its capacity can be reused from frame to frame. Its
    // contents belong to the current input call, and overlapping calls would overwrite each
    // other's features.
    std::vector<tracker::Feature> featureBuffer;
    // Guards the three camera lists, which the frame inputs grow while the
    // output conversion copies them on the "vio" thread.
    mutable std::mutex cameraListMutex;
    // Copy all three lists under one hold of the mutex; separate holds could catch them at
    // different lengths. Growth may reallocate a vector, so reading without the lock could touch
    // freed storage. The copied shared_ptrs keep the cameras alive once the lock is released.
    std::vector<std::shared_ptr<InternalAPI::CameraImpl>> modelCameras;
    std::vector<std::shared_ptr<InternalAPI::CameraImpl>> outputCameras;
    std::vector<tervalo::Matrix4d> cameraToOutput;
    tracker::FrameSet stagingFrameSet;
    // Set from any thread, called on the input thread: copied under its lock.
    std::mutex frameSetCallbackMutex;
    // Calling the copy after unlocking lets the callback itself call setFrameSetCallback. With the
    // lock still held, that would lock a non-recursive std::mutex twice on one thread.
    FrameSetCallback frameSetCallback;
    // Not atomic, so it must be advanced only from the serialised inputs. With 64 bits it does not
    // wrap in practice, even at thousands of frames per second.
    std::uint64_t frameCounter = 0;
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<recorder::Recorder> sessionRecorder;
    // Keep this member last. Anything declared below it would be destroyed before the core has
    // stopped, while an output conversion may still be running.
    std::unique_ptr<odometry::Control> control;
};

} // namespace api

#endif
