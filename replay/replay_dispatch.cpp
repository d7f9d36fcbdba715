// The processing of one replayed line: its sensor, pose and trigger inputs
// and its camera frames, fed to the replay's session on the replay queue's
// worker; and the pooled bitmap copies of the output handling.

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "replay/internal_replay_impl.hpp"
#include "tracker/frame/frame.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// A shared empty map, so that bitmapsOf can hand out a reference even for a line that carries no
// bitmaps; lookups in it find nothing, and callers need no null test.
const std::map<int, std::shared_ptr<util::Bitmap>> NO_BITMAPS;

// The reference points into the line's own map when it has one, so it must not be kept longer than
// the line keeps that map.
const std::map<int, std::shared_ptr<util::Bitmap>> &bitmapsOf(const InputLine &line) {
    return line.bitmaps ? *line.bitmaps : NO_BITMAPS;
}

// The channels and element type that a colour format's pixels have.
bool layoutMatches(const util::Bitmap &bitmap, tervalo::ColorFormat format) {
    using tervalo::ColorFormat;
    const int channels = bitmap.getChannels();
    const util::Bitmap::DataType type = bitmap.getDataType();
    // Only the listed formats can match; any other, NONE included, is refused. An RGBA entry with
    // a 3-channel bitmap fails on the channel count, and a GRAY entry with 16-bit samples fails on
    // the type. RGB and BGR have the same layout, so a swap of those two passes unnoticed here.
    switch (format) {
    case ColorFormat::GRAY: return channels == 1 && type == util::Bitmap::DataType::UINT8;
    case ColorFormat::GRAY16: return channels == 1 && type == util::Bitmap::DataType::UINT16;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return channels == 3 && type == util::Bitmap::DataType::UINT8;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: return channels == 4 && type == util::Bitmap::DataType::UINT8;
    default: return false;
    }
}

// The image of camera `index`; std::out_of_range when the line has none. Its
// pixels must be laid out as `format` says, since the session reads them so.
const util::Bitmap &imageOf(const InputLine &line, int index, tervalo::ColorFormat format) {
    // at() throws std::out_of_range for an absent key, and the test below throws the same type for
    // a null or empty bitmap, so callers see one kind of exception for all three cases.
    const std::shared_ptr<util::Bitmap> &bitmap = bitmapsOf(line).at(index);
    if (!bitmap || bitmap->isEmpty()) {
        throw std::out_of_range("no image of camera " + std::to_string(index));
    }
    // The session's frame inputs take packed rows.
    TERVALO_CHECK(bitmap->asMat().isContinuous());
    // The session receives a bare pointer with a size and a format, so a wrong format would change
    // how many bytes it reads: a 640x480 GRAY image holds 307200 bytes, but read as RGB it would
    // take 921600.
    if (!layoutMatches(*bitmap, format)) {
        util::throwError("Frame %d of camera %d: the image has %d channel(s) of %d-byte "
                         "samples, which colour format %d does not describe.",
                         line.frameNumber, index, bitmap->getChannels(),
                         static_cast<int>(bitmap->getElementSize()), static_cast<int>(format));
    }
    return *bitmap;
}

// Images that the session reads with one size must have it.
void requireSameSize(const InputLine &line, const util::Bitmap &a, int cameraA,
                     const util::Bitmap &b, int cameraB, const char *what) {
    // Calls such as addStereoFrame take a single width and height for both images; a smaller
    // second image would be read past its end.
    if (a.getWidth() == b.getWidth() && a.getHeight() == b.getHeight()) return;
    util::throwError("Frame %d: %s of camera %d (%dx%d) and camera %d (%dx%d) differ in size.",
                     line.frameNumber, what, cameraA, a.getWidth(), a.getHeight(), cameraB,
                     b.getWidth(), b.getHeight());
}

// The test that goes with imageOf, for callers that have another path when there is no image: the
// same three cases give false instead of an exception. The pixel layout is not checked here.
bool hasImage(const InputLine &line, int index) {
    const auto &bitmaps = bitmapsOf(line);
    const auto found = bitmaps.find(index);
    return found != bitmaps.end() && found->second && !found->second->isEmpty();
}

} // namespace

