/*
 * Moves IMU messages and synchronised frame groups from the device queues into the VIO, at most
 * one message or group per call. Both operations start with the Python lock held, because they
 * read depthai objects and call the user's hooks. For a frame group the configuration and the
 * messages present select one VIO input; the pixel buffers are pinned first, then the call runs
 * without the Python lock but under the input mutex shared with the session's callers. The return
 * value tells the worker loop whether there was work, so that it sleeps only when idle.
 */
#include "wrappers/oak/src/session_input.hpp"

#include <cstdint>
#include <string>

#include "tervalo/input_frame_set.hpp"
#include "util/error.hpp"
#include "wrappers/oak/src/depthai_module.hpp"
#include "wrappers/oak/src/plugin_error.hpp"

namespace tervalo::daiPlugin {
namespace {

namespace py = pybind11;

constexpr const char *SOURCE_PATH = "wrappers/oak/src/session_input.cpp";

// The bytes of a message's getData() array, held until the VIO input that
// reads them has returned. Created and destroyed with the Python lock held.
class PixelData {
public:
    // The buffer view keeps its own reference to the array, so the pixels outlive the local
    // variable. An array that is not C-contiguous is refused with a Python error rather than
    // copied.
    explicit PixelData(const py::object &message) {
        const py::object array = message.attr("getData")();
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
        // Set only after the view was obtained, so that the destructor releases nothing it does
        // not hold.
        held = true;
    }
    ~PixelData() {
        if (held) PyBuffer_Release(&view);
    }
    // A copy would release the same view twice.
    PixelData(const PixelData &) = delete;
    PixelData &operator=(const PixelData &) = delete;

    const unsigned char *data() const {
        // An empty array gives null, so callers can test for missing pixels with the pointer
        // alone.
        return view.len > 0 ? static_cast<const unsigned char *>(view.buf) : nullptr;
    }
    std::size_t size() const { return static_cast<std::size_t>(view.len); }

private:
    Py_buffer view{};
    bool held = false;
};

int width(const py::object &message) { return message.attr("getWidth")().cast<int>(); }
int height(const py::object &message) { return message.attr("getHeight")().cast<int>(); }

// Device time at mid-exposure, seconds.
double messageTime(const py::object &message) {
    // The device timestamp is treated as the end of the exposure: a stamp of 10.000 s with an
    // exposure of 0.008 s gives 9.996 s.
    return totalSeconds(message.attr("getTimestampDevice")()) -
           0.5 * totalSeconds(message.attr("getExposureTime")());
}

ColorFormat colorFormatFromImageType(const py::object &message) {
    const std::string name = py::str(message.attr("getType")().attr("name")).cast<std::string>();
    // NV12 starts with its full-resolution luma plane.
    if (name == "RAW8" || name == "GRAY8" || name == "NV12") return ColorFormat::GRAY;
    if (name == "RAW16") return ColorFormat::GRAY16;
    if (name == "RGB888p") return ColorFormat::RGB;
    if (name == "BGR888p") return ColorFormat::BGR;
    if (name == "NONE") return ColorFormat::NONE;
    util::warn("Unsupported image format %s", name.c_str());
    reportAndThrow("Cannot convert image to Tervalo format");
}

std::size_t bytesPerPixel(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY: return 1;
    case ColorFormat::GRAY16:
    case ColorFormat::TWO_CHANNEL: return 2;
    case ColorFormat::RGB:
    case ColorFormat::BGR: return 3;
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
    case ColorFormat::RGBA_VARIANT:
    case ColorFormat::GRAY_FLOAT32: return 4;
    default: return 0;
    }
}

// The match must be exact, because the VIO inputs are given the session's configured size and not
// the size in the message.
void checkFrameSize(const py::object &message, const char *description, const ImageSize &size) {
    if (width(message) != size.width || height(message) != size.height) {
        reportAndThrow(std::string("unexpected dimensions in ") + description + " image");
    }
}

// The VIO reads size.width x size.height pixels of the format from the
// data: a shorter (or empty) array would be read past its end.
void checkDataSize(const PixelData &pixels, ColorFormat format, const ImageSize &size,
                   const char *description) {
    // The factors are widened before multiplying, so the product is not computed in int. An NV12
    // image of 1280 x 800 counts as GRAY and needs 1024000 bytes; its array holds 1536000, and the
    // chroma part at the end is ignored. For this reason longer arrays are accepted.
    const std::size_t needed = static_cast<std::size_t>(size.width) *
                               static_cast<std::size_t>(size.height) * bytesPerPixel(format);
    if (!pixels.data() || pixels.size() < needed) {
        reportAndThrow(std::string("too little image data in ") + description + " image");
    }
}

// None counts as not set.
void callHook(const py::object &hook, const py::object &message) {
    // The hook runs on the worker with the Python lock held, so a slow hook delays input. An
    // exception from it leaves the worker loop and stops the session.
    if (hook && !hook.is_none()) hook(message);
}

// Returns null both for a queue that is not in the group and for one that has no message in it.
// The pointer refers into the group and must not outlive it.
const py::object *frameMessage(const internal::SyncedFrames &group, const char *name) {
    const auto entry = group.frames.find(name);
    if (entry == group.frames.end() || !entry->second.valid) return nullptr;
    return &entry->second.message;
}

// A key-frame candidate image: its pixels when it has any, else none.
struct KeyFrameImage {
    // Held by pointer because PixelData cannot be copied or moved, while the image has to be
    // returned by value.
    std::unique_ptr<PixelData> pixels;
    ColorFormat format = ColorFormat::NONE;

