// The live session's camera inputs: mono and stereo images, RGB-D pairs,
// features tracked by the caller (with or without images and depth) and
// whole frame sets. Each is recorded, passed through auto exposure and the
// initial frame skip, and turned into a tracker::FrameSet for the core: by
// copying the pixels into pooled bitmaps (copy route), by wrapping them into
// tracker images (image route) or through the pre-tracked image factory
// (feature route). No route keeps a reference to the caller's memory.

#include <opencv2/core.hpp>

#include "api/input_checks.hpp"
#include "api/internal_api_implementation.hpp"
#include "api/session_settings.hpp"
#include "config/parameters.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/error.hpp"

namespace api {
namespace {

using tervalo::ColorFormat;

// Negative values are copied as they are, so the recorder sees which intrinsics the caller left to
// the calibration.
recorder::Intrinsics toIntrinsics(const CameraParameters &c) {
    return {c.focalLengthX, c.focalLengthY, c.principalPointX, c.principalPointY};
}

// The bitmap points at the caller's pixels, so it must not be used after the add call returns. The
// cast drops const to suit the bitmap's interface, which takes a mutable pointer. Null data gives
// a null bitmap, which the callers either refuse with a check or treat as "no image".
std::unique_ptr<util::Bitmap> wrap(int width, int height, ColorFormat format,
                                   const unsigned char *data) {
    if (!data) return nullptr;
    return util::Bitmap::createReference(width, height, format, const_cast<unsigned char *>(data),
                                         0);
}

// `stereoPixel` keeps its default, as mono input has no second point.
tracker::Feature toInternalFeature(const tervalo::MonocularFeature &input) {
    tracker::Feature feature;
    feature.id = input.id;
    feature.pixel = {input.x, input.y};
    return feature;
}

// The first point goes to `pixel` and the second to `stereoPixel`. The template below picks this
// overload by the type of its input.
tracker::Feature toInternalFeature(const tervalo::StereoFeature &input) {
    tracker::Feature feature;
    feature.id = input.id;
    feature.pixel = {input.x1, input.y1};
    feature.stereoPixel = {input.x2, input.y2};
    return feature;
}

// Replaces the contents of `out` in input order and reuses the capacity left from earlier frames.
// A null `features` is fine with a count of 0, since the loop then does not run.
template <class InputFeature>
void toInternalFeatures(const InputFeature *features, std::size_t count,
                        std::vector<tracker::Feature> &out) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(toInternalFeature(features[i]));
}

// The copy route's pools are made on first use, for the first input's size
// and format.
void makeCopyPoolOnce(std::unique_ptr<util::Allocator<util::Bitmap>> &pool, int width, int height,
                      ColorFormat format, const char *name) {
    // Once the pool exists the other arguments have no effect, so callers can call this on each
    // frame without a test of their own.
    if (pool) return;
    // The size and format are captured by value because the pool keeps this function and runs it
    // after the arguments here are gone.
    pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height, format] {
            return util::Bitmap::createZeroedWithFormat(width, height, format);
        },
        name, 0);
}

// Makes `frame` valid with a pooled copy of `pixels`.
void stageCopy(tracker::Frame &frame, util::Allocator<util::Bitmap> &pool, const cv::Mat &pixels,
               ColorFormat format) {
    frame.setValid(true);
    // The deep copy is what lets the caller free its image once the add call returns. The frame
    // holds a shared pointer to the pooled bitmap.
    std::shared_ptr<util::Bitmap> copy = pool.acquire();
    pixels.copyTo(copy->asMat());
    frame.bitmap = std::move(copy);
    frame.colorFormat = format;
}

// Stride in pixels of an input frame-set entry (0 for packed rows).
int strideInPixels(const tervalo::InputFrameSetEntry &entry) {
    // Turns bytes into pixels: an RGB row of 1920 bytes gives 1920 / 3 = 640 and a GRAY16 row of
    // 1280 bytes gives 1280 / 2 = 640. Formats not listed count as one byte per pixel, and a
    // negative stride is treated like 0.
    if (entry.stride <= 0) return 0;
    int bytesPerPixel = 1;
    switch (entry.colorFormat) {
    case ColorFormat::RGB:
    case ColorFormat::BGR: bytesPerPixel = 3; break;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
    case ColorFormat::RGBA_VARIANT:
    case ColorFormat::GRAY_FLOAT32: bytesPerPixel = 4; break;
    case ColorFormat::GRAY16:
    case ColorFormat::TWO_CHANNEL: bytesPerPixel = 2; break;
    default: break;
    }
    return entry.stride / bytesPerPixel;
}

} // namespace