// Runs the steps for one line in a fixed order: the line callback comes before the pacing, and a
// line's sensor samples reach the session before its frames. The value from the pacing step is
// passed on to the done callback. An exception thrown while feeding skips that callback.
void InternalReplayImpl::processLine(const InputLine &line) {
    if (lineCallback) lineCallback(line);
    const double wait = paceAndCheckGap(line);
    feedSensors(line);
    if (line.frames) feedFrames(line);
    if (lineDoneCallback) lineDoneCallback(line, wait);
}

// The inputs are tested independently, so one line may carry several of them, and they go to the
// session in the order written here. Most use the line's time; the initialisation pose has a time
// of its own, and the global pose, lidar and absolute pose are passed without the line's time.
void InternalReplayImpl::feedSensors(const InputLine &line) {
    api::InternalAPI &vio = *session;
    const Parameters &p = parameters->parameters;
    const double t = line.time;
    if (line.gyroscope) {
        // The stamp is taken before the sample is handed over, so the time spent inside addGyro
        // falls after it.
        if (latencyStatistics && p.odometry.outputOnImuSamples)
            latencyStatistics->stampGyroscope(t);
        vio.addGyro(t, *line.gyroscope);
        ++gyroscopesFed;
    }
    if (line.accelerometer) {
        vio.addAcc(t, *line.accelerometer);
        ++accelerometersFed;
    }
    // A line with both a gyroscope and an accelerometer sample counts once here, while each of the
    // two counters above also goes up by one.
    if (line.gyroscope || line.accelerometer) {
        ++imuSamplesFed;
        lastImuTime = t;
    }
    if (line.barometer) {
        // A missing temperature is passed as -1.0, which no reading in kelvins can be.
        vio.addBarometer(t, line.barometer->pressureHectopascals,
                         line.barometer->temperatureKelvins.value_or(-1.0));
    }
    if (line.magnetometer) vio.addMagnetometer(t, *line.magnetometer);
    if (line.worldMagneticField) vio.addWorldMagneticField(t, *line.worldMagneticField);
    if (line.altitude) vio.addAltitude(t, *line.altitude);
    if (line.heading) vio.addHeading(t, *line.heading);
    if (line.speed) vio.addSpeed(t, line.speed->speed, line.speed->variance);
    if (line.vpsPoints) vio.addFrameCameraRaysTo3D(t, *line.vpsPoints, line.vpsCameraIndex);
    if (line.vpsCoordinates)
        vio.addFrameCameraRaysToWgs(t, *line.vpsCoordinates, line.vpsCameraIndex);
    if (line.pose) vio.addGlobalPose(*line.pose);
    if (line.initialisationPose) {
        const InputLine::InitialisationPose &pose = *line.initialisationPose;
        if (pose.velocity) vio.addVelocity(pose.time, *pose.velocity, pose.velocityCovariance);
        const tervalo::WgsCoordinates coordinates{pose.latitude, pose.longitude, pose.altitude};
        // The position is fed either with or without orientation, never both ways, so one line
        // gives the session a single position input.
        if (pose.orientation) {
            vio.addGnssWithOrientation(pose.time, coordinates, *pose.orientation,
                                       pose.positionCovariance, -1.0);
        } else {
            vio.addGnss(pose.time, coordinates, pose.positionCovariance);
        }
    }
    if (line.lidar) vio.addLidar(*line.lidar);
    if (line.absolutePose) {
        vio.addAbsolutePose(line.absolutePose->pose, line.absolutePose->positionCovariance,
                            line.absolutePose->orientationVariance);
    }
    if (line.externalVelocity) {
        vio.addVelocity(t, line.externalVelocity->velocity, line.externalVelocity->covariance);
    }
    // Zero and negative tags mean that the line has no trigger. With latency statistics the
    // recorded tag only tells that there is one, and the session gets the number from stampTrigger
    // instead.
    if (line.triggerTag > 0) {
        const int number = latencyStatistics ? latencyStatistics->stampTrigger() : line.triggerTag;
        vio.addTrigger(t, number);
    }
}

