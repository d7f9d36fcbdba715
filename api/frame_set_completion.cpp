// What every frame input of the live session does to its frame set before
// the core gets it: pixel copies and grey conversion, camera models,
// rectification, the time check, the frame-set configuration, the
// resolution check against the calibration, output cameras, depth frames
// and the frame-set callback. Also the intrinsics of a frame and the colour
// and grey copies.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/matrix_conversion.hpp"
#include "api/session_settings.hpp"
#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/error.hpp"

namespace api {
namespace {

using tervalo::ColorFormat;

// M * [R^T 0; 0 1]: the output frame of a rectified camera.
tervalo::Matrix4d rectifiedToOutput(const tervalo::Matrix4d &previous,
                                    const tracker::Camera &camera) {
    // The rotation has no translation part, so the product keeps the position column of the
    // previous matrix and only turns its axes. For a rotation matrix the transpose is the inverse,
    // so no general inversion is needed.
    Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
    rotation.topLeftCorner<3, 3>() = camera.getRectification().transpose();
    return toRowMajor(Eigen::Matrix4d(fromRowMajor(previous) * rotation));
}

// Finds the frame by address, not by content. Callers that hold only a const pointer use the index
// to reach the modifiable entry. A pointer from another frame set, or null when no entry is null,
// ends in the internal error.
std::size_t indexOf(const tracker::FrameSet &frameSet, const tracker::Frame *frame) {
    for (std::size_t k = 0; k < frameSet.frames.size(); ++k) {
        if (frameSet.frames[k].get() == frame) return k;
    }
    util::throwInternalError(__LINE__);
}

[[noreturn]] void unsupportedChannels(int channels) {
    util::throwError("unsuppored number of channels %d", channels);
}

} // namespace

// Prepares the frame set in place and then hands it to the core. With convertAll false,
// single-channel bitmaps stay as they are; with true they are copied into pooled bitmaps too. An
// exception from any step before addFrameSet keeps the set from the core.
void InternalAPIImplementation::processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet,
                                                bool convertAll) {
    tracker::FrameSet &s = *frameSet;
    for (auto &frame : s.frames) {
        if (!frame->bitmap) continue;
        const util::Bitmap &bitmap = *frame->bitmap;
        if (!convertAll && bitmap.getChannels() <= 1) continue;
        // The bitmap does not keep its channel order; the producer's format does.
        const ColorFormat format = frame->colorFormat;
        // The colour copy must come first: the next statement replaces frame->bitmap, after which
        // the reference "bitmap" may point to a released object.
        if (keepColorFrames) frame->colorBitmap = copyAsColorFrame(bitmap, format);
        frame->bitmap = copyAsGrayFrame(bitmap, format);
        frame->colorFormat = ColorFormat::GRAY;
    }
    for (std::size_t j = 0; j < s.frames.size(); ++j) {
        tracker::Frame &frame = *s.frames[j];
        // Real pixels decide the size. A frame without a bitmap keeps the width and height it was
        // given earlier, and its camera is built from those.
        if (frame.bitmap) {
            frame.setGivenWidth(frame.bitmap->getWidth());
            frame.setGivenHeight(frame.bitmap->getHeight());
        }
        const int width = frame.getGivenWidth();
        const int height = frame.getGivenHeight();
        const int index = static_cast<int>(j);
        frame.camera = cameraForFrame(
            index, resolveIntrinsics(CameraParameters(), width, height, index), width, height,
            false);
    }
    if (RECTIFY_FRAMES) {
        // Created once, from the first frame set that gets here, and reused afterwards. It has to
        // follow the loop above because it is passed frames that already have their cameras.
        if (!frameRectifier) {
            frameRectifier = tracker::FrameRectifier::create(
                s, calibration->getFrameToCameraInd(), calibration->getImuToCameras(),
                debug.parameters);
        }
        frameRectifier->rectify(s);
    }
    completeFrameSet(frameSet);
    if (visualizationEnabled) {
        if (!visualizationHelper) ensureVisualizationHelper(0, 0);
        s.visualization = visualizationHelper->visualizeFrameSet(s);
    }
    // In this mode a set in which no frame has features is dropped here, and deliverOutputs is
    // skipped with it. The frame-set callback and the visualization have already run by then, so
    // they also see sets the core never gets.
    if (s.getCameraListMode() == 2) {
        bool anyFeatures = false;
        for (const auto &frame : s.frames) {
            anyFeatures = anyFeatures || !frame->monoFeatures.empty();
        }
        if (!anyFeatures) return;
    }
    odometry::Control &core = *control;
    core.addFrameSet(frameSet);
    core.deliverOutputs();
}

