/*
 * Joins a recording's data lines with their video images and assembles the filter chain that a
 * replay reads from. buildInputChain wraps the reader in one filter after another, most of them
 * present only when their setting asks for it, and returns the outermost. A read on that head
 * travels inwards to the reader, and the line is transformed on its way back out. The image filter
 * defined here sits close to the reader, so the filters after it find bitmaps and final frame
 * sizes in the line. It either fetches and prepares an image per listed camera or, without video
 * or with decoding off, only fills in sizes.
 */
#include "replay/input_filters.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <opencv2/core.hpp>

#include "config/command_line_parameters.hpp"
#include "replay/freak_filters.hpp"
#include "replay/input_line.hpp"
#include "replay/replay_video_setup.hpp"
#include "tracker/frame/image_intensity.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// Works in one of two modes: readFrames fetches images, setSizesOnly leaves the bitmaps alone. The
// mode follows from the decoding setting and from whether the camera list was empty at the first
// frames line.
class FilterReadImages : public InputFilter {
public:
    // The three settings are copied into members, so this filter does not refer to the parameters
    // after construction.
    FilterReadImages(std::shared_ptr<InputFilter> source, std::vector<int> *cameraList,
                     std::unique_ptr<ReplayVideoSetup> setup, const Parameters &parameters,
                     std::shared_ptr<ReplayNotes> notes)
        : source(std::move(source)), cameraList(cameraList), setup(std::move(setup)),
          notes(std::move(notes)),
          readImages(parameters.tracker.replayDecodeImages),
          rotations(parameters.tracker.imageRotations),
          missingFrameTolerance(parameters.odometry.replayWithoutImages) {
        // The qualification matters: the parameter of the same name has been moved from and is
        // null by now, so an unqualified setup would fail the check every time.
        TERVALO_CHECK(this->cameraList && this->setup);
    }

    // Returns false only at the end of the source. A line without frames passes untouched, and a
    // line whose images prove unusable still returns true, just without its frames.
    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames) return true;

        // The data has started again (repeated input): so do the videos. A
        // camera list filled from the frames has no videos to restart.
        if (line.frameNumber == 0 && lastFrameNumber > 0) {
            // A restart shows as frame number 0 after a larger one, for example 499 followed by 0.
            for (int camera : *cameraList) {
                const auto input = setup->videoInputs.find(camera);
                if (input != setup->videoInputs.end()) input->second->reset();
            }
        }
        // Updated only after the comparison above, which needs the number of the previous frames
        // line.
        lastFrameNumber = line.frameNumber;
        // Later code dereferences the bitmaps without checking, so they must exist from here on.
        if (!line.bitmaps) line.bitmaps.emplace();

        if (!readImages || automaticCameras) return setSizesOnly(line);
        // No camera has video: every entry of this first frames line becomes a camera, numbered by
        // its position. The flag set below sends all later frames lines straight to the size-only
        // path, although the list is no longer empty.
        if (cameraList->empty()) {
            for (std::size_t i = 0; i < line.frames->size(); ++i)
                cameraList->push_back(static_cast<int>(i));
            automaticCameras = true;
            return setSizesOnly(line);
        }
        readFrames(line);
        return true;
    }