// Picks one way to feed the line's frames and makes a single session call for them, or throws. The
// replay modes are tested first, then features without an image, then the combinations of videos,
// so the order of the tests decides when several would fit. Expects line.frames to be set.
void InternalReplayImpl::feedFrames(const InputLine &line) {
    api::InternalAPI &vio = *session;
    const Parameters &p = parameters->parameters;
    const std::vector<InputFrame> &frames = *line.frames;
    // at() throws on an empty list, before any counter or stamp changes.
    const InputFrame &first = frames.at(0);
    const std::size_t videoCount = videoCameras.size();

    // The recorded numbers also with an RGB video, so that outputs find
    // their frame sets and RGB frames.
    const int frameNumber = latencyStatistics && p.odometry.outputOnFrames
                                ? latencyStatistics->stampFrame()
                                : line.frameNumber;
    if (replayTiming) replayTiming->nextFrame();
    // Counted before the images are looked up, so a line that fails further down is included.
    ++framesFed;
    lastFrameTime = first.time;
    // Keeps the recorded number even when the session is given a latency stamp in its place.
    lastFrameNumber = line.frameNumber;

    // Tested first, so this mode wins when replayWithoutImages is set as well.
    if (p.odometry.replayInternalFrameSets) {
        feedFrameSet(line, frameNumber);
        return;
    }
    if (p.odometry.replayWithoutImages) {
        feedFramesRecord(line, frameNumber);
        return;
    }
    // Entries without an image (features-only recordings, images not read)
    // carry their features only.
    if ((!p.tracker.useStereo && first.hasDepth) ||
        first.colorFormat == tervalo::ColorFormat::NONE || first.noVideo || !hasImage(line, 0)) {
        // Also reached when stereo is off and the first entry has depth: only its features go on,
        // not the depth map. The size is the declared one, since here the features may come
        // without any image to measure.
        vio.addMonoFeatures(first.time, first.width, first.height, first.features.data(),
                            first.features.size(), frameNumber);
        return;
    }
    if (videoCount == 0) util::throwError("Unknown data/video combination");
    // Sizes and formats come from the decoded images (the frame-reading
    // filter made the entries' formats those of the videos), never from what
    // data.jsonl declares.
    if (videoCount == 1) {
        // With a single video, the first entry tells whether that video is a colour or a depth
        // one.
        if (!first.hasDepth) {
            const util::Bitmap &image = imageOf(line, 0, first.colorFormat);
            vio.addMonoFrame(first.time, image.getWidth(), image.getHeight(),
                             image.getConstData(), first.colorFormat, frameNumber);
        } else {
            feedDepthFromEntry(line, frameNumber);
        }
        return;
    }
    // Colour in the first video and depth in the second. The size test must precede the access to
    // frames[1], as the line may have fewer entries than there are videos.
    if (videoCount == 2 && frames.size() >= 2 && frames[1].hasDepth) {
        const InputFrame &second = frames[1];
        const util::Bitmap &color = imageOf(line, 0, first.colorFormat);
        const util::Bitmap &depth = imageOf(line, 1, second.colorFormat);
        // Both calls take the two sizes separately, so colour of 1920x1080 with depth of 640x480
        // needs no size check here.
        if (!second.depthUnaligned) {
            depthAligned = true;
            vio.addFrameRGBD(first.time, color.getWidth(), color.getHeight(), depth.getWidth(),
                             depth.getHeight(), color.getConstData(), depth.getConstData(),
                             first.colorFormat, second.colorFormat, second.depthScale,
                             frameNumber);
        } else {
            vio.addFrameRGBDUnaligned(first.time, color.getWidth(), color.getHeight(),
                                      depth.getWidth(), depth.getHeight(), color.getConstData(),
                                      depth.getConstData(), first.colorFormat,
                                      second.colorFormat, second.depthScale, frameNumber);
        }
        return;
    }
    // Two or more videos with the depth map first, for example depth followed by a stereo pair.
    if (first.hasDepth) {
        feedDepthFromEntry(line, frameNumber);
        return;
    }
    // Both images are checked against the first entry's format because addStereoFrame takes only
    // one; a 1-channel second image next to an RGB first one is refused. Images of further cameras
    // are not passed on.
    const util::Bitmap &image0 = imageOf(line, 0, first.colorFormat);
    const util::Bitmap &image1 = imageOf(line, 1, first.colorFormat);
    requireSameSize(line, image0, 0, image1, 1, "the stereo images");
    vio.addStereoFrame(first.time, image0.getWidth(), image0.getHeight(), image0.getConstData(),
                       image1.getConstData(), first.colorFormat, frameNumber);
}