// Returns true when the frame should go on to the core. Auto exposure comes first, so it also sees
// frames that are skipped or just recorded. Callers have done their recording before this call,
// which is why they can simply return on false.
bool InternalAPIImplementation::frameFrontSteps(double time, int width, int height,
                                                const unsigned char *data, ColorFormat format,
                                                int stride, int frameNumber, float exposureTime,
                                                float gain, bool gate) {
    if (autoExposure) {
        if (data) {
            autoExposure->process(time, width, height, data, static_cast<int>(format), stride,
                                  frameNumber, exposureTime, gain);
        }
        // A frame held back here returns before the counter moves, so it does not use up part of
        // the initial skip. The gate also holds back frames that came without an image.
        if (gate && debug.parameters.odometry.aeWaitForInit && !autoExposure->isInitialized()) {
            return false;
        }
    }
    // The counter is raised before the comparison: with `firstProcessedFrame` at 3, the calls that
    // bring it to 1 and 2 stop below, and the one that brings it to 3 goes on.
    ++frameCounter;
    if (debug.recordingOnly) return false;
    if (frameCounter < debug.parameters.odometry.firstProcessedFrame) return false;
    // Checked last because a session that merely records returns above and needs no core. Code
    // after a true result can rely on `control`.
    TERVALO_CHECK(control);
    return true;
}