    const unsigned char *data() const { return pixels ? pixels->data() : nullptr; }
};

// A missing message, a width of zero or less and an empty array all give an image without pixels
// and with format NONE, which is no error: the script queues are optional.
KeyFrameImage keyFrameImage(const py::object *message, const ImageSize &size,
                            const char *description) {
    KeyFrameImage image;
    if (!message || width(*message) <= 0) return image;
    image.pixels = std::make_unique<PixelData>(*message);
    if (!image.data()) return image;
    // Converted only once there are pixels, so an empty message of an unsupported type does not
    // throw.
    image.format = colorFormatFromImageType(*message);
    checkDataSize(*image.pixels, image.format, size, description);
    return image;
}

} // namespace

SessionInput::SessionInput(const SessionInputContext &context) : context(context) {}

// Takes one message, which may carry several packets. The IMU hook sees the message before its
// packets reach the VIO.
bool SessionInput::pollImu() {
    const py::object &queue = context.imuQueue;
    // depthai's get() blocks until a message arrives, so it is called only when one is waiting.
    if (!queue.attr("has")().cast<bool>()) return false;
    const py::object message = queue.attr("get")();
    const py::object packets = message.attr("packets");
    callHook(context.hooks.imu, message);
    // Returns the x, y and z values and writes the report's device time, in seconds, to the second
    // argument.
    const auto reading = [](const py::handle &report, double &time) {
        time = totalSeconds(report.attr("getTimestampDevice")());
        return Vector3d{static_cast<double>(report.attr("x").cast<float>()),
                        static_cast<double>(report.attr("y").cast<float>()),
                        static_cast<double>(report.attr("z").cast<float>())};
    };
    for (const py::handle packet : packets) {
        double accTime = 0.0;
        double gyroTime = 0.0;
        const Vector3d acc = reading(packet.attr("acceleroMeter"), accTime);
        const Vector3d gyro = reading(packet.attr("gyroscope"), gyroTime);
        // Short calls: made with the Python lock held.
        std::lock_guard<std::mutex> lock(context.inputMutex);
        // The two sensors carry their own timestamps, so each sample goes in with its own. The
        // mutex is taken anew for each packet, which lets callers' inputs in between. Waiting for
        // it with the Python lock held relies on callers giving up that lock before they take the
        // mutex.
        context.vio.addAcc(accTime, acc);
        context.vio.addGyro(gyroTime, gyro);
    }
    return true;
}