// Depth and colour described by the first entry: camera 0 holds the depth
// map, cameras 1 and 2 the images.
void InternalReplayImpl::feedDepthFromEntry(const InputLine &line, int frameNumber) {
    api::InternalAPI &vio = *session;
    const std::vector<InputFrame> &frames = *line.frames;
    const InputFrame &first = frames.at(0);
    depthFromFrameEntry = true;
    // All images are fetched and checked before the session call, so a missing or mismatched one
    // throws with nothing of this frame fed.
    const util::Bitmap &depth = imageOf(line, 0, first.colorFormat);
    if (first.depthUnaligned) {
        const unsigned char *imageData = nullptr;
        tervalo::ColorFormat imageFormat = tervalo::ColorFormat::NONE;
        // The features' image size: the image's when there is one.
        int width = first.width;
        int height = first.height;
        // Without a second entry the image pointer stays null, its format NONE and the size the
        // declared one. With depth of 640x480 and an image of 1920x1080, the features go with
        // 1920x1080 and the depth map with its own size.
        if (frames.size() >= 2) {
            const util::Bitmap &image = imageOf(line, 1, frames[1].colorFormat);
            imageData = image.getConstData();
            imageFormat = frames[1].colorFormat;
            width = image.getWidth();
            height = image.getHeight();
        }
        vio.addUnalignedDepthFeatureFrame(
            first.time, width, height, first.features.data(), first.features.size(),
            depth.getWidth(), depth.getHeight(), depth.getConstData(), first.colorFormat,
            first.depthScale, imageData, imageFormat, frameNumber);
        return;
    }
    depthAligned = true;
    // Aligned depth and its images are read with one size.
    const tervalo::ColorFormat imageFormat =
        frames.size() >= 3 ? frames[1].colorFormat : tervalo::ColorFormat::NONE;
    // A null pointer stands for an absent image: both stay null when the line has only the depth
    // entry.
    const unsigned char *image1 = nullptr;
    const unsigned char *image2 = nullptr;
    if (frames.size() >= 2) {
        const util::Bitmap &image = imageOf(line, 1, frames[1].colorFormat);
        requireSameSize(line, depth, 0, image, 1, "the aligned depth map and image");
        image1 = image.getConstData();
    }
    if (frames.size() >= 3) {
        const util::Bitmap &image = imageOf(line, 2, frames[2].colorFormat);
        requireSameSize(line, depth, 0, image, 2, "the aligned depth map and image");
        // addDepthFeatureFrame has one format parameter for both images. The layout check in
        // imageOf cannot tell RGB from BGR, so the formats themselves are compared.
        if (frames[2].colorFormat != imageFormat) {
            util::throwError("Frame %d: the images of cameras 1 and 2 differ in colour format.",
                             line.frameNumber);
        }
        image2 = image.getConstData();
    }
    vio.addDepthFeatureFrame(first.time, depth.getWidth(), depth.getHeight(),
                             first.features.data(), first.features.size(), depth.getConstData(),
                             first.colorFormat, image1, image2, imageFormat, first.depthScale,
                             frameNumber);
}

// Fills the member frame set, reused from line to line, and hands it to the session. Entry j is
// paired with the bitmap of camera j.
void InternalReplayImpl::feedFrameSet(const InputLine &line, int frameNumber) {
    const std::vector<InputFrame> &frames = *line.frames;
    const auto &bitmaps = bitmapsOf(line);
    // Must come before the loop, which expects a frame to exist for every entry.
    frameSet.resize(frames.size());
    frameSet.reset(frames.at(0).time, frameNumber, nullptr);
    for (std::size_t j = 0; j < frames.size(); ++j) {
        const InputFrame &entry = frames[j];
        tracker::Frame &frame = *frameSet.frames[j];
        frame.monoFeatures = entry.features;
        frame.orbFeatures = entry.orbDescriptors;
        frame.freakFeatures = entry.freakDescriptors;
        // The declared size is set first and stands only when the entry has no image; otherwise
        // the bitmap's real size replaces it below.
        frame.setGivenWidth(entry.width);
        frame.setGivenHeight(entry.height);
        frame.setDepth(entry.hasDepth);
        frame.setDepthScale(entry.depthScale);
        const auto bitmap = bitmaps.find(static_cast<int>(j));
        if (bitmap != bitmaps.end() && bitmap->second && !bitmap->second->isEmpty()) {
            frame.bitmap = bitmap->second;
            frame.colorFormat = entry.colorFormat;
            frame.setGivenWidth(bitmap->second->getWidth());
            frame.setGivenHeight(bitmap->second->getHeight());
        }
        // Exposure time and gain are set only when recorded, so an absent value is not turned into
        // a zero.
        if (entry.exposureTimeSeconds) frame.setExposureTime(*entry.exposureTimeSeconds);
        if (entry.gain) frame.setGain(*entry.gain);
    }
    session->addFrameSet(frameSet);
}