void InternalAPIImplementation::recordFrameImages(double time, const recorder::Intrinsics *first,
                                                  const recorder::Intrinsics *second,
                                                  ColorFormat format,
                                                  const util::Bitmap *firstImage,
                                                  const util::Bitmap *secondImage) {
    // The recorder reads packed rows.
    std::unique_ptr<util::Bitmap> packedFirst;
    // Both locals own the packed clones and must stay in scope until the recorder call returns,
    // since the recorder is given raw pointers into them.
    std::unique_ptr<util::Bitmap> packedSecond;
    // Gives the bitmap's own data when its rows are contiguous, otherwise the data of a clone kept
    // alive in `keep`. The cast on the null pointer is needed because a lambda with a deduced
    // return type must return the same type on each path.
    const auto packed = [](const util::Bitmap *bitmap, std::unique_ptr<util::Bitmap> &keep) {
        if (!bitmap) return static_cast<const unsigned char *>(nullptr);
        if (!bitmap->asMat().isContinuous()) {
            keep = bitmap->clone();
            bitmap = keep.get();
        }
        return bitmap->getConstData();
    };
    const int width = firstImage ? firstImage->getWidth() : 0;
    const int height = firstImage ? firstImage->getHeight() : 0;
    const unsigned char *a = packed(firstImage, packedFirst);
    // A missing second image selects the mono record, even if second intrinsics were passed.
    if (!secondImage) {
        sessionRecorder->recordMonoFrame(time, width, height, a, first, format, recordingFps());
        return;
    }
    const unsigned char *b = packed(secondImage, packedSecond);
    // One size is recorded for both images. This relies on addStereoFrames having refused pairs of
    // different sizes before it records.
    sessionRecorder->recordStereoFrame(time, width, height, a, b, first, second, format,
                                       recordingFps());
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::acquireFrameSet(double time,
                                                                             int frameNumber) {
    // A pooled set may have served an earlier frame, so the reset gives it this frame's time,
    // number and the newest configuration before images go in.
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->acquire();
    frameSet->reset(time, frameNumber, newestConfiguration());
    return frameSet;
}

// Last step of the image and feature routes. `images.second` stays null where a caller fills just
// the first. The set is completed before the core gets it, and outputs are delivered within the
// same add call. `control` is dereferenced without a test, so a caller must first have got true
// from frameFrontSteps.
void InternalAPIImplementation::submitImages(const std::shared_ptr<tracker::FrameSet> &frameSet,
                                             ImagePair images) {
    frameSet->legacyImages[0] = std::move(images.first);
    frameSet->legacyImages[1] = std::move(images.second);
    completeFrameSet(frameSet);
    odometry::Control &core = *control;
    core.addFrameSet(frameSet);
    core.deliverOutputs();
}

void InternalAPIImplementation::addMonoFrame(double time, int width, int height,
                                             const unsigned char *data, ColorFormat format,
                                             int frameNumber) {
    const std::unique_ptr<util::Bitmap> bitmap = wrap(width, height, format, data);
    // Null data ends the call here, before anything is recorded or counted.
    TERVALO_CHECK(bitmap);
    // Default CameraParameters hold -1 in each field, which leaves the intrinsics to the
    // calibration. The final `true` asks for a forced camera update, which the stereo, depth and
    // feature inputs do not.
    addFrame(time, *bitmap, format, CameraParameters(), frameNumber, true);
}

void InternalAPIImplementation::addFrame(double time, util::Bitmap &bitmap, ColorFormat format,
                                         const CameraParameters &cameraParameters,
                                         int frameNumber, bool forceCameraUpdate) {
    // Tested ahead of recording, so a frame with a negative number does not enter the recording.
    TERVALO_CHECK(frameNumber >= 0);
    // Recorded before the front steps, so frames that those hold back or skip are still in the
    // recording.
    if (sessionRecorder && debug.recordInputs) {
        const recorder::Intrinsics intrinsics = toIntrinsics(cameraParameters);
        recordFrameImages(time, &intrinsics, nullptr, format, &bitmap, nullptr);
    }
    const int width = bitmap.getWidth();
    const int height = bitmap.getHeight();
    if (!frameFrontSteps(time, width, height, bitmap.getConstData(), format, 0, frameNumber, 0.0f,
                         0.0f, true)) {
        return;
    }
    // The staging set is a member that is resized and reset for each input, here to one slot for
    // mono. It starts with a null configuration, and its pixels are pooled copies by the time it
    // goes to the addFrameSet overload for internal sets.
    if (!IMAGE_ROUTE) {
        makeCopyPoolOnce(frameCopyPool, width, height, format, "API copy addFrame()");
        stagingFrameSet.resize(1);
        stagingFrameSet.reset(time, frameNumber, nullptr);
        stageCopy(*stagingFrameSet.frames[0], *frameCopyPool, bitmap.asMat(), format);
        addFrameSet(stagingFrameSet);
        return;
    }
    // Mono input is camera 0 both for the intrinsics and for the camera lookup.
    const std::shared_ptr<const tracker::Camera> camera = cameraForFrame(
        0, resolveIntrinsics(cameraParameters, width, height, 0), width, height,
        forceCameraUpdate);
    const std::shared_ptr<tracker::FrameSet> frameSet = acquireFrameSet(time, frameNumber);
    ImagePair images;
    // The frontend, when there is one, builds the image from the bitmap and camera. Otherwise the
    // image factory does, and it also needs the calibrated extrinsics and the format.
    if (hasFrontend) {
        images = createFrontendImages(bitmap, nullptr, camera, nullptr);
    } else {
        images.first = imageFactory->createImage(bitmap, camera, 0,
                                                 calibration->getImuToCameras(), format);
    }
    // Read once: another thread may switch them meanwhile (a replay's setters).
    const bool keepColor = keepColorFrames;
    const bool visualize = visualizationEnabled;
    std::shared_ptr<util::Bitmap> colorCopy;
    // One colour copy serves both uses and is made if at least one of them is on.
    if (keepColor || visualize) colorCopy = copyAsColorFrame(bitmap, format);
    if (keepColor) images.first->setColorBitmap(colorCopy);
    if (visualize) {
        // Made for the first visualized frame, with that frame's size, and reused afterwards.
        if (!visualizationHelper) ensureVisualizationHelper(width, height);
        frameSet->visualization = visualizationHelper->visualizeMono(colorCopy);
    }
    submitImages(frameSet, std::move(images));
}

void InternalAPIImplementation::addStereoFrame(double time, int width, int height,
                                               const unsigned char *firstData,
                                               const unsigned char *secondData,
                                               ColorFormat format, int frameNumber) {
    // Tested before the pixels are wrapped, so a missing setting is reported ahead of a null
    // image.
    if (!debug.parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    const std::unique_ptr<util::Bitmap> first = wrap(width, height, format, firstData);
    const std::unique_ptr<util::Bitmap> second = wrap(width, height, format, secondData);
    // Both images are required: a pair with one null pointer stops here and does not fall back to
    // mono.
    TERVALO_CHECK(first && second);
    // The two images of this entry point share one time stamp.
    addStereoFrames(time, time, *first, *second, format, CameraParameters(), CameraParameters(),
                    frameNumber);
}

// Follows addFrame with two images. The pair carries `firstTime` alone: the recording, auto
// exposure and the frame set all get that value.
void InternalAPIImplementation::addStereoFrames(double firstTime, double secondTime,
                                                util::Bitmap &first, util::Bitmap &second,
                                                ColorFormat format,
                                                const CameraParameters &firstParameters,
                                                const CameraParameters &secondParameters,
                                                int frameNumber) {
    (void)secondTime;
    // Tested ahead of recording, so a refused pair is not recorded.
    if (!debug.parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    // Both images share one pool and one camera size: a pair of two sizes
    // or layouts cannot be copied or tracked together.
    if (first.getWidth() != second.getWidth() || first.getHeight() != second.getHeight() ||
        first.asMat().type() != second.asMat().type()) {
        // The comparison of `type()` covers the element type as well as the channel count. An
        // 8-bit and a 16-bit image of one channel each are therefore refused, although the message
        // prints equal figures for them.
        util::throwError("Stereo images differ: camera 0 is %dx%d with %d channel(s), camera 1 "
                         "%dx%d with %d channel(s).",
                         first.getWidth(), first.getHeight(), first.getChannels(),
                         second.getWidth(), second.getHeight(), second.getChannels());
    }
    if (sessionRecorder && debug.recordInputs) {
        const recorder::Intrinsics a = toIntrinsics(firstParameters);
        const recorder::Intrinsics b = toIntrinsics(secondParameters);
        recordFrameImages(firstTime, &a, &b, format, &first, &second);
    }
    const int width = first.getWidth();
    const int height = first.getHeight();
    // Auto exposure judges the pair by its first image.
    if (!frameFrontSteps(firstTime, width, height, first.getConstData(), format, 0, frameNumber,
                         0.0f, 0.0f, true)) {
        return;
    }
    if (!IMAGE_ROUTE) {
        // The pool is the one that mono and depth copies use too. Each stageCopy call acquires a
        // bitmap of its own, so the second image does not overwrite the first.
        makeCopyPoolOnce(frameCopyPool, width, height, format, "API copy addStereoFrames()");
        stagingFrameSet.resize(2);
        stagingFrameSet.reset(firstTime, frameNumber, nullptr);
        stageCopy(*stagingFrameSet.frames[0], *frameCopyPool, first.asMat(), format);
        stageCopy(*stagingFrameSet.frames[1], *frameCopyPool, second.asMat(), format);
        addFrameSet(stagingFrameSet);
        return;
    }
    // The two cameras are looked up separately, by index 0 and 1, so each image gets its own
    // intrinsics even though the sizes are equal.
    const std::shared_ptr<const tracker::Camera> camera0 = cameraForFrame(
        0, resolveIntrinsics(firstParameters, width, height, 0), width, height, false);
    const std::shared_ptr<const tracker::Camera> camera1 =
        cameraForFrame(1, resolveIntrinsics(secondParameters, second.getWidth(),
                                            second.getHeight(), 1),
                       second.getWidth(), second.getHeight(), false);
    const std::shared_ptr<tracker::FrameSet> frameSet = acquireFrameSet(firstTime, frameNumber);
    ImagePair images;
    if (hasFrontend) {
        images = createFrontendImages(first, &second, camera0, camera1);
    } else {
        images = imageFactory->createStereoImages(first, second, camera0, camera1,
                                                  calibration->getImuToCameras(), format);
    }
    // Both tracker images get colour copies of their own, since `first` and `second` may point at
    // the caller's memory.
    if (keepColorFrames) {
        images.first->setColorBitmap(copyAsColorFrame(first, format));
        images.second->setColorBitmap(copyAsColorFrame(second, format));
    }
    if (visualizationEnabled) {
        if (!visualizationHelper) ensureVisualizationHelper(width, height);
        // The visualizer gets references to the input images and does not depend on the colour
        // copies, so it works with `keepColorFrames` off.
        frameSet->visualization = visualizationHelper->visualizeStereo(
            util::Bitmap::createReference(first.asMat()),
            util::Bitmap::createReference(second.asMat()));
    }
    submitImages(frameSet, std::move(images));
}

void InternalAPIImplementation::addFrameRGBD(double time, int colorWidth, int colorHeight,
                                             int depthWidth, int depthHeight,
                                             const unsigned char *colorData,
                                             const unsigned char *depthData,
                                             ColorFormat colorFormat, ColorFormat depthFormat,
                                             double depthScale, int frameNumber) {
    // `true` marks the pair as aligned, so no separate depth camera is looked up later, even if
    // the two sizes differ.
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData,
                             depthData, colorFormat, depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addFrameRGBDEqualSize(double time, int width, int height,
                                                      const unsigned char *colorData,
                                                      const unsigned char *depthData,
                                                      ColorFormat colorFormat,
                                                      ColorFormat depthFormat, double depthScale,
                                                      int frameNumber) {
    // The same size is passed twice, for colour and for depth.
    addFrameRGBDMaybeAligned(time, width, height, width, height, colorData, depthData,
                             colorFormat, depthFormat, depthScale, frameNumber, true);
}

void InternalAPIImplementation::addFrameRGBDUnaligned(double time, int colorWidth,
                                                      int colorHeight, int depthWidth,
                                                      int depthHeight,
                                                      const unsigned char *colorData,
                                                      const unsigned char *depthData,
                                                      ColorFormat colorFormat,
                                                      ColorFormat depthFormat, double depthScale,
                                                      int frameNumber) {
    // `false` gives the depth map camera 1 at its own size on the image route, and an unaligned
    // pair declaration on the copy route.
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData,
                             depthData, colorFormat, depthFormat, depthScale, frameNumber, false);
}

// Common path of the three RGB-D entry points. With `useStereo` the depth map becomes the second
// image of the set, either as a pooled copy or through the RGB-D factory. Without it the frame is
// tracked as mono from the colour image.
void InternalAPIImplementation::addFrameRGBDMaybeAligned(
    double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    const unsigned char *colorData, const unsigned char *depthData, ColorFormat colorFormat,
    ColorFormat depthFormat, double depthScale, int frameNumber, bool aligned) {
    TERVALO_CHECK(frameNumber >= 0);
    // Refused before recording, so a scale that fails this test does not end up in the recording.
    checkFinite("addFrame* depthScale", depthScale, INPUT_LIMIT);
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordRgbdFrame(time, colorWidth, colorHeight, depthWidth, depthHeight,
                                         colorData, depthData, colorFormat, depthFormat,
                                         depthScale, recordingFps(), aligned);
    }
    // Auto exposure gets the colour image, because depth values say nothing about brightness.
    if (!frameFrontSteps(time, colorWidth, colorHeight, colorData, colorFormat, 0, frameNumber,
                         0.0f, 0.0f, true)) {
        return;
    }
    const std::unique_ptr<util::Bitmap> color =
        wrap(colorWidth, colorHeight, colorFormat, colorData);
    // Tested after the front steps, so a session that merely records does not reach this check.
    TERVALO_CHECK(color && depthData);
    const bool useStereo = debug.parameters.tracker.useStereo;
    // Without stereo the depth map is only recorded.
    // Read once: another thread may switch it meanwhile (a replay's setters).
    const bool visualize = visualizationEnabled;
    // Stays empty when neither stereo nor visualization needs it, which spares the conversion.
    cv::Mat depth;
    if (useStereo || visualize) {
        depth = depthMatrix(depthWidth, depthHeight, depthData, depthFormat);
    }
    // This route needs stereo as well. A mono RGB-D frame goes on to the code below even when the
    // image route is off.
    if (useStereo && !IMAGE_ROUTE) {
        // Each pool is made when missing: an earlier input may have made one of them.
        makeCopyPoolOnce(colorCopyPool, colorWidth, colorHeight, colorFormat,
                         "API copy color addFrameRGBDMaybeAligned()");
        makeCopyPoolOnce(frameCopyPool, depthWidth, depthHeight, depthFormat,
                         "API copy depth addFrameRGBDMaybeAligned()");
        // The flag keeps later frames from declaring the pair again, so the first frame to get
        // here decides between aligned and unaligned.
        if (!depthPairDeclared) {
            depthPairDeclared = true;
            // The newest configuration may be shared by queued frame sets:
            // declare the pair in a copy that replaces it.
            std::unique_ptr<tracker::FrameSetConfig> declared =
                tracker::FrameSetConfig::copy(*newestConfiguration());
            if (aligned) {
                declared->setAlignedDepthPair(0, 1);
            } else {
                declared->setUnalignedDepthPair(0, 1);
            }
            // Replacing the last pointer leaves the old configuration object untouched for the
            // frame sets that still hold it.
            frameSetConfigs.back() = std::move(declared);
        }
        stagingFrameSet.resize(2);
        stagingFrameSet.reset(time, frameNumber, nullptr);
        // Slot 0 holds colour and slot 1 depth, matching the pair (0, 1) declared above. The depth
        // flag and the scale belong to slot 1 alone.
        tracker::Frame &depthFrame = *stagingFrameSet.frames[1];
        depthFrame.setDepth(true);
        depthFrame.setDepthScale(depthScale);
        stageCopy(*stagingFrameSet.frames[0], *colorCopyPool, color->asMat(), colorFormat);
        stageCopy(depthFrame, *frameCopyPool, depth, depthFormat);
        addFrameSet(stagingFrameSet);
        return;
    }
    // Reached on the image route and for input without stereo. The colour camera is needed in both
    // cases, the depth camera just for an unaligned stereo pair.
    const std::shared_ptr<const tracker::Camera> colorCamera = cameraForFrame(
        0, resolveIntrinsics(CameraParameters(), colorWidth, colorHeight, 0), colorWidth,
        colorHeight, false);
    const std::shared_ptr<tracker::FrameSet> frameSet = acquireFrameSet(time, frameNumber);
    ImagePair images;
    if (useStereo) {
        // Created for the first pair and kept for later frames.
        if (!rgbdFactory) {
            rgbdFactory = tracker::Image::RGBDFactory::create(debug.parameters,
                                                              calibration->getImuToCameras());
        }
        std::shared_ptr<const tracker::Camera> depthCamera;
        // An unaligned depth map gets camera 1 with its own size. For an aligned pair the factory
        // is given a null depth camera.
        if (!aligned) {
            depthCamera = cameraForFrame(
                1, resolveIntrinsics(CameraParameters(), depthWidth, depthHeight, 1), depthWidth,
                depthHeight, false);
        }
        // Refers to the pixels of `depth`, so that matrix has to stay in scope until createPair
        // has returned.
        const std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depth);
        images = rgbdFactory->createPair(colorCamera, *color, depthCamera, *depthBitmap,
                                         depthScale, calibration->getImuToCameras(), colorFormat);
    } else if (hasFrontend) {
        images = createFrontendImages(*color, nullptr, colorCamera, nullptr);
    } else {
        images.first = imageFactory->createImage(*color, colorCamera, 0,
                                                 calibration->getImuToCameras(), colorFormat);
    }
    // The depth image has no colour to keep, so `images.second` gets no bitmap.
    if (keepColorFrames) images.first->setColorBitmap(copyAsColorFrame(*color, colorFormat));
    if (visualize) {
        if (!visualizationHelper) ensureVisualizationHelper(colorWidth, colorHeight);
        // Works without stereo too, since `depth` was also converted for this purpose above.
        frameSet->visualization =
            visualizationHelper->visualizeRgbd(color->asMat(), depth, depthScale, aligned);
    }
    submitImages(frameSet, std::move(images));
}

void InternalAPIImplementation::addMonoFeatureFrame(double time, int width, int height,
                                                    const tervalo::MonocularFeature *features,
                                                    std::size_t featureCount,
                                                    const unsigned char *data, ColorFormat format,
                                                    int frameNumber) {
    // A null pointer is accepted as an empty feature list, but not with a positive count.
    TERVALO_CHECK(features || featureCount == 0);
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordMonoFrame(time, width, height, features, featureCount, data,
                                         nullptr, format, recordingFps());
    }
    // The image goes to the recorder and no further: null pointers and the NONE format are passed
    // on, so neither tracking nor auto exposure sees it. As there is no depth, the scale of -1.0
    // reaches no tracker image.
    addFeatureFrame(time, width, height, features, featureCount, width, height, nullptr,
                    ColorFormat::NONE, -1.0, nullptr, nullptr, ColorFormat::NONE, true,
                    frameNumber);
}

