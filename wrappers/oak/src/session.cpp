// The DepthAI session: construction from a pipeline and a device, the worker
// thread, the caller's operations and the orderly close.

#include "wrappers/oak/src/session.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "config/command_line_parameters.hpp"
#include "config/parameters.hpp"
#include "tervalo/camera.hpp"
#include "tervalo/vio.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"
#include "wrappers/oak/src/depthai_module.hpp"
#include "wrappers/oak/src/device_calibration.hpp"
#include "wrappers/oak/src/pipeline.hpp"
#include "wrappers/oak/src/plugin_error.hpp"
#include "wrappers/oak/src/queue_sync.hpp"
#include "wrappers/oak/src/session_input.hpp"
#include "wrappers/oak/src/usb_speed_check.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

// Whether the calling thread holds the Python lock; operations that block
// give it up only then.
class ReleaseIfHeld {
public:
    ReleaseIfHeld() {
        if (PyGILState_Check()) state = PyEval_SaveThread();
    }
    ~ReleaseIfHeld() {
        if (state) PyEval_RestoreThread(state);
    }
    ReleaseIfHeld(const ReleaseIfHeld &) = delete;
    ReleaseIfHeld &operator=(const ReleaseIfHeld &) = delete;

private:
    PyThreadState *state = nullptr;
};

class SessionImpl : public Session {
public:
    SessionImpl(const Pipeline &pipeline, const py::object &device)
        : hooks(pipeline.hooks), configuration(pipeline.configuration) {
        const Configuration &c = configuration;
        cameraControl = depthaiMember("CameraControl")();
        calibration = readDeviceCalibration(c, pipeline.imuToCameraLeft, device);
        rgbToPrimary = calibration.rgbToPrimary;
        rgbCamera = Camera::buildPinhole(calibration.rgbIntrinsics, calibration.rgbSize.width,
                                         calibration.rgbSize.height);
        primarySize = calibration.primarySize;
        trackingSize = c.useColor ? calibration.rgbSize : primarySize;

        queueSync = internal::QueueSync::create(device, 0.01);
        const auto add = [&](const XLinkOutNode &stream, const char *name, std::uint32_t size,
                             bool optional) {
            if (stream.valid) queueSync->addQueue(name, static_cast<int>(size), optional);
        };
        add(pipeline.xoutPrimary, "primary", c.monoQueueSize, false);
        add(pipeline.xoutSecondary, "secondary", c.monoQueueSize, false);
        add(pipeline.xoutPrimaryScript, "primaryScript", c.monoQueueSize, true);
        add(pipeline.xoutSecondaryScript, "secondaryScript", c.monoQueueSize, true);
        add(pipeline.xoutDepth, "depth", c.depthQueueSize, false);
        if (pipeline.xoutFeatures.valid) {
            queueSync->addFeatureQueue("trackedFeatures", static_cast<int>(c.depthQueueSize));
        }
        imuQueue = device.attr("getOutputQueue")("tervalo_imu", c.imuQueueSize, false);
        if (pipeline.xinControl.valid) {
            controlQueue = device.attr("getInputQueue")("tervalo_control");
        }

        checkUsbSpeed(device, c);
        vio = buildVio(pipeline);
        try {
            polling = dynamic_cast<api::PollingAPI *>(vio.get());
            TERVALO_CHECK(polling);
            // Once more, so that the warnings are not lost among the build's output.
            checkUsbSpeed(device, c);
            feeder = std::make_unique<SessionInput>(SessionInputContext{
                configuration, hooks, *queueSync, imuQueue, *vio, inputMutex, trackingSize,
                primarySize, calibration.depthScale});
            stop = false;
            thread = std::make_unique<std::thread>([this] { workerLoop(); });
        } catch (...) {
            // The VIO's threads may need the Python lock to finish.
            ReleaseIfHeld release;
            vio.reset();
            throw;
        }
        sessionOpen = true;
    }

    ~SessionImpl() override {
        try {
            shutDown();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Tervalo ERROR: %s\n", error.what());
        }
    }

    bool hasOutput() override {
        CallScope scope(*this);
        return polling->hasOutput();
    }

