// The live session's construction and destruction, its polling, recording,
// lidar, frame-set, debug and visualization operations, and the helpers the
// frame inputs share: per-camera models and front-end images.

#include "api/internal_api_implementation.hpp"

#include "api/matrix_conversion.hpp"

#include <Eigen/LU>

#include "api/control_components.hpp"
#include "api/gnss_vio_output_impl.hpp"
#include "api/session_settings.hpp"
#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "util/error.hpp"

namespace api {
namespace {

// The extended output document every session starts from.
const char *const OUTPUT_TEMPLATE = R"({
    "positionCovariance": null,
    "velocityCovariance": null,
    "focalLength": 0.0,
    "travelledDistance": 0.0,
    "travelledDistanceXY": 0.0,
    "biasMean": {
        "gyroscopeAdditive": null,
        "accelerometerAdditive": null,
        "accelerometerTransform": null
    },
    "biasCovarianceDiagonal": {
        "gyroscopeAdditive": null,
        "accelerometerAdditive": null,
        "accelerometerTransform": null
    },
    "stationaryImu": false,
    "stationaryVisual": false,
    "poseTrail": []
})";

// The stride, margin, tolerance and threshold values are cast to int on the way, so a fractional
// part in the parameters would be dropped.
util::AutoExposure::Settings autoExposureSettings(const odometry::ParametersOdometry &p) {
    util::AutoExposure::Settings s;
    s.aeWaitForInit = p.aeWaitForInit;
    s.aeTargetBrightness = p.aeTargetBrightness;
    s.aeBrightnessTolerance = static_cast<int>(p.aeBrightnessTolerance);
    s.aeStride = static_cast<int>(p.aeStride);
    s.aeBorderMargin = static_cast<int>(p.aeBorderMargin);
    s.aeDampingFactor = p.aeDampingFactor;
    s.aeInitialExposureTime = p.aeInitialExposureTime;
    s.aeInitialGain = p.aeInitialGain;
    s.aeMinExposureTime = p.aeMinExposureTime;
    s.aeMaxExposureTime = p.aeMaxExposureTime;
    s.aeMinGain = p.aeMinGain;
    s.aeMaxGain = p.aeMaxGain;
    s.aeMaxGoodGain = p.aeMaxGoodGain;
    s.aeMaxGoodExposureTime = p.aeMaxGoodExposureTime;
    s.aeAllowedExposureValues = p.aeAllowedExposureValues;
    s.aeMinAdjustInterval = p.aeMinAdjustInterval;
    s.aeExposureFloor = p.aeExposureFloor;
    s.aeDarkThreshold = static_cast<int>(p.aeDarkThreshold);
    s.aeBrightThreshold = static_cast<int>(p.aeBrightThreshold);
    s.aeDarkStep = p.aeDarkStep;
    s.aeBrightStep = p.aeBrightStep;
    return s;
}

// Components that only a Python back end provides.
void rejectPythonComponents(const odometry::Parameters &parameters) {
    const odometry::ParametersOdometry &p = parameters.odometry;
    const int model = p.vpsModelKind;
    // The VPS kinds matter only while VPS is enabled, but the descriptor type below counts
    // regardless: model kind 5 with VPS off passes, whereas descriptor type 5 is refused either
    // way.
    const bool vps = p.vpsEnabled && ((model >= 3 && model <= 7) || p.vpsMatchKind == 2);
    const int descriptor = parameters.slam.slamDescriptorType;
    if (vps || (descriptor >= 3 && descriptor <= 7)) {
        util::throwError("Compiled without Python backend support.");
    }
}

} // namespace

std::unique_ptr<InternalAPI> InternalAPI::create(const DebugParameters &debugParameters,
                                                 std::unique_ptr<tervalo::Frontend> frontend,
                                                 const CameraCalibrations &cameras) {
    return std::make_unique<InternalAPIImplementation>(debugParameters, std::move(frontend),
                                                       cameras);
}