void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
                                                const tervalo::MonocularFeature *features,
                                                std::size_t featureCount, int frameNumber) {
    TERVALO_CHECK(features || featureCount == 0);
    if (sessionRecorder && debug.recordInputs) {
        // Recorded through the depth feature call with null depth and null images, so the record
        // carries the features and the frame size.
        sessionRecorder->recordDepthFeatureFrame(time, width, height, features, featureCount,
                                                 nullptr, ColorFormat::NONE, nullptr, nullptr,
                                                 ColorFormat::NONE, 1.0, recordingFps());
    }
    // Null depth leads to the features-only branch of addFeatureFrame.
    addFeatureFrame(time, width, height, features, featureCount, width, height, nullptr,
                    ColorFormat::NONE, 1.0, nullptr, nullptr, ColorFormat::NONE, true,
                    frameNumber);
}

void InternalAPIImplementation::addDepthFeatureFrame(
    double time, int width, int height, const tervalo::MonocularFeature *features,
    std::size_t featureCount, const unsigned char *depthData, ColorFormat depthFormat,
    const unsigned char *firstData, const unsigned char *secondData, ColorFormat imageFormat,
    double depthScale, int frameNumber) {
    TERVALO_CHECK(features || featureCount == 0);
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordDepthFeatureFrame(time, width, height, features, featureCount,
                                                 depthData, depthFormat, firstData, secondData,
                                                 imageFormat, depthScale, recordingFps());
    }
    // The feature image's size is passed for the depth map as well, so `depthData` must have width
    // x height values. The `true` marks it as aligned.
    addFeatureFrame(time, width, height, features, featureCount, width, height, depthData,
                    depthFormat, depthScale, firstData, secondData, imageFormat, true,
                    frameNumber);
}