private:
    // Fills the line's bitmaps camera by camera, then decides from the three flags whether its
    // frames are kept. Needs frames and bitmaps to be set.
    void readFrames(InputLine &line) {
        std::vector<InputFrame> &frames = *line.frames;
        std::map<int, std::shared_ptr<util::Bitmap>> &bitmaps = *line.bitmaps;
        bool frameRead = false;
        // Features let a line survive without any image; line features belong to the whole line,
        // so they are counted before the loop.
        bool otherData = line.lineFeatures && !line.lineFeatures->empty();
        bool readFailed = false;

        for (int camera : *cameraList) {
            // A line may hold fewer entries than there are listed cameras; the loop ends at the
            // first camera without one.
            if (camera < 0 || static_cast<std::size_t>(camera) >= frames.size()) break;
            InputFrame &frame = frames[static_cast<std::size_t>(camera)];
            VideoInput &input = *setup->videoInputs.at(camera);
            // The recording itself says that this image is missing, so no video frame is requested
            // and this does not count as a failed read.
            if (frame.missingBitmap) {
                if (missingFrameTolerance) {
                    bitmaps[camera] = nullptr;
                } else {
                    tervalo::ColorFormat format;
                    if (input.getColorFormat(format)) {
                        frame.colorFormat = format;
                        const ReplayCameraImage &size = setup->cameraImages.at(camera);
                        // A black image of the video's size and format stands in. It does not set
                        // frameRead, so a line with nothing but such images and no features is
                        // still dropped.
                        bitmaps[camera] = util::Bitmap::createZeroedWithFormat(size.width,
                                                                               size.height, format);
                    }
                }
            } else {
                // Three outcomes are told apart below: a bitmap with pixels is used, a null
                // pointer means the frame was passed, and an empty bitmap means the video has
                // ended.
                std::shared_ptr<util::Bitmap> bitmap = input.getFrame(line.frameNumber);
                if (bitmap && !bitmap->isEmpty()) {
                    frameRead = true;
                    if (frame.hasDepth) clearSaturatedDepth(line, camera, *bitmap);
                    tervalo::ColorFormat format;
                    if (input.getColorFormat(format)) {
                        frame.colorFormat = format;
                    } else {
                        util::warn("Failed to probe color format.");
                    }
                    // Must come before the move below, which gives the bitmap away.
                    useDecodedSize(line, camera, frame, *bitmap);
                    bitmaps[camera] = std::move(bitmap);
                } else if (!bitmap) {
                    // The video has passed this frame (a repeated or out-of-order line).
                    bitmaps[camera] = nullptr;
                    readFailed = true;
                } else {
                    // The warning appears once per camera, while the notes are told of every such
                    // frame.
                    if (warnedCameras.insert(camera).second) {
                        util::warn("Failed to read frame #%d of camera #%d. Likely video file "
                                   "ended before expected.",
                                   line.frameNumber, camera);
                    }
                    if (notes) notes->noteVideoEnded(camera, line.frameNumber);
                    bitmaps[camera] = nullptr;
                    readFailed = true;
                }
            }

            // Intrinsics are in pixels, so they follow the resized video: at scale 0.5 a focal
            // length of 800 becomes 400. This happens whether or not an image was obtained.
            const double scale = setup->cameraImages.at(camera).scale;
            if (scale != 1.0) {
                api::CameraParameters &intrinsics = frame.cameraParameters;
                intrinsics.focalLengthX *= scale;
                intrinsics.focalLengthY *= scale;
                intrinsics.principalPointX *= scale;
                intrinsics.principalPointY *= scale;
            }

            // The entry can be absent or null here, as for a missing image, and then there is
            // nothing to turn.
            const auto bitmap = bitmaps.find(camera);
            if (static_cast<std::size_t>(camera) < rotations.size() &&
                rotations[static_cast<std::size_t>(camera)] > 0 && bitmap != bitmaps.end() &&
                bitmap->second) {
                // Whole turns fall away: 5 acts as 1, and 4 as 0. An odd number of quarter turns
                // exchanges the sides, so 640x480 becomes 480x640.
                const int quarterTurns = rotations[static_cast<std::size_t>(camera)] % 4;
                cv::Mat &pixels = bitmap->second->asMat();
                tracker::rotateImage(pixels, pixels, quarterTurns);
                if (quarterTurns % 2 == 1) std::swap(frame.width, frame.height);
            }

            if (!frame.features.empty() || !frame.orbDescriptors.empty() ||
                !frame.freakDescriptors.empty()) {
                otherData = true;
            }
        }

        // Example with two cameras, one read and one ended: frameRead and readFailed are both
        // true, so the frames are dropped unless missing images are tolerated, in which case the
        // second camera keeps a null bitmap. Only frames and bitmaps are reset; the rest of the
        // line goes on.
        const bool usable = frameRead || otherData;
        if (line.shouldSkip || !usable || (readFailed && !missingFrameTolerance)) {
            line.frames.reset();
            line.bitmaps.reset();
        }
    }

    // The session is fed the decoded image, whatever data.jsonl declares; a
    // declaration that disagrees (beyond the video set-up's scaling) warns
    // once per camera.
    void useDecodedSize(const InputLine &line, int camera, InputFrame &frame,
                        const util::Bitmap &bitmap) {
        const double scale = setup->cameraImages.at(camera).scale;
        const int width = bitmap.getWidth();
        const int height = bitmap.getHeight();
        if (frame.width > 0 && frame.height > 0) {
            // The declaration is scaled before comparing: 1280 declared at scale 0.5 agrees with a
            // decoded width of 640. A declaration of zero is taken as absent and not compared.
            const long expectedWidth = std::lround(frame.width * scale);
            const long expectedHeight = std::lround(frame.height * scale);
            if ((expectedWidth != width || expectedHeight != height) &&
                sizeWarnedCameras.insert(camera).second) {
                util::warn("Frame #%d of camera #%d: data.jsonl declares %dx%d pixels, the video "
                           "holds %dx%d; the video's size is used.",
                           line.frameNumber, camera, frame.width, frame.height, width, height);
            }
        }
        frame.width = width;
        frame.height = height;
        if (frame.hasDepth) {
            frame.depthWidth = width;
            frame.depthHeight = height;
        }
    }

    // A depth map at the largest value at every pixel is a saturated, covered
    // or failed sensor, not a scene at one far depth (65 m at millimetres):
    // it is read as no depth, which 0 means.
    void clearSaturatedDepth(const InputLine &line, int camera, util::Bitmap &bitmap) {
        // The scan below reads 16-bit values, so other pixel types are left alone.
        if (bitmap.getDataType() != util::Bitmap::DataType::UINT16) return;
        cv::Mat &depth = bitmap.asMat();
        constexpr std::uint16_t SATURATED = 65535;
        for (int y = 0; y < depth.rows; ++y) {
            const std::uint16_t *row = depth.ptr<std::uint16_t>(y);
            for (int x = 0; x < depth.cols * depth.channels(); ++x) {
                // One differing value settles it, so an ordinary depth map is usually left after a
                // few pixels.
                if (row[x] != SATURATED) return;
            }
        }
        depth.setTo(0);
        // Counts over all cameras together; it only thins out the warning, not the note.
        const std::uint64_t count = ++saturatedDepthMaps;
        if (notes) notes->noteSaturatedDepth(camera);
        if (util::isLogarithmicReport(count)) {
            util::warn("Frame #%d of camera #%d: the depth map holds 65535 at every pixel (a "
                       "saturated or failed depth sensor); it is read as no depth (%llu such "
                       "depth maps).",
                       line.frameNumber, camera, static_cast<unsigned long long>(count));
        }
    }

    // Gives every listed camera the size found at its first frames line, also on later lines that
    // declare another size.
    bool setSizesOnly(InputLine &line) {
        std::vector<InputFrame> &frames = *line.frames;
        if (automaticCameras && readImages) refuseImagesWithoutVideo(line);
        // Starts where the stored sizes end, so each camera is resolved once. A declared size
        // wins; otherwise the video input is asked, and without one the replay stops.
        for (std::size_t i = frameSizes.size(); i < cameraList->size(); ++i) {
            const int camera = (*cameraList)[i];
            const InputFrame &frame = frames.at(static_cast<std::size_t>(camera));
            if (frame.width > 0 && frame.height > 0) {
                frameSizes.emplace_back(frame.width, frame.height);
            } else if (camera >= static_cast<int>(setup->videoInputs.size())) {
                util::throwError("Could not determine video resolution for camera #%d. Is the "
                                 "video file missing?",
                                 camera);
            } else {
                int width = 0, height = 0;
                setup->videoInputs.at(camera)->getResolution(width, height);
                frameSizes.emplace_back(width, height);
            }
        }
        for (std::size_t i = 0; i < cameraList->size(); ++i) {
            InputFrame &frame = frames.at(static_cast<std::size_t>((*cameraList)[i]));
            frame.width = frameSizes[i].first;
            frame.height = frameSizes[i].second;
            if (automaticCameras) frame.noVideo = true;
        }
        return true;
    }

    // Without any video the frames can only be fed as features: an entry
    // that names an image and carries no features cannot be replayed.
    void refuseImagesWithoutVideo(const InputLine &line) {
        const std::vector<InputFrame> &frames = *line.frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const InputFrame &frame = frames[i];
            // Entries that name no image, are marked as missing theirs or carry features can be
            // replayed without video.
            if (frame.colorFormat == tervalo::ColorFormat::NONE || frame.missingBitmap ||
                !frame.features.empty()) {
                continue;
            }
            // Cameras count from 0 but folders from 1, so camera 0 is looked for in frames1.
            util::throwError("Frame #%d of camera #%zu names an image, but the recording has no "
                             "video of it (data.mp4, data.bin, ... or frames%zu/00000000.png).",
                             line.frameNumber, i, i + 1);
        }
    }

    std::shared_ptr<InputFilter> source;
    // Not owned; the filter also writes to it when it starts out empty.
    std::vector<int> *cameraList;
    // Parallel to cameraList by position, not indexed by camera number.
    std::vector<std::pair<int, int>> frameSizes;
    std::unique_ptr<ReplayVideoSetup> setup;
    std::shared_ptr<ReplayNotes> notes;
    bool automaticCameras = false;
    const bool readImages;
    const std::vector<int> rotations;
    const bool missingFrameTolerance;
    int lastFrameNumber = 0;
    std::set<int> warnedCameras;
    std::set<int> sizeWarnedCameras;
    std::uint64_t saturatedDepthMaps = 0;
};

} // namespace