// Members are initialised in the order the class declares them, whatever the order written here.
// The calibration reads debug, so debug has to be declared before it. The depth frame pool's maker
// captures this and reads the parameters when it runs, so the pool must not be used beyond the
// session's life.
InternalAPIImplementation::InternalAPIImplementation(const DebugParameters &debugParameters,
                                                     std::unique_ptr<tervalo::Frontend> frontendIn,
                                                     const CameraCalibrations &cameras)
    : extendedOutput(nlohmann::json::parse(OUTPUT_TEMPLATE, nullptr, true, false)),
      debug(debugParameters),
      calibration(Calibration::create(cameras, debug.cameraScaleFactors, debug.parameters)),
      frontend(std::move(frontendIn)),
      lidarPool([] { return std::make_unique<util::LidarSample>(); }, "LidarSample", 0),
      gnssOutputPool(createGnssVioOutput, "GNSS VIO output store", 0),
      outputPool([] { return std::make_unique<InternalAPI::Output>(); }, "API output store", 0),
      frameSetPool(std::make_unique<util::Allocator<tracker::FrameSet>>(
          [] { return std::make_unique<tracker::FrameSet>(); }, "FrameSet", 0)),
      depthFramePool([this] { return tracker::DepthFrame::create(debug.parameters); },
                     "API DepthFrame", 0) {
    const odometry::Parameters &parameters = debug.parameters;
    const odometry::ParametersOdometry &p = parameters.odometry;
    // Remembered separately because createFrontendImages later moves the front end into its
    // factory, after which the pointer no longer tells whether one was given.
    hasFrontend = frontend != nullptr;
    // Without aeEnabled the pointer stays null, and later uses test it first.
    if (p.aeEnabled) {
        autoExposure =
            util::AutoExposure::create(autoExposureSettings(p), debug.autoExposureCallback);
    }
    imageFactory = tracker::Image::Factory::create(parameters);
    // Has to exist before the control, which is handed a raw pointer to it below.
    outputProcessor = OutputProcessor::create(
        static_cast<int>(p.vioOutputQueueSize), static_cast<int>(p.mapperOutputQueueSize),
        p.outputQueueDropOldest, p.separateOutputThreads, p.useOutputThreads, p.pollVioOutputs);
    if (!p.aeEnabled && debug.autoExposureCallback) {
        util::warn("Need to set `aeEnabled: true` to enable auto exposure.\n");
    }
    // A recording-only session leaves control null. Methods that need it either return early or go
    // through core(), which throws.
    if (!debug.recordingOnly) {
        // The callback captures this, so the control must stop calling it before the session's
        // other members go away; the destructor sees to that.
        const odometry::Control::OutputCallback callback = [this](const odometry::Output &output) {
            fillOutputObjects(output);
        };
        // A factory in the debug parameters replaces the standard control and its components.
        // Either way, a null result fails the check below.
        control = debug.controlFactory
                      ? debug.controlFactory(parameters, callback, outputProcessor.get())
                      : odometry::Control::create(parameters, callback, outputProcessor.get(),
                                                  sessionControlComponents());
        TERVALO_CHECK(control);
    }
    // With no folder the recorder stays null, which turns recordJson and recordJsonString into
    // no-ops and makes recordFrames fail its check.
    if (!debug.recordingFolder.empty()) {
        sessionRecorder =
            recorder::Recorder::build(debug.recordingFolder, parameters, "data.jsonl");
    }
    // newestConfiguration takes the back of this list, so it must never be empty.
    frameSetConfigs.push_back(tracker::FrameSetConfig::create());
    frameSetConfigs.push_back(tracker::FrameSetConfig::create());
    keepColorFrames = debug.keepColorFrames;
    outputProcessor->setMapperCallback(debug.mapperCallback);
    // This check comes last, so a refused configuration throws after the control and the recorder
    // have already been built.
    rejectPythonComponents(parameters);
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // The core first: joining "vio" ends the output conversions, so nothing
    // reaches the recorder or the output processor once they are gone.
    control.reset();
    sessionRecorder.reset();
    // Released after the control, which was given its raw pointer.
    outputProcessor.reset();
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback &callback) {
    outputProcessor->setOutputCallback(callback);
}