void InternalAPIImplementation::completeFrameSet(
    const std::shared_ptr<tracker::FrameSet> &frameSet) {
    tracker::FrameSet &s = *frameSet;
    checkFinite("addFrame* timestamp", s.time, INPUT_LIMIT);
    // Sets built from legacy images get their frames filled in here, before the configuration and
    // resolution steps read them. Slot 0 decides: a set with only slot 1 filled is not treated as
    // legacy. With one image the set shrinks to one frame, so the loop does not dereference the
    // empty second slot.
    if (s.legacyImages[0]) {
        s.resize(s.legacyImages[1] ? 2 : 1);
        for (std::size_t i = 0; i < s.frames.size(); ++i) {
            const tracker::Image &image = *s.legacyImages[i];
            tracker::Frame &frame = *s.frames[i];
            frame.setValid(true);
            frame.camera = image.getCamera() ? image.getCamera() : image.getColorCamera();
            frame.setGivenWidth(image.getWidth());
            frame.setGivenHeight(image.getHeight());
        }
    }

    // The result of configure is compared by pointer: getting "newest" back means the existing
    // configuration still fits, and the list grows only when a different object is returned.
    const std::shared_ptr<const tracker::FrameSetConfig> newest = newestConfiguration();
    const std::shared_ptr<const tracker::FrameSetConfig> configured =
        s.configure(newest, calibration->getFrameToCameraInd(), calibration->getImuToCameras(),
                    calibration->getRollingShutters(), debug.parameters);
    // A changed camera layout is seen by the next frame set.
    if (configured != newest) frameSetConfigs.push_back(configured);

    for (std::size_t i = 0; i < s.frames.size(); ++i) {
        const tracker::Frame &frame = *s.frames[i];
        calibration->checkFrameResolution(i, frame.getWidth(), frame.getHeight());
    }
    if (RECTIFY_FRAMES) updateOutputCameras(s);
    // Runs before the callback, so the callback sees the depth frames already attached.
    attachDepthFrame(s);
    FrameSetCallback onFrameSet;
    {
        // The callback is copied under the lock but called after its release. It can therefore
        // install another callback without deadlocking on this mutex, and a slow one does not
        // block other threads. A callback replaced in between may still run for this set.
        std::lock_guard<std::mutex> lock(frameSetCallbackMutex);
        onFrameSet = frameSetCallback;
    }
    if (onFrameSet) onFrameSet(frameSet);
}

void InternalAPIImplementation::updateOutputCameras(tracker::FrameSet &s) {
    std::lock_guard<std::mutex> lock(cameraListMutex);
    const auto makeOutputCamera = [this](std::size_t i,
                                         const std::shared_ptr<const tracker::Camera> &camera) {
        TERVALO_CHECK(i < outputCameras.size() && i < cameraToOutput.size());
        // A filled slot is left alone, which also means the matrix below is multiplied once per
        // camera. Repeating it for every frame set would add the rectifying rotation again each
        // time.
        if (outputCameras[i] || !camera) return;
        outputCameras[i] = std::make_shared<InternalAPI::CameraImpl>(
            std::const_pointer_cast<tracker::Camera>(camera));
        cameraToOutput[i] = rectifiedToOutput(cameraToOutput[i], *camera);
    };
    if (s.legacyImages[0]) {
        for (std::size_t i = 0; i < s.legacyImages.size(); ++i) {
            if (s.legacyImages[i]) makeOutputCamera(i, s.legacyImages[i]->getColorCamera());
        }
        return;
    }
    for (const auto &frame : s.frames) {
        // A negative frame index turns into a huge unsigned value here and fails the bounds check
        // in makeOutputCamera.
        makeOutputCamera(static_cast<std::size_t>(frame->getFrameIndex()), frame->camera);
    }
}