// Builds a record of raw pointers into the line's features and images and into the member vectors.
// Nothing it points to may change or be freed before addFrameSet returns.
void InternalReplayImpl::feedFramesRecord(const InputLine &line, int frameNumber) {
    const std::vector<InputFrame> &frames = *line.frames;
    const auto &bitmaps = bitmapsOf(line);
    // assign sets every entry back to its defaults, so no pointer from the previous frame survives
    // in an entry that has no image or descriptors this time.
    recordEntries.assign(frames.size(), tervalo::InputFrameSetEntry{});
    // resize keeps the inner vectors that remain, and clear() below keeps their capacity, so
    // descriptor storage is reused between frames.
    recordDescriptors.resize(frames.size());
    // Given its full size before the loop because entries store the addresses of its elements;
    // growing it inside the loop could move them.
    recordDescriptorLists.assign(frames.size(), tervalo::FreakDescriptorList{});
    for (std::size_t j = 0; j < frames.size(); ++j) {
        const InputFrame &frame = frames[j];
        tervalo::InputFrameSetEntry &entry = recordEntries[j];
        entry.features = frame.features.data();
        entry.featureCount = frame.features.size();
        if (!frame.freakDescriptors.empty()) {
            std::vector<tervalo::FreakDescriptorRecord> &records = recordDescriptors[j];
            records.clear();
            for (const FreakDescriptorFeature &feature : frame.freakDescriptors) {
                tervalo::FreakDescriptorRecord record;
                record.descriptor = feature.descriptor;
                record.x = feature.x;
                record.y = feature.y;
                record.attribute = feature.attribute;
                record.marker = -1;
                record.scale = static_cast<std::int32_t>(feature.scale);
                records.push_back(record);
            }
            // Taken only after the last push_back, since each one may reallocate the records and
            // change data().
            recordDescriptorLists[j] = {records.data(), records.size()};
            entry.extraData = &recordDescriptorLists[j];
            entry.extraDataType = tervalo::EXTRA_DATA_FREAK_DESCRIPTORS;
        }
        entry.width = frame.width;
        entry.height = frame.height;
        entry.hasDepth = frame.hasDepth;
        entry.depthScale = static_cast<float>(frame.depthScale);
        const auto bitmap = bitmaps.find(static_cast<int>(j));
        // An image that the line does have is attached here, and its real size replaces the
        // declared one.
        if (bitmap != bitmaps.end() && bitmap->second && !bitmap->second->isEmpty()) {
            const util::Bitmap &image = *bitmap->second;
            entry.data = image.getConstData();
            entry.width = image.getWidth();
            entry.height = image.getHeight();
            // The stride goes with the pointer, so rows need not be packed and the continuity
            // check of imageOf is not needed on this path.
            entry.stride = static_cast<int>(image.getStride());
            // The format is the bitmap's own, whereas feedFrameSet takes the entry's.
            entry.colorFormat = image.getColorFormat();
        }
    }
    tervalo::InputFrameSet record;
    record.frames = recordEntries.data();
    record.frameCount = recordEntries.size();
    record.time = frames.at(0).time;
    record.frameNumber = frameNumber;
    session->addFrameSet(&record);
}

// Gives the caller a bitmap with its own pixels, independent of the source image. Bitmaps come
// from one pool per colour format, created when the first image of that format arrives.
std::shared_ptr<util::Bitmap> InternalReplayImpl::copyBitmap(const util::Bitmap &image) {
    const int key = static_cast<int>(image.getColorFormat());
    // operator[] inserts a null pool for a new key, and the reference lets the assignment below
    // store the pool in the map.
    std::unique_ptr<util::Allocator<util::Bitmap>> &pool = bitmapPools[key];
    if (!pool) {
        const int width = image.getWidth();
        const int height = image.getHeight();
        const tervalo::ColorFormat format = image.getColorFormat();
        // The lambda captures plain values rather than the image, because the pool may call it
        // later, when that image is gone.
        pool = std::make_unique<util::Allocator<util::Bitmap>>(
            [width, height, format] {
                return util::Bitmap::createZeroedWithFormat(width, height, format);
            },
            "Replay API copyBitmap()", 0);
    }
    std::shared_ptr<util::Bitmap> copy = pool->acquire();
    image.asMat().copyTo(copy->asMat());
    return copy;
}

} // namespace odometry