bool InternalAPIImplementation::hasOutput() { return outputProcessor->hasOutput(); }

std::shared_ptr<const tervalo::VioOutput> InternalAPIImplementation::getOutput() {
    return outputProcessor->getOutput();
}

std::shared_ptr<const tervalo::VioOutput> InternalAPIImplementation::waitForOutput() {
    return outputProcessor->waitForOutput();
}

void InternalAPIImplementation::stopPolling() { outputProcessor->stopPolling(); }

std::shared_ptr<tervalo::Visualization>
InternalAPIImplementation::createVisualization(const std::string &type) {
    // Throws for every type, so there is no value to return.
    util::throwError("Unsupported visualization type: %s.", type.c_str());
}

void InternalAPIImplementation::recordJsonString(const std::string &json) {
    if (sessionRecorder) sessionRecorder->recordJsonString(json);
}

void InternalAPIImplementation::recordJson(const nlohmann::json &json) {
    if (sessionRecorder) sessionRecorder->recordJson(json);
}

void InternalAPIImplementation::recordFrames(double time, double ignored,
                                             const recorder::Intrinsics *first,
                                             const recorder::Intrinsics *second, int colorFormat,
                                             const void *ignoredPointer,
                                             tervalo::Bitmap *firstImage,
                                             tervalo::Bitmap *secondImage) {
    (void)ignored;
    (void)ignoredPointer;
    // Having a recorder is not enough: recording of inputs must also be switched on in the debug
    // parameters.
    TERVALO_CHECK(sessionRecorder && debug.recordInputs);
    TERVALO_CHECK(first);
    if (secondImage) TERVALO_CHECK(firstImage && second);
    // The recorder needs the concrete bitmap type. A null image casts to null and is accepted by
    // the checks below, while an image of another type also casts to null but fails them.
    const auto *a = dynamic_cast<const util::Bitmap *>(firstImage);
    const auto *b = dynamic_cast<const util::Bitmap *>(secondImage);
    TERVALO_CHECK(!firstImage || a);
    TERVALO_CHECK(!secondImage || b);
    recordFrameImages(time, first, second, static_cast<ColorFormat>(colorFormat), a, b);
}

void InternalAPIImplementation::recordFramesWithFocalLength(
    double time, double ignored, double firstFocalLength, double secondFocalLength,
    int colorFormat, const void *ignoredPointer, tervalo::Bitmap *firstImage,
    tervalo::Bitmap *secondImage) {
    // Both records exist on every call, so the intrinsics checks in recordFrames pass whatever
    // images are given. A second image without a first still fails there.
    const recorder::Intrinsics first{firstFocalLength, firstFocalLength, -1.0, -1.0};
    const recorder::Intrinsics second{secondFocalLength, secondFocalLength, -1.0, -1.0};
    recordFrames(time, ignored, &first, &second, colorFormat, ignoredPointer, firstImage,
                 secondImage);
}

void InternalAPIImplementation::addLidar(const util::LidarSample &sample) {
    // The sample is dropped silently when lidar is off or nothing is processed. Past this line the
    // control exists, so core() below does not throw.
    if (!debug.parameters.odometry.useLidar || debug.recordingOnly) return;
    // A reused pool object may still hold an earlier sample, so the fields are overwritten one by
    // one before it is handed on.
    std::shared_ptr<util::LidarSample> pooled = lidarPool.acquire();
    pooled->model = sample.model;
    pooled->time = sample.time;
    pooled->endTime = sample.endTime;
    pooled->points = sample.points;
    core(__LINE__).addLidar(std::move(pooled));
}

