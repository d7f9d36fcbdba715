// The replay's output handling: the caller's output callback, and the
// extended output that pairs each output with the camera frames it was made
// from (the frame set of its number, the auxiliary RGB video's frame).

#include <utility>

#include "replay/internal_replay_impl.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/image.hpp"
#include "tracker/frame/undistorter.hpp"

namespace odometry {

namespace {

// Upper bound on the frame sets waiting for their output. If sets 1 to 6 arrive before output 1,
// set 1 has been dropped and that output gets no frame-set frames.
constexpr std::size_t FRAME_SET_BUFFER_SIZE = 5;

std::shared_ptr<const tervalo::Frame> makeFrame(int index, tervalo::CameraPose pose,
                                                std::shared_ptr<tervalo::Bitmap> image) {
    auto frame = std::make_shared<tervalo::Frame>();
    frame->index = index;
    frame->cameraPose = std::move(pose);
    frame->image = std::move(image);
    return frame;
}

} // namespace

// The output hook is installed once, when the replay is built, and reads the
// callbacks under their lock: they may be set, replaced or cleared from any
// thread while the replay runs.
void InternalReplayImpl::setOutputCallback(const OutputCallback &callback) {
    // A polling session refuses callbacks: the session says so.
    if (parameters->parameters.odometry.pollVioOutputs) installOutputHook();
    // `handleOutput` copies the callback under this lock and calls it after release, so a call
    // already under way may still run the previous callback after this method returns.
    std::lock_guard<std::mutex> lock(callbackMutex);
    outputCallback = callback;
}

void InternalReplayImpl::setExtendedOutputCallback(const ExtendedOutputCallback &callback) {
    {
        // The inner scope releases this lock before `sessionMutex` is taken, so the two are not
        // held together here.
        std::lock_guard<std::mutex> lock(callbackMutex);
        extendedOutputCallback = callback;
    }
    // The session may end on the reading thread meanwhile.
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (!session) return;
    // Frame sets are buffered only from the first call of this method on. Passing an empty
    // callback leaves the hook installed, and the buffer then just keeps its newest sets. The
    // lambda holds a bare `this`, so the session must not call it once the replay is gone.
    session->setFrameSetCallback([this](std::shared_ptr<const tracker::FrameSet> frameSet) {
        appendFrameSet(std::move(frameSet));
    });
}

void InternalReplayImpl::installOutputHook() {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (!session) return;
    session->setOutputCallback(
        [this](std::shared_ptr<const tervalo::VioOutput> output) { handleOutput(output); });
}

// Keeps the sets in arrival order; `addFrameSetFrames` looks only at the front and so relies on
// frame numbers that ascend.
void InternalReplayImpl::appendFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet) {
    std::lock_guard<std::mutex> lock(frameSetMutex);
    while (frameSetBuffer.size() >= FRAME_SET_BUFFER_SIZE) frameSetBuffer.pop_front();
    frameSetBuffer.push_back(std::move(frameSet));
}

void InternalReplayImpl::handleOutput(const std::shared_ptr<const tervalo::VioOutput> &output) {
    // Counted before any callback runs and even when none is set: the summary reads zero here as a
    // session that gave nothing back.
    ++outputsDelivered;
    lastOutputTime = output->pose.time;
    lastOutputFrame = output->tag;
    lastOutputLost = output->status == tervalo::TrackingStatus::LOST_TRACKING;
    // Lives until the method returns, so both callbacks and the building of the frames fall within
    // it.
    CallbackScope inCallbacks(*this);
    if (latencyStatistics) latencyStatistics->recordOutput(*output);
    OutputCallback onOutput;
    ExtendedOutputCallback onExtendedOutput;
    {
        // Copies, so a setter on another thread never races a running call.
        std::lock_guard<std::mutex> lock(callbackMutex);
        onOutput = outputCallback;
        onExtendedOutput = extendedOutputCallback;
    }
    // Runs with `callbackMutex` released, so a callback may itself set or clear callbacks without
    // deadlock.
    if (onOutput) onOutput(output);
    // Images are decoded and copied only for an extended callback. RGB frames passed over
    // meanwhile are read and dropped by the next `rgbFrame` call.
    if (!onExtendedOutput) return;
    std::vector<std::shared_ptr<const tervalo::Frame>> frames;
    // The RGB frame goes in first although its index is 2, so receivers must go by `index`, not by
    // position in the list.
    if (rgbVideo && output->tag > 0) frames.push_back(rgbFrame(*output));
    if (output->tag > 0) addFrameSetFrames(*output, frames);
    onExtendedOutput(output, frames);
}