void InternalAPIImplementation::attachDepthFrame(tracker::FrameSet &s) {
    const tracker::Frame *color = nullptr;
    const tracker::Frame *depth = nullptr;
    bool aligned = true;
    // The order is a priority: a pre-tracked depth frame wins over an aligned pair, and that over
    // an unaligned one. The first case uses one frame in both roles, which later leaves
    // depthMatrix empty.
    if (s.hasPreTrackedDepthFrame()) {
        color = depth = s.getPreTrackedDepthFrame();
    } else if (s.hasAlignedDepthPair()) {
        std::tie(color, depth) = s.getAlignedDepthPair();
    } else if (s.hasUnalignedDepthPair()) {
        std::tie(color, depth) = s.getUnalignedDepthPair();
        aligned = false;
    }
    if (!color || !depth || !depth->bitmap) return;
    std::shared_ptr<tracker::DepthFrame> depthFrame = depthFramePool.acquire();
    const std::optional<Eigen::Matrix4d> depthMatrix =
        color == depth ? std::nullopt : std::optional<Eigen::Matrix4d>(depth->getExtrinsics());
    // The size comes from the colour frame, even when the depth bitmap has another resolution.
    depthFrame->reset(color->getWidth(), color->getHeight(), depth->getDepthScale(), aligned,
                      color->camera, depth->camera, color->getExtrinsics(), depthMatrix);
    depthFrame->setDepthBitmap(depth->bitmap);
    s.frames[indexOf(s, depth)]->depthFrame = std::move(depthFrame);
}

// Each value is taken from the argument if it is not negative, else from the calibration record.
// Zero counts as given. A principal point still negative falls back to the image centre, for
// example 320 for a width of 640, whereas a missing focal length is an error.
tracker::Camera::Parameters
InternalAPIImplementation::resolveIntrinsics(const CameraParameters &c, int width, int height,
                                             int cameraIndex) const {
    const CameraCalibration record = calibration->getCamera(static_cast<std::size_t>(cameraIndex));
    tracker::Camera::Parameters out;
    out.focalLengthX = c.focalLengthX >= 0.0 ? c.focalLengthX : record.focalLengthX;
    out.focalLengthY = c.focalLengthY >= 0.0 ? c.focalLengthY : record.focalLengthY;
    out.principalPointX = c.principalPointX >= 0.0 ? c.principalPointX : record.principalPointX;
    out.principalPointY = c.principalPointY >= 0.0 ? c.principalPointY : record.principalPointY;
    if (out.principalPointX < 0.0) out.principalPointX = 0.5 * width;
    if (out.principalPointY < 0.0) out.principalPointY = 0.5 * height;
    if (out.focalLengthX < 0.0 || out.focalLengthY < 0.0) {
        util::throwError("No focal lengths found. Please provide values in calibration.json.");
    }
    const std::vector<int> &rotations = debug.parameters.tracker.imageRotations;
    // A first entry of -1 turns the rotation off for all cameras, not just the first. A camera
    // beyond the end of the list is left unrotated: with one entry, camera 1 is skipped.
    if (!rotations.empty() && rotations[0] != -1 &&
        rotations.size() > static_cast<std::size_t>(cameraIndex)) {
        // Saved first, because the cases overwrite the x coordinate before they compute y from the
        // old one.
        const double px = out.principalPointX;
        const double py = out.principalPointY;
        switch (rotations[static_cast<std::size_t>(cameraIndex)]) {
        // A quarter turn, with width and height measured after it. For width 480, the point (300,
        // 200) becomes (280, 300). The axes change places, so the focal lengths do too.
        case 1:
            out.principalPointX = width - py;
            out.principalPointY = px;
            std::swap(out.focalLengthX, out.focalLengthY);
            break;
        case 2:
            out.principalPointX = width - px;
            out.principalPointY = height - py;
            break;
        // The opposite quarter turn: with height 640, the point (300, 200) becomes (200, 340).
        case 3:
            out.principalPointX = py;
            out.principalPointY = height - px;
            std::swap(out.focalLengthX, out.focalLengthY);
            break;
        default: break;
        }
    }
    out.model = FORCE_KANNALA_BRANDT ? 1 : record.model;
    out.distortionCoefficients = record.distortionCoefficients;
    out.fieldOfView = 180.0f;
    return out;
}