void InternalAPIImplementation::addUnalignedDepthFeatureFrame(
    double time, int width, int height, const tervalo::MonocularFeature *features,
    std::size_t featureCount, int depthWidth, int depthHeight, const unsigned char *depthData,
    ColorFormat depthFormat, double depthScale, const unsigned char *imageData,
    ColorFormat imageFormat, int frameNumber) {
    TERVALO_CHECK(features || featureCount == 0);
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordUnalignedStereoDepth(time, width, height, features, featureCount,
                                                    depthWidth, depthHeight, depthData,
                                                    depthFormat, depthScale, imageData,
                                                    imageFormat, recordingFps());
    }
    // An unaligned map comes with its own size and at most one image, so the second image pointer
    // is null.
    addFeatureFrame(time, width, height, features, featureCount, depthWidth, depthHeight,
                    depthData, depthFormat, depthScale, imageData, nullptr, imageFormat, false,
                    frameNumber);
}

// Common path of the inputs with mono features; its callers have checked the feature pointer and
// recorded the input. The tracker images are built in one of three ways: features with depth and
// images, features with depth, or features alone.
void InternalAPIImplementation::addFeatureFrame(
    double time, int width, int height, const tervalo::MonocularFeature *features,
    std::size_t featureCount, int depthWidth, int depthHeight, const unsigned char *depthData,
    ColorFormat depthFormat, double depthScale, const unsigned char *firstData,
    const unsigned char *secondData, ColorFormat imageFormat, bool aligned, int frameNumber) {
    TERVALO_CHECK(frameNumber >= 0);
    checkFinite("addFrame* depthScale", depthScale, INPUT_LIMIT);
    // Without FEATURE_INPUT_IMAGES auto exposure gets no image to process, but its wait for
    // initialization can still hold the frame back.
    const unsigned char *exposureImage = FEATURE_INPUT_IMAGES ? firstData : nullptr;
    if (!frameFrontSteps(time, width, height, exposureImage, imageFormat, 0, frameNumber, 0.0f,
                         0.0f, true)) {
        return;
    }
    // Filled after the front steps, so skipped frames cost no conversion. The buffer is a member
    // and holds one frame's features at a time.
    toInternalFeatures(features, featureCount, featureBuffer);
    const std::shared_ptr<const tracker::Camera> camera0 = cameraForFrame(
        0, resolveIntrinsics(CameraParameters(), width, height, 0), width, height, false);
    // Aligned depth shares the feature camera: both pointers then refer to one object.
    std::shared_ptr<const tracker::Camera> camera1 = camera0;
    if (!aligned) {
        camera1 = cameraForFrame(1, resolveIntrinsics(CameraParameters(), width, height, 1),
                                 depthWidth, depthHeight, false);
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = acquireFrameSet(time, frameNumber);
    cv::Mat depth;
    // Without depth data the matrix stays empty, and the visualizer below gets it that way.
    if (depthData) depth = depthMatrix(depthWidth, depthHeight, depthData, depthFormat);
    // Made on the first feature input and shared with the stereo feature path, which makes it if
    // it runs first.
    if (!preTrackedFactory) {
        preTrackedFactory = tracker::Image::PreTrackedFactory::create(debug.parameters);
    }
    // Either may be null. Both refer to the caller's memory, so what is kept for mapping has to be
    // copied, as done below.
    const std::shared_ptr<util::Bitmap> first = wrap(width, height, imageFormat, firstData);
    const std::shared_ptr<util::Bitmap> second = wrap(width, height, imageFormat, secondData);
    const tracker::Image::Transforms &transforms = calibration->getImuToCameras();
    ImagePair images;
    // Depth takes part in tracking just with `useStereo`. Otherwise the last branch tracks the
    // features alone, even if depth data was given.
    if (depthData && debug.parameters.tracker.useStereo) {
        const std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depth);
        // The first image decides whether bitmaps are used at all. The second is optional and is
        // passed as null when missing; given without a first, it does not reach the factory.
        if (FEATURE_INPUT_IMAGES && first) {
            images = preTrackedFactory->createWithDepthAndBitmaps(
                width, height, featureBuffer, camera0, camera1, *depthBitmap, *first,
                second.get(), depthScale, aligned, transforms, imageFormat);
            if (keepColorFrames) {
                images.first->setColorBitmap(copyAsColorFrame(*first, imageFormat));
                if (second) images.second->setColorBitmap(copyAsColorFrame(*second, imageFormat));
            }
        } else {
            images = preTrackedFactory->createWithDepth(width, height, featureBuffer, camera0,
                                                        camera1, *depthBitmap, depthScale,
                                                        aligned, transforms);
        }
    } else {
        // No depth and no second image here, so `images.second` stays null.
        images.first =
            preTrackedFactory->createPrimary(width, height, featureBuffer, camera0, transforms);
    }
    // Also runs for features without depth or images; the visualizer then gets an empty matrix and
    // null bitmaps.
    if (visualizationEnabled) {
        if (!visualizationHelper) ensureVisualizationHelper(width, height);
        frameSet->visualization =
            visualizationHelper->visualizeDepth(depth, depthScale, aligned, first, second);
    }
    submitImages(frameSet, std::move(images));
}