std::unique_ptr<InputFilter> createFilterReadImages(std::shared_ptr<InputFilter> source,
                                                    std::vector<int> *cameraList,
                                                    std::unique_ptr<ReplayVideoSetup> setup,
                                                    const Parameters &parameters,
                                                    std::shared_ptr<ReplayNotes> notes) {
    return std::make_unique<FilterReadImages>(std::move(source), cameraList, std::move(setup),
                                              parameters, std::move(notes));
}

std::shared_ptr<InputFilter> buildInputChain(std::shared_ptr<InputFilter> reader,
                                             const std::string &dataFolder,
                                             std::vector<int> *videoCameras,
                                             std::unique_ptr<ReplayVideoSetup> setup,
                                             const CommandLineParameters &parameters,
                                             std::shared_ptr<ReplayNotes> notes) {
    const Parameters &p = parameters.parameters;
    const CommandLineParameters::ToolOptions &options = parameters.toolOptions;
    TERVALO_CHECK(setup);
    // Read now, because setup is moved into the image filter below.
    const int frameStride = setup->frameStride;
    const int repeatCount = p.odometry.replayRepeatCount;
    // Each filter shares ownership of the one it wraps, so holding the outermost keeps the whole
    // chain alive.
    std::shared_ptr<InputFilter> head = std::move(reader);

    // Each filter wraps the head built so far, so lines pass the filters in
    // this order. Repetition restarts the reader, so it wraps it directly.
    if (repeatCount != 1) head = createFilterRepeatInput(head, repeatCount);
    head = createFilterReadImages(head, videoCameras, std::move(setup), p, std::move(notes));
    // Repeated data starts its frame numbers again.
    if (repeatCount == 1 && !p.odometry.replayWithoutImages)
        head = createFilterConsecutiveCheck(head);
    // Placed after the consecutive check, to which numbers thinned by a stride of 3 (0, 3, 6)
    // would look like gaps.
    if (frameStride > 1) head = createFilterFrameSub(head, frameStride);
    if (p.tracker.replayImuStep > 1) head = createFilterImuSub(head, p.tracker.replayImuStep);
    if (!p.odometry.pauseData.empty()) head = createFilterPauseData(head, p.odometry.pauseData, p);
    if (!p.odometry.shiftTime.empty()) head = createFilterShiftTime(head, p.odometry.shiftTime);
    if (!options.poseOffset.empty()) head = createFilterPoseOffset(head, options.poseOffset);
    if (options.headingOffset != 0.0f)
        head = createFilterHeadingOffset(head, options.headingOffset);
    if (!options.velocityOffset.empty())
        head = createFilterVelocityOffset(head, options.velocityOffset);
    // Both time windows count from the first frames line, so running until 30 s and skipping until
    // 10 s plays the 20 s between. The frame limit comes after them and does not count skipped
    // frames.
    if (options.runUntilSeconds > 0.0) head = createFilterRunUntil(head, options.runUntilSeconds);
    if (p.odometry.skipUntilSeconds > 0.0)
        head = createFilterSkipUntil(head, p.odometry.skipUntilSeconds);
    // 0 is a real limit that ends the data at the first frames line; negative means no limit.
    if (options.maxFrames >= 0) head = createFilterMaxFrames(head, options.maxFrames);
    if (p.tracker.intensityMatching > 0.0) head = createFilterMatchIntensities(head, false, p);
    // The camera count is taken while building, so cameras that the image filter adds later do not
    // enable this. It follows temporal matching, so camera 1 is matched to camera 0's adjusted
    // image.
    if (p.tracker.useStereo && p.tracker.stereoIntensityMatching && videoCameras->size() >= 2)
        head = createFilterMatchIntensities(head, true, p);
    // Detection comes after intensity matching and so works on the matched images.
    if (p.tracker.orbFrameDescriptors) head = createFilterOrbDetector(head, p);
    if (p.tracker.recordedFreakDescriptors) head = createFilterFreakParser(head, dataFolder);
    if (p.tracker.freakFrameDescriptors) head = createFilterFreakDetector(head, dataFolder);
    if (options.openvx) util::throwError("Compiled without OpenVX support.");
    if (options.openCvFrontend) util::throwError("Compiled without OpenCV frontend support.");
    // Must follow the detectors, which need the images that this filter removes.
    if (options.keyframeBitmapFilter > 1)
        head = createFilterKeyframeBitmaps(head, options.keyframeBitmapFilter);
    // 0 seconds still enables the filter; only a negative value leaves it out.
    if (options.recordingInitSeconds >= 0.0) {
        head = createFilterRecordingInitTiming(
            head, {options.recordingInitSeconds, options.recordingInitUseVelocity,
                   options.recordingInitUseOrientation});
    }
    return head;
}

} // namespace odometry