std::shared_ptr<const tervalo::Frame> InternalReplayImpl::rgbFrame(
    const tervalo::VioOutput &output) {
    // The RGB image of tag n is video frame n - 1; the video is read forward
    // only, and not beyond its end.
    const int tag = output.tag;
    std::shared_ptr<util::Bitmap> image;
    // `rgbFrameCounter` is the next tag to read. With the counter at 3 and tag 5, video frames 2,
    // 3 and 4 are read, the last is kept and the counter ends at 6. Asking for tag 5 again reads
    // nothing and gives a frame without an image.
    while (!rgbVideoEnded && rgbFrameCounter <= tag) {
        image = rgbVideo->getFrame(rgbFrameCounter - 1);
        ++rgbFrameCounter;
        // A missing or empty image marks the end for good; later outputs still get an RGB frame
        // with its pose, but no image.
        if (!image || image->isEmpty()) {
            image.reset();
            rgbVideoEnded = true;
        }
    }

    tervalo::CameraPose pose = output.getCameraPose(0);
    if (rgbCamera) {
        tervalo::Matrix4d primaryToWorld = pose.getCameraToWorldMatrix();
        // A point goes from RGB to primary camera to world, so `rgbToPrimary` stands on the right.
        // With no rotations, a primary camera at x = 1 and an RGB offset of 0.05 put the RGB
        // camera at x = 1.05.
        Eigen::Matrix4d product = Eigen::Matrix4d::Zero();
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 4; ++k)
                    product(i, j) += primaryToWorld[i][k] * rgbToPrimary(k, j);
            }
        }
        tervalo::Matrix4d rgbToWorld;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) rgbToWorld[i][j] = product(i, j);
        }
        pose.pose = tervalo::Pose::fromMatrix(output.pose.time, rgbToWorld);
        pose.camera = rgbCamera;

        const tracker::Camera &model = *rgbCamera->model();
        // `readAuxiliaryCamera` sets model 0 when the calibration has no `distortionCoefficients`;
        // such images pass through unchanged with their own camera.
        if (image && parameters->parameters.tracker.undistortImages &&
            model.getParameters().model != 0) {
            // Built once from the first image's size and then kept, together with the matching
            // pinhole camera, so later images are expected to have the same size.
            if (!rgbUndistorter) {
                rgbUndistorter = tracker::Undistorter::create(
                    image->getWidth(), image->getHeight(),
                    static_cast<float>(model.getFocalLength()), parameters->parameters.tracker,
                    false);
                const tracker::Camera::Parameters undistorted =
                    rgbUndistorter->getCamera()->getParameters();
                tervalo::Matrix3d intrinsics{{{undistorted.focalLengthX, 0.0,
                                               undistorted.principalPointX},
                                              {0.0, undistorted.focalLengthY,
                                               undistorted.principalPointY},
                                              {0.0, 0.0, 1.0}}};
                rgbPinholeCamera = tervalo::Camera::buildPinhole(intrinsics, image->getWidth(),
                                                                 image->getHeight());
            }
            image = rgbUndistorter->undistort(*image, rgbCamera->model()).bitmap;
            // Image and camera change together: the undistorted pixels no longer fit the distorted
            // model.
            pose.camera = rgbPinholeCamera;
        }
    }
    return makeFrame(2, std::move(pose), image ? copyBitmap(*image) : nullptr);
}

void InternalReplayImpl::addFrameSetFrames(
    const tervalo::VioOutput &output, std::vector<std::shared_ptr<const tervalo::Frame>> &frames) {
    std::shared_ptr<const tracker::FrameSet> taken;
    {
        std::lock_guard<std::mutex> lock(frameSetMutex);
        // Sets older than the output are discarded. With 4, 5 and 6 buffered and tag 5, set 4 is
        // dropped, 5 is taken and 6 waits. If the front is already 7, this output gets no set and
        // 7 stays.
        while (!frameSetBuffer.empty() && frameSetBuffer.front()->frameNumber < output.tag)
            frameSetBuffer.pop_front();
        if (frameSetBuffer.empty() || frameSetBuffer.front()->frameNumber != output.tag) return;
        // Taken out of the buffer so that the image copies below run without the lock and do not
        // hold up `appendFrameSet`.
        taken = std::move(frameSetBuffer.front());
        frameSetBuffer.pop_front();
    }

    const std::shared_ptr<tracker::Image> &first = taken->legacyImages[0];
    if (first) {
        const std::shared_ptr<util::Bitmap> depth = first->getSharedDepthBitmap();
        if (depth && depth->getDataType() == util::Bitmap::DataType::UINT16) {
            // With depth from a frame entry, only the depth frame is delivered. Otherwise the
            // colour bitmap is preferred and the image's own bitmap is the fallback.
            if (!depthFromFrameEntry) {
                std::shared_ptr<util::Bitmap> color = first->getColorBitmap();
                const util::Bitmap &source = color ? *color : first->getBitmap();
                frames.push_back(makeFrame(0, output.getCameraPose(0), copyBitmap(source)));
            }
            // Aligned depth shares the pose of camera 0; unaligned depth has that of camera 1. The
            // index is 1 either way.
            frames.push_back(makeFrame(1, output.getCameraPose(depthAligned ? 0 : 1),
                                       copyBitmap(*depth)));
            return;
        }
        for (int i = 0; i < 2; ++i) {
            const std::shared_ptr<tracker::Image> &image = taken->legacyImages[i];
            // A camera without a bitmap is left out, but the other keeps its own index.
            if (!image || !image->hasBitmap()) continue;
            frames.push_back(
                makeFrame(i, output.getCameraPose(i), copyBitmap(image->getBitmap())));
        }
        return;
    }

    // Reached only when the set has no first legacy image.
    if (!taken->hasVioCameraFrames()) return;
    taken->getVioCameraFrames(vioCameraFrames);
    for (std::size_t i = 0; i < vioCameraFrames.size(); ++i) {
        const tracker::Frame *frame = vioCameraFrames[i];
        const int index = static_cast<int>(i);
        std::shared_ptr<util::Bitmap> source;
        if (frame) source = frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
        // Unlike the legacy path, a camera without an image still gets a frame, so each index here
        // has its entry and pose.
        frames.push_back(makeFrame(index, output.getCameraPose(index),
                                   source && !source->isEmpty() ? copyBitmap(*source) : nullptr));
    }
}

} // namespace odometry