void InternalAPIImplementation::addStereoFeatureFrames(double time, int width, int height,
                                                       const tervalo::StereoFeature *features,
                                                       std::size_t featureCount,
                                                       const unsigned char *firstData,
                                                       const unsigned char *secondData,
                                                       ColorFormat format, int frameNumber) {
    // Tested first, so a refused call is neither recorded nor allowed to change the feature
    // buffer.
    if (!debug.parameters.tracker.useStereo) {
        util::throwError("Must set parameter `useStereo: True` if using stereo input.");
    }
    TERVALO_CHECK(features || featureCount == 0);
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordStereoFeatures(time, width, height, features, featureCount);
    }
    // addStereoFeatureEntry has no feature argument and reads this buffer, so it has to be filled
    // before that call.
    toInternalFeatures(features, featureCount, featureBuffer);
    addStereoFeatureEntry(time, width, height, firstData, secondData, format, frameNumber);
}

void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
                                                  const tervalo::StereoFeature *features,
                                                  std::size_t featureCount, int frameNumber) {
    // Null images switch off colour copies and visualization in the entry below and leave auto
    // exposure nothing to process. The features are handled as usual.
    addStereoFeatureFrames(time, width, height, features, featureCount, nullptr, nullptr,
                           ColorFormat::NONE, frameNumber);
}