std::shared_ptr<util::Bitmap>
InternalAPIImplementation::copyAsColorFrame(const util::Bitmap &bitmap, ColorFormat format) {
    if (!colorCopyPool) {
        const int width = bitmap.getWidth();
        const int height = bitmap.getHeight();
        // The first bitmap fixes the size of the pool's bitmaps. The lambda captures that size by
        // value because the pool can call it after this function has returned.
        colorCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height] {
                return util::Bitmap::createZeroed(width, height, 3, util::Bitmap::DataType::UINT8);
            },
            "API copy as color frame", 0);
    }
    const int channels = bitmap.getChannels();
    // Two channels are refused here although copyAsGrayFrame lets them past its own check, so such
    // input fails earlier when colour frames are kept.
    if (channels != 1 && channels != 3 && channels != 4) unsupportedChannels(channels);
    std::shared_ptr<util::Bitmap> copy = colorCopyPool->acquire();
    const cv::Mat &source = bitmap.asMat();
    // Always three RGB channels, so the pooled bitmaps keep their layout.
    const bool bgr = format == ColorFormat::BGR || format == ColorFormat::BGRA;
    if (channels == 1) {
        cv::cvtColor(source, copy->asMat(), cv::COLOR_GRAY2RGB);
    } else if (channels == 4) {
        // Alpha is dropped. Any format other than the two BGR ones is read as having red first.
        cv::cvtColor(source, copy->asMat(), bgr ? cv::COLOR_BGRA2RGB : cv::COLOR_RGBA2RGB);
    } else if (bgr) {
        cv::cvtColor(source, copy->asMat(), cv::COLOR_BGR2RGB);
    } else {
        source.copyTo(copy->asMat());
    }
    return copy;
}

std::shared_ptr<util::Bitmap>
InternalAPIImplementation::copyAsGrayFrame(const util::Bitmap &bitmap, ColorFormat format) {
    if (!grayCopyPool) {
        const int width = bitmap.getWidth();
        const int height = bitmap.getHeight();
        grayCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height] {
                return util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT8);
            },
            "API copy as gray frame", 0);
    }
    const int channels = bitmap.getChannels();
    if (channels < 1 || channels > 4) unsupportedChannels(channels);
    std::shared_ptr<util::Bitmap> copy = grayCopyPool->acquire();
    util::convertToGray(bitmap.asMat(), copy->asMat(), format);
    return copy;
}

// Wraps the caller's buffer without copying, so the buffer must outlive the matrix, and writing to
// the matrix would change it. No row stride is passed, so rows must be tightly packed: a 16-bit
// image 640 wide needs 1280 bytes per row.
cv::Mat InternalAPIImplementation::depthMatrix(int width, int height, const unsigned char *data,
                                               ColorFormat format) {
    void *pixels = const_cast<unsigned char *>(data);
    switch (format) {
    case ColorFormat::GRAY: return cv::Mat(height, width, CV_8UC1, pixels);
    case ColorFormat::GRAY16: return cv::Mat(height, width, CV_16UC1, pixels);
    default: util::throwError("Unsupported depth format %d", static_cast<int>(format));
    }
}

} // namespace api