    std::shared_ptr<const VioOutput> getOutput() override {
        CallScope scope(*this);
        return polling->getOutput();
    }

    std::shared_ptr<const VioOutput> waitForOutput() override {
        std::shared_ptr<const VioOutput> output;
        {
            CallScope scope(*this);
            ReleaseIfHeld release;
            output = polling->waitForOutput();
        }
        if (stop) {
            // Woken by close, or by a failure of the worker.
            reportPendingWorkerError();
            reportAndThrow("terminated during waitForOutput (not safe)");
        }
        return output;
    }

    bool work() override { reportAndThrow("Session::work() is DEPRECATED"); }

    void addTrigger(double time, int tag) override {
        serialisedInput([&] { vio->addTrigger(time, tag); });
    }

    void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                         double orientationVariance) override {
        serialisedInput(
            [&] { vio->addAbsolutePose(pose, positionCovariance, orientationVariance); });
    }

    void addGnss(double time, const WgsCoordinates &coordinates,
                 const Matrix3d &positionCovariance) override {
        serialisedInput([&] { vio->addGnss(time, coordinates, positionCovariance); });
    }

    CameraPose getRgbCameraPose(const VioOutput &output) override {
        { CallScope scope(*this); }
        const CameraPose primary = output.getCameraPose(0);
        const Matrix4d m = primary.pose.asMatrix();
        Matrix4d product{};
        for (int i = 0; i < 4; ++i) {
            for (int k = 0; k < 4; ++k) {
                for (int j = 0; j < 4; ++j) product[i][k] += m[i][j] * rgbToPrimary[j][k];
            }
        }
        CameraPose pose;
        pose.pose = Pose::fromMatrix(output.pose.time, product);
        // The colour camera rides on the same rig; its centre is a few
        // centimetres away, so the first camera's velocity stands for it.
        pose.velocity = primary.velocity;
        pose.camera = rgbCamera;
        return pose;
    }

    void close() override {
        // A failure of the worker that no call has raised yet is raised here.
        if (shutDown()) reportPendingWorkerError();
    }