void InternalAPIImplementation::addFrameFromBuffer(double time,
                                                   const CameraParameters *cameraParameters,
                                                   int width, int height,
                                                   const unsigned char *data, ColorFormat format,
                                                   int index) {
    // The cast is there because createReference takes a non-const pointer. The bitmap object
    // itself lasts only until this call returns.
    const std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(
        width, height, format, const_cast<unsigned char *>(data), 0);
    // A null pointer is replaced by default parameters, so addFrame receives a valid object in
    // either case.
    const CameraParameters parameters = cameraParameters ? *cameraParameters : CameraParameters();
    addFrame(time, *bitmap, format, parameters, index, true);
}

void InternalAPIImplementation::addFrameSet(const tracker::FrameSet &frameSet) {
    std::shared_ptr<tracker::FrameSet> pooled = frameSetPool->acquire();
    // The count passed to copyFrom is -1 for all frames. Without stereo it is at most 1: a set of
    // three frames gives 1 and an empty set gives 0, so the first frame is never assumed to exist.
    const int count = debug.parameters.tracker.useStereo
                          ? -1
                          : static_cast<int>(std::min<std::size_t>(1, frameSet.frames.size()));
    pooled->copyFrom(frameSet, newestConfiguration(), count);
    processFrameSet(pooled, false);
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI &debugApi) {
    // There is no core to connect to when the session only records, so this returns rather than
    // letting core() throw.
    if (debug.recordingOnly) return;
    // Stored before the core is connected, so the output side already has the publisher when the
    // core starts using the interface.
    if (debugApi.publisher) outputDebugSink.store(debugApi.publisher);
    core(__LINE__).connectDebugAPI(debugApi);
    // The exposure handle needs both sides: auto exposure may be off, and a debug interface may
    // come without a publisher.
    if (autoExposure && debugApi.publisher) {
        autoExposure->setUserValue(debugApi.publisher->autoExposureHandle(1));
    }
}

void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback &callback) {
    // Set before the callback is installed, so frames arriving afterwards already keep their
    // colour copies. Nothing here clears it again, so passing an empty callback leaves colour
    // copies on.
    keepColorFrames = true;
    // The lock covers the replacement of the callback, since a std::function must not be read
    // while another thread assigns it.
    std::lock_guard<std::mutex> lock(frameSetCallbackMutex);
    frameSetCallback = callback;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) {
    visualizationEnabled = enabled;
}

VisualizationHelper *InternalAPIImplementation::getVisualizationHelper() {
    // Made on first use and reused afterwards, so a helper already made at another size by
    // ensureVisualizationHelper is returned as it is.
    if (!visualizationHelper) {
        visualizationHelper = VisualizationHelper::create(320, 200, debug.parameters);
    }
    return visualizationHelper.get();
}

void InternalAPIImplementation::ensureVisualizationHelper(int width, int height) {
    // Replaces an existing helper even if its size already matches. A pointer obtained earlier
    // from getVisualizationHelper must not be used after this.
    visualizationHelper = VisualizationHelper::create(width, height, debug.parameters);
}