bool SessionInput::processFrames() {
    internal::QueueSync &sync = context.queueSync;
    // Completeness is checked only after a required or feature queue has added a message; an
    // optional message alone does not start a frame input.
    if (!sync.poll() || !sync.isComplete()) return false;
    // The group owns the message references, so the pointers taken from it below stay valid until
    // this function returns.
    const internal::SyncedFrames group = sync.takeSynced();
    const Configuration &c = context.configuration;
    const Hooks &hooks = context.hooks;
    const ImageSize &trackingSize = context.trackingSize;
    const ImageSize &primarySize = context.primarySize;

    const py::object *primary = frameMessage(group, "primary");
    const py::object *secondary = frameMessage(group, "secondary");
    const py::object *depth = frameMessage(group, "depth");
    const py::object *primaryScript = frameMessage(group, "primaryScript");
    const py::object *secondaryScript = frameMessage(group, "secondaryScript");
    const internal::SyncedFeatures *features = nullptr;
    if (const auto entry = group.features.find("trackedFeatures");
        entry != group.features.end() && entry->second.valid) {
        features = &entry->second;
    }
    // The -1.0 matters only without a primary image; the later paths then use the depth time or
    // fail on their assertion.
    const double t = primary ? messageTime(*primary) : -1.0;
    // The VIO call runs without the Python lock; the pixels stay held meanwhile.
    const auto feed = [&](auto &&call) {
        // The order matters: the Python lock is given up before waiting for the mutex, and on
        // leaving, the mutex is freed before the Python lock is taken back. The auto-exposure
        // callback needs the Python lock during a frame input. Buffers must be created before this
        // call and destroyed after it, when the lock is held again.
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(context.inputMutex);
        call(context.vio);
    };

    // Encoded video goes straight through: no hooks are called and no sizes are compared, since
    // the length of compressed data does not follow from width and height.
    if (c.useEncodedVideo) {
        TERVALO_DAI_ASSERT(primary, SOURCE_PATH);
        const PixelData primaryData(*primary);
        // Declared outside the branch below so that the second buffer is still held when the frame
        // set is fed.
        std::unique_ptr<PixelData> secondaryData;
        InputFrameSetEntry entries[2];
        std::size_t count = 1;
        const auto encoded = [&](InputFrameSetEntry &entry, const PixelData &pixels) {
            entry.data = pixels.data();
            entry.dataSize = pixels.size();
            // Both entries take their dimensions from the primary message.
            entry.width = width(*primary);
            entry.height = height(*primary);
            entry.colorFormat = ColorFormat::ENCODED_H264;
        };
        encoded(entries[0], primaryData);
        if (secondary) {
            secondaryData = std::make_unique<PixelData>(*secondary);
            encoded(entries[1], *secondaryData);
            count = 2;
        }
        // The frame set only points to the local entries, which in turn point to the pinned
        // buffers, so all of them must last until the input returns.
        InputFrameSet frameSet;
        frameSet.frames = entries;
        frameSet.frameCount = count;
        frameSet.time = t;
        feed([&](Vio &vio) { vio.addFrameSet(&frameSet); });
        return true;
    }

    double depthTime = 0.0;
    if (depth) {
        depthTime = messageTime(*depth);
        callHook(hooks.depth, *depth);
    }
    // The script images reach their hooks here for every unencoded path; with useColor the primary
    // one counts as a colour image.
    if (primaryScript) callHook(c.useColor ? hooks.color : hooks.monoPrimary, *primaryScript);
    if (secondaryScript) callHook(hooks.monoSecondary, *secondaryScript);
    // The depth time wins when there is depth: with depth at 12.500 s and primary at 12.498 s, the
    // frame is entered at 12.500 s. This also covers groups that have no primary image.
    const double time = depth ? depthTime : t;
    const double depthScale = context.depthScale;

    // Without the device's feature tracker the VIO gets whole images: one image with depth, or a
    // stereo pair.
    if (c.useStereo && !c.useFeatureTracker) {
        TERVALO_DAI_ASSERT(primary, SOURCE_PATH);
        if (c.useGrayDepth) {
            TERVALO_DAI_ASSERT(depth, SOURCE_PATH);
            checkFrameSize(*depth, "depth", primarySize);
            checkFrameSize(*primary, "primary stereo", trackingSize);
            callHook(hooks.monoPrimary, *primary);
            const ColorFormat format = colorFormatFromImageType(*primary);
            const PixelData image(*primary);
            const PixelData depthData(*depth);
            checkDataSize(image, format, trackingSize, "primary stereo");
            // Depth has two bytes per pixel, so a 640 x 400 map needs at least 512000 bytes.
            checkDataSize(depthData, ColorFormat::GRAY16, primarySize, "depth");
            feed([&](Vio &vio) {
                vio.addFrameRGBDEqualSize(time, trackingSize.width, trackingSize.height,
                                          image.data(), depthData.data(), format,
                                          ColorFormat::GRAY16, depthScale, 0);
            });
        } else {
            TERVALO_DAI_ASSERT(secondary, SOURCE_PATH);
            checkFrameSize(*primary, "primary stereo", trackingSize);
            checkFrameSize(*secondary, "secondary stereo", trackingSize);
            callHook(hooks.monoPrimary, *primary);
            callHook(hooks.monoSecondary, *secondary);
            // The input takes one format for the pair, so the primary's type is used for both, and
            // both arrays are measured against it.
            const ColorFormat format = colorFormatFromImageType(*primary);
            const PixelData first(*primary);
            const PixelData second(*secondary);
            checkDataSize(first, format, trackingSize, "primary stereo");
            checkDataSize(second, format, trackingSize, "secondary stereo");
            feed([&](Vio &vio) {
                vio.addStereoFrame(time, trackingSize.width, trackingSize.height, first.data(),
                                   second.data(), format, 0);
            });
        }
        return true;
    }

    if (features) {
        callHook(hooks.trackedFeatures, features->message);
        // The list is a member and keeps its content between groups; without clearing it, the last
        // group's features would be sent again.
        trackedFeatures.clear();
        for (const py::handle feature : features->trackedFeatures) {
            const py::object position = feature.attr("position");
            trackedFeatures.push_back({feature.attr("id").cast<std::int32_t>(),
                                       position.attr("x").cast<float>(),
                                       position.attr("y").cast<float>()});
        }
        // Taken only after the loop, because adding entries may move the storage. A message
        // without features still makes a frame, with a count of zero.
        const TrackedFeature *featureData = trackedFeatures.data();
        const std::size_t featureCount = trackedFeatures.size();
        if (c.useStereo) {
            TERVALO_DAI_ASSERT(depth, SOURCE_PATH);
            checkFrameSize(*depth, "depth", primarySize);
            const PixelData depthData(*depth);
            checkDataSize(depthData, ColorFormat::GRAY16, primarySize, "depth");
            if (c.useColor) {
                // Two sizes are in play here: features and key frame use the tracking size, while
                // the depth map keeps the primary size.
                const KeyFrameImage keyFrame =
                    keyFrameImage(primaryScript, trackingSize, "primary key frame");
                feed([&](Vio &vio) {
                    vio.addUnalignedDepthFeatureFrame(
                        time, trackingSize.width, trackingSize.height, featureData, featureCount,
                        primarySize.width, primarySize.height, depthData.data(),
                        ColorFormat::GRAY16, depthScale, keyFrame.data(), keyFrame.format, 0);
                });
            } else {
                // Without colour, both key frames are checked against the primary size, the same
                // size as the depth map.
                const KeyFrameImage first =
                    keyFrameImage(primaryScript, primarySize, "primary key frame");
                const KeyFrameImage second =
                    keyFrameImage(secondaryScript, primarySize, "secondary key frame");
                // Both key-frame images or none; the format is the first one's.
                const bool both = first.data() && second.data();
                // If only primaryScript arrived, both image pointers are null and the frame still
                // goes in with its features and depth; first.format is passed on regardless.
                feed([&](Vio &vio) {
                    vio.addDepthFeatureFrame(time, primarySize.width, primarySize.height,
                                             featureData, featureCount, depthData.data(),
                                             ColorFormat::GRAY16, both ? first.data() : nullptr,
                                             both ? second.data() : nullptr, first.format,
                                             depthScale, 0);
                });
            }
        } else {
            // Here the primary message supplies only the time and the size check; its pixels are
            // not read. An image goes in only if primaryScript delivered one.
            TERVALO_DAI_ASSERT(primary, SOURCE_PATH);
            checkFrameSize(*primary, "primary mono (meta)", trackingSize);
            const KeyFrameImage keyFrame =
                keyFrameImage(primaryScript, trackingSize, "primary key frame");
            feed([&](Vio &vio) {
                vio.addMonoFeatureFrame(time, trackingSize.width, trackingSize.height,
                                        featureData, featureCount, keyFrame.data(),
                                        keyFrame.format, 0);
            });
        }
        return true;
    }

    // Remaining case, for groups without a feature message outside the plain stereo path: the VIO
    // gets the whole primary image.
    TERVALO_DAI_ASSERT(primary, SOURCE_PATH);
    checkFrameSize(*primary, "primary mono", trackingSize);
    callHook(c.useColor ? hooks.color : hooks.monoPrimary, *primary);
    const ColorFormat format = colorFormatFromImageType(*primary);
    const PixelData image(*primary);
    checkDataSize(image, format, trackingSize, "primary mono");
    feed([&](Vio &vio) {
        vio.addMonoFrame(time, trackingSize.width, trackingSize.height, image.data(), format, 0);
    });
    return true;
}

} // namespace tervalo::daiPlugin