private:
    // Registers a caller-side operation that uses the VIO: raises a pending
    // worker failure or "session is closed", and keeps close from ending the
    // VIO until the operation has left.
    class CallScope {
    public:
        explicit CallScope(SessionImpl &session) : session(session) {
            std::exception_ptr failure;
            bool closed = false;
            {
                std::lock_guard<std::mutex> lock(session.stateMutex);
                failure = std::exchange(session.workerError, nullptr);
                closed = session.closed;
                if (!failure && !closed) ++session.activeCalls;
            }
            if (failure) std::rethrow_exception(failure);
            if (closed) reportAndThrow("session is closed");
        }
        ~CallScope() {
            std::lock_guard<std::mutex> lock(session.stateMutex);
            if (--session.activeCalls == 0) session.callsDone.notify_all();
        }
        CallScope(const CallScope &) = delete;
        CallScope &operator=(const CallScope &) = delete;

    private:
        SessionImpl &session;
    };

    // A caller-side VIO input, serialised with the worker's inputs. The
    // Python lock is given up first: the worker may hold the input mutex in
    // a frame input whose auto-exposure callback waits for the lock.
    template <typename Call> void serialisedInput(Call &&call) {
        CallScope scope(*this);
        ReleaseIfHeld release;
        std::lock_guard<std::mutex> lock(inputMutex);
        call();
    }

    std::unique_ptr<Vio> buildVio(const Pipeline &pipeline) {
        const Configuration &c = configuration;
        Vio::Builder builder = Vio::builder();
        builder.setConfigurationYAML(pipeline.tervaloConfigurationYAML);
        // The session hands outputs out by polling only: the text is read
        // here, as the builder would, with polling switched on.
        auto parameters = std::make_shared<CommandLineParameters>(0, nullptr);
        {
            std::istringstream text(pipeline.tervaloConfigurationYAML);
            odometry::readParametersFromYaml(parameters->parameters, text);
        }
        parameters->parameters.odometry.pollVioOutputs = true;
        api::builderData(builder).parameters = parameters;
        builder.setCalibrationJSONScaled(calibration.json, trackingSize.width,
                                         trackingSize.height);
        builder.setRecordingFolder(c.recordingFolder);
        builder.setRecordingOnly(c.recordingOnly || c.disableCameras || c.useEncodedVideo);
        if (pipeline.mapperCallback) builder.setMapperCallback(pipeline.mapperCallback);
        if (c.useVioAutoExposure) {
            builder.setAutoExposureCallback(
                [this](const AutoExposureOutput &output) { applyExposure(output); });
        }
        return builder.build();
    }

    // Runs inside the VIO's frame inputs, on the worker while it has given
    // up the Python lock.
    void applyExposure(const AutoExposureOutput &output) {
        py::gil_scoped_acquire lock;
        cameraControl.attr("setManualExposure")(output.exposureTime, output.gain);
        if (controlQueue) controlQueue.attr("send")(cameraControl);
    }

    void workerLoop() {
        util::setThreadName("daiSession");
        py::gil_scoped_acquire lock;
        try {
            while (!stop) {
                const bool imuRead = feeder->pollImu();
                const bool framesRead = !configuration.disableCameras && feeder->processFrames();
                // Between passes other Python threads get the lock.
                py::gil_scoped_release release;
                if (!imuRead && !framesRead) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        } catch (abi::__forced_unwind &) {
            throw;  // the interpreter ends this thread
        } catch (...) {
            workerFailed(std::current_exception());
        }
    }

    // Keeps the failure for the next call, stops the worker and releases a
    // caller that waits for an output that can no longer come.
    void workerFailed(std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Tervalo ERROR: DepthAI session stopped: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "Tervalo ERROR: DepthAI session stopped\n");
        }
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            workerError = std::move(failure);
        }
        stop = true;
        polling->stopPolling();
    }

    void reportPendingWorkerError() {
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            failure = std::exchange(workerError, nullptr);
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Stops and joins the worker, then ends the VIO once no caller uses it;
    // the Python lock is given up meanwhile, since both may need it. True
    // when this call closed the session; later calls only set the stop flag.
    bool shutDown() {
        stop.exchange(true);
        if (!sessionOpen) return false;
        std::unique_lock<std::mutex> shutdownLock(shutdownMutex, std::defer_lock);
        {
            ReleaseIfHeld release;
            shutdownLock.lock();
        }
        if (!vio) return false;
        {
            ReleaseIfHeld release;
            if (thread && thread->joinable()) thread->join();
        }
        thread.reset();
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            closed = true;
        }
        polling->stopPolling();
        {
            ReleaseIfHeld release;
            {
                std::unique_lock<std::mutex> lock(stateMutex);
                callsDone.wait(lock, [this] { return activeCalls == 0; });
            }
            std::unique_ptr<Vio> ending = std::move(vio);
            ending.reset();
        }
        polling = nullptr;
        sessionOpen = false;
        return true;
    }

    Hooks hooks;
    Configuration configuration;
    DeviceCalibration calibration;
    ImageSize trackingSize;
    ImageSize primarySize;
    std::unique_ptr<Vio> vio;
    api::PollingAPI *polling = nullptr;  // the same object as vio
    py::object cameraControl;
    py::object controlQueue;  // empty without the control stream
    std::unique_ptr<internal::QueueSync> queueSync;
    py::object imuQueue;
    std::unique_ptr<SessionInput> feeder;
    std::shared_ptr<const Camera> rgbCamera;
    Matrix4d rgbToPrimary{};

    std::mutex shutdownMutex;  // one close at a time
    std::mutex inputMutex;  // serialises the VIO inputs of the worker and the callers
    std::mutex stateMutex;  // closed, activeCalls, workerError
    std::condition_variable callsDone;
    int activeCalls = 0;
    bool closed = false;
    std::exception_ptr workerError;

    std::unique_ptr<std::thread> thread;
    std::atomic<bool> stop{true};
    std::atomic<bool> sessionOpen{false};  // until close has ended the VIO
};

} // namespace

Session::~Session() = default;

std::unique_ptr<Session> Pipeline::startSession(py::object device) {
    return std::make_unique<SessionImpl>(*this, device);
}

} // namespace tervalo::daiPlugin