// Returns the tracker camera for one frame index, building it on first use or when forced.
// Otherwise the cached model comes back even if the intrinsics or the size differ from those it
// was built with, so a caller with changed values has to pass force.
std::shared_ptr<const tracker::Camera>
InternalAPIImplementation::cameraForFrame(int frameIndex,
                                          const tracker::Camera::Parameters &intrinsics,
                                          int width, int height, bool force) {
    TERVALO_CHECK(frameIndex >= 0);
    const auto index = static_cast<std::size_t>(frameIndex);
    std::unique_lock<std::mutex> lock(cameraListMutex);
    // The lists grow together so that one index is valid in both. A first call with index 1 makes
    // two entries, and entry 0 stays a null camera with a zero matrix until its own first call.
    if (modelCameras.size() <= index) {
        modelCameras.resize(index + 1);
        cameraToOutput.resize(index + 1, tervalo::Matrix4d{});
    }
    if (RECTIFY_FRAMES && outputCameras.size() <= index) outputCameras.resize(index + 1);
    // The lock is not held while the model is built, so other users of the lists do not wait for
    // it. The cache test below therefore reads outside the lock and relies on the input calls
    // being serialised.
    lock.unlock();

    const CameraCalibration record = calibration->getCamera(index);
    tracker::Camera::Parameters parameters = intrinsics;
    // The field of view comes from the calibration and overrides whatever the caller's intrinsics
    // hold.
    parameters.fieldOfView = record.fieldOfViewDegrees;
    if (modelCameras[index] && !force) return modelCameras[index]->model();

    std::shared_ptr<tracker::Camera> model = tracker::Camera::create(parameters, width, height);
    auto camera = std::make_shared<InternalAPI::CameraImpl>(model);
    // Read from right to left: the inverse takes camera coordinates to the IMU, and imuToOutput
    // takes them on to the output frame. Swapping the factors would give a different transform.
    const Eigen::Matrix4d toOutput = debug.parameters.imuToOutput * record.imuToCamera.inverse();
    lock.lock();
    // Both entries change under one lock, so a reader holding it never sees a new camera with the
    // previous matrix.
    modelCameras[index] = camera;
    cameraToOutput[index] = toRowMajor(toOutput);
    return model;
}

InternalAPIImplementation::ImagePair InternalAPIImplementation::createFrontendImages(
    const util::Bitmap &first, const util::Bitmap *second,
    std::shared_ptr<const tracker::Camera> firstCamera,
    std::shared_ptr<const tracker::Camera> secondCamera) {
    if (first.getChannels() != 1) {
        util::throwError("Frontend tracker requires single-channel images");
    }
    // Built on the first call because making the factory consumes the front end. This must happen
    // once only: a second factory would be given an empty pointer.
    if (!frontendFactory) {
        frontendFactory =
            tracker::Image::FrontendFactory::create(std::move(frontend), debug.parameters);
    }
    const tracker::Image::Transforms &transforms = calibration->getImuToCameras();
    ImagePair images;
    // The number after the camera is the camera's index, 0 for the first and 1 for the second, and
    // both images get the same list of IMU-to-camera transforms.
    images.first = frontendFactory->createImage(first, std::move(firstCamera), 0, transforms);
    // For a mono frame the second image of the pair stays empty.
    if (second) {
        images.second = frontendFactory->createImage(*second, std::move(secondCamera), 1,
                                                     transforms);
    }
    return images;
}

void InternalAPIImplementation::countTravelledDistance(double time,
                                                       const Eigen::Vector3d &position) {
    // Distance is added in straight steps more than 0.5 s apart, so jitter between closer outputs
    // is not summed. After a step at 10.0, an output at 10.5 is skipped and one at 10.6 counts.
    // The negated form also skips a NaN time, which would otherwise be stored and block all later
    // steps.
    if (!(time - travelled.lastTime > 0.5)) return;
    const Eigen::Vector3d step = position - travelled.lastPosition;
    travelled.total += step.norm();
    // Uses x and y alone: a step of (3, 4, 12) adds 13 to the total and 5 here.
    travelled.horizontal += step.head<2>().norm();
    travelled.lastTime = time;
    travelled.lastPosition = position;
}

odometry::Control &InternalAPIImplementation::core(int line) {
    // Callers pass their own __LINE__, so the error points to the operation that needed the core
    // and not to this helper.
    if (!control) util::throwInternalError(line);
    return *control;
}

double InternalAPIImplementation::recordingFps() const {
    return static_cast<double>(debug.parameters.odometry.recordingFps);
}

std::shared_ptr<const tracker::FrameSetConfig>
InternalAPIImplementation::newestConfiguration() const {
    // Calling back() on an empty list is undefined; the constructor's two entries make this valid
    // from the start.
    return frameSetConfigs.back();
}

} // namespace api