// Tracks the point pairs in `featureBuffer`. The caller must have filled it for this very frame,
// since nothing here can tell old contents from new.
void InternalAPIImplementation::addStereoFeatureEntry(double time, int width, int height,
                                                      const unsigned char *firstData,
                                                      const unsigned char *secondData,
                                                      ColorFormat format, int frameNumber) {
    TERVALO_CHECK(frameNumber >= 0);
    const std::shared_ptr<util::Bitmap> first = wrap(width, height, format, firstData);
    const std::shared_ptr<util::Bitmap> second = wrap(width, height, format, secondData);
    // The first image feeds auto exposure on this path whatever FEATURE_INPUT_IMAGES says.
    if (!frameFrontSteps(time, width, height, firstData, format, 0, frameNumber, 0.0f, 0.0f,
                         true)) {
        return;
    }
    // Both cameras are looked up with the same image size, as stereo features come with a single
    // width and height.
    const std::shared_ptr<const tracker::Camera> camera0 = cameraForFrame(
        0, resolveIntrinsics(CameraParameters(), width, height, 0), width, height, false);
    const std::shared_ptr<const tracker::Camera> camera1 = cameraForFrame(
        1, resolveIntrinsics(CameraParameters(), width, height, 1), width, height, false);
    if (!preTrackedFactory) {
        preTrackedFactory = tracker::Image::PreTrackedFactory::create(debug.parameters);
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = acquireFrameSet(time, frameNumber);
    // Missing images are passed as null pointers; the pair is built from the features and the two
    // cameras.
    ImagePair images = preTrackedFactory->createStereo(width, height, featureBuffer, camera0,
                                                       camera1, first.get(), second.get(),
                                                       calibration->getImuToCameras(), format);
    // Needs both images: with a single one there are neither colour copies nor a visualization.
    if (keepColorFrames && first && second) {
        images.first->setColorBitmap(copyAsColorFrame(*first, format));
        images.second->setColorBitmap(copyAsColorFrame(*second, format));
    }
    if (visualizationEnabled && first && second) {
        if (!visualizationHelper) ensureVisualizationHelper(width, height);
        frameSet->visualization = visualizationHelper->visualizeStereo(first, second);
    }
    submitImages(frameSet, std::move(images));
}

// Converts a public frame set into a pooled internal one and processes it. The order is recording,
// auto exposure, the stop for encoded sets, counting and then the core. These steps are written
// out instead of calling frameFrontSteps, because an encoded set has to stop between auto exposure
// and counting.
void InternalAPIImplementation::addFrameSet(const tervalo::InputFrameSet *frameSet) {
    TERVALO_CHECK(frameSet);
    // An empty set may have a null `frames` pointer.
    TERVALO_CHECK(frameSet->frames || frameSet->frameCount == 0);
    if (sessionRecorder && debug.recordInputs) {
        sessionRecorder->recordFrameSet(*frameSet, recordingFps());
    }
    bool encoded = false;
    const tervalo::InputFrameSetEntry *exposureEntry = nullptr;
    // Auto exposure uses the first entry that has data and is neither depth nor H.264. For a set
    // of depth, gray and colour in that order, it is the gray one. The loop runs to the end, since
    // an encoded entry may come later.
    for (std::size_t i = 0; i < frameSet->frameCount; ++i) {
        const tervalo::InputFrameSetEntry &entry = frameSet->frames[i];
        if (entry.colorFormat == ColorFormat::ENCODED_H264) {
            encoded = true;
        } else if (!exposureEntry && !entry.hasDepth && entry.data) {
            exposureEntry = &entry;
        }
    }
    if (autoExposure && exposureEntry) {
        // Stride, exposure time and gain come from the entry here, whereas the inputs above pass 0
        // for them. The stride has to be converted, as the entry gives it in bytes.
        autoExposure->process(frameSet->time, exposureEntry->width, exposureEntry->height,
                              exposureEntry->data, static_cast<int>(exposureEntry->colorFormat),
                              strideInPixels(*exposureEntry), frameSet->frameNumber,
                              exposureEntry->exposureTimeSeconds, exposureEntry->gain);
    }
    // A single encoded entry stops the whole set. It has been recorded if recording is on, but it
    // does not raise the frame counter.
    if (encoded) return;
    ++frameCounter;
    if (debug.recordingOnly) return;
    // The same rule as in frameFrontSteps, on the same counter, so frames of both kinds add up
    // towards the initial skip.
    if (frameCounter < debug.parameters.odometry.firstProcessedFrame) return;
    TERVALO_CHECK(control);
    std::shared_ptr<tracker::FrameSet> pooled = frameSetPool->acquire();
    // Without stereo at most the first entry is taken: a set of three gives 1 and an empty set 0.
    // The explicit template argument is needed because the literal 1 is an int while the count is
    // a std::size_t.
    const int count = debug.parameters.tracker.useStereo
                          ? -1
                          : static_cast<int>(std::min<std::size_t>(1, frameSet->frameCount));
    pooled->setFromInput(*frameSet, newestConfiguration(), count);
    processFrameSet(pooled, true);
}

} // namespace api
