/*
 * Delivers a camera's decoded images by frame number, either one after another or from memory. The
 * queued input lets a bounded queue call its producer, which reads a frame, turns BGR into RGB and
 * resizes it; getFrame() then takes the results in order. The preloaded input drives a queued one
 * to its end in preload(), keeps copies of the images and gives the queued one up. It therefore
 * needs its output size set before preload(), and preload() before getFrame(). The output size is
 * shared with the decoding thread under a mutex.
 */
#include "replay/video_input.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "replay/video_reader.hpp"
#include "util/bitmap.hpp"
#include "util/bounded_input_queue.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/recording_file.hpp"

namespace odometry {
namespace {

using tervalo::ColorFormat;

// Limits how many decoded images can wait in memory. The description of `parallel` in the header
// states the same number.
constexpr int READ_AHEAD_FRAMES = 4;

// What preloading may fill unless told otherwise.
std::size_t halfThePhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 when it cannot tell; 4 GiB is assumed then.
    if (pages <= 0 || pageSize <= 0) return std::size_t{1} << 32;
    // Halving the pages first keeps the product small. With 4194304 pages of 4096 bytes this gives
    // 2097152 * 4096, or 8 GiB of 16.
    return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(pageSize);
}

// Decodes frames in video order, on the caller's thread or ahead on a worker.
class QueuedVideoInput : public VideoInput {
public:
    explicit QueuedVideoInput(const VideoInputOptions &options) : options(options) {
        reader = createReader(options);
        ColorFormat format = ColorFormat::NONE;
        if (!reader->getColorFormat(format)) {
            util::warn("Failed to probe color format.");
            format = ColorFormat::NONE;
        }
        // Must be set before the queue exists, because the producer reads it without a lock,
        // possibly on the worker.
        readerColorFormat = format;
        resetQueue();
    }

    ~QueuedVideoInput() override {
        // Pending jobs use the reader.
        queue.reset();
    }

    void getResolution(int &width, int &height) const override {
        reader->getResolution(width, height);
    }

    bool getFps(double &fps) const override { return reader->getFps(fps); }

    bool countFrames(long long &count) const override { return reader->countFrames(count); }

    // Reports the format after produce() has converted the frame, not the reader's own. Both BGR
    // and BGRA come out as three-channel RGB.
    bool getColorFormat(ColorFormat &format) const override {
        if (readerColorFormat == ColorFormat::BGR || readerColorFormat == ColorFormat::BGRA) {
            format = ColorFormat::RGB;
        } else {
            format = readerColorFormat;
        }
        return format != ColorFormat::NONE;
    }

    // The first number asked for is the video's first frame; later numbers
    // count from it. A number already delivered (a repeated frames line) or
    // behind it gets no image: the video cannot go back, and handing out the
    // following frame would pair every later image with the wrong time.
    // Numbers that jump ahead skip the frames in between.
    std::shared_ptr<util::Bitmap> getFrame(int frameNumber) override {
        if (!anchored) {
            anchored = true;
            firstNumber = frameNumber;
        }
        // Computed in long long so that distant numbers cannot overflow. If 10 is asked for first
        // and then 13, the indices are 0 and 3: frames 1 and 2 are dropped and frame 3 is
        // returned. Asking for 12 next gives index 2, below nextIndex = 4, and so null.
        const long long index = static_cast<long long>(frameNumber) - firstNumber;
        if (index < nextIndex) {
            if (util::isLogarithmicReport(++refusedFrames)) {
                util::warn("Frame #%d of `%s` was asked for after frame #%lld: a video is read "
                           "forward only, so the line gets no image (%llu such lines).",
                           frameNumber, util::stripTrailingSlash(options.path).c_str(),
                           firstNumber + nextIndex - 1,
                           static_cast<unsigned long long>(refusedFrames));
            }
            return nullptr;
        }
        while (nextIndex < index) {
            // Read and dropped; past the end the empty item says so.
            std::shared_ptr<util::Bitmap> skipped = queue->next();
            ++nextIndex;
            if (skipped->isEmpty()) return skipped;
        }
        // Counted even when the queue has only an empty item left, so asking for the same number
        // again gives null.
        ++nextIndex;
        return queue->next();
    }

    void setOutputResolution(int width, int height) override {
        // produce() may be reading the size on the worker. Images already decoded ahead keep the
        // size they were made with.
        std::lock_guard<std::mutex> lock(resolutionMutex);
        outputWidth = width;
        outputHeight = height;
    }

    void preload() override {}

    // A reader only goes forward, so starting again takes a new one. The output size and the
    // probed colour format are kept, and the next number asked for becomes the first frame again.
    void reset() override {
        // Ends the pending jobs before the reader is replaced.
        queue.reset();
        reader = createReader(options);
        resetQueue();
        anchored = false;
        nextIndex = 0;
    }

private:
    // Makes one image for the queue; false tells it that the video has ended or could not be read.
    bool produce(util::Bitmap &item) {
        int width, height;
        {
            // Held only to copy the pair, so a caller setting the size never waits for a decode.
            std::lock_guard<std::mutex> lock(resolutionMutex);
            width = outputWidth;
            height = outputHeight;
        }
        const bool resize = width > 0 && height > 0;
        // With a resize the frame is decoded into the reusable buffer and the item receives only
        // the scaled result; otherwise it is decoded straight into the item. The initial size of
        // -1 means no resize.
        cv::Mat &target = resize ? readBuffer : item.asMat();
        if (!reader->read(target)) return false;
        if (readerColorFormat == ColorFormat::BGR) {
            cv::cvtColor(target, target, cv::COLOR_BGR2RGB);
        } else if (readerColorFormat == ColorFormat::BGRA) {
            cv::cvtColor(target, target, cv::COLOR_BGRA2RGB);
        }
        if (resize) {
            // Nearest neighbour keeps depth images free of invented depths.
            const int interpolation =
                readerColorFormat == ColorFormat::GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
            cv::resize(readBuffer, item.asMat(), cv::Size(width, height), 0, 0, interpolation);
        }
        return true;
    }

    void resetQueue() {
        // The producer captures `this` and uses the reader, the buffer and the output size, so the
        // queue has to end before any of those is replaced or destroyed. A depth of 0 stands for
        // decoding on the caller's thread.
        queue = std::make_unique<util::BoundedInputQueue<util::Bitmap>>(
            options.parallel ? READ_AHEAD_FRAMES : 0,
            [this](util::Bitmap &item) { return produce(item); }, "videoInput",
            [] { return util::Bitmap::createEmpty(); }, [](util::Bitmap &item) { item.clear(); });
    }

    const VideoInputOptions options;
    std::unique_ptr<Reader> reader;
    // Used by the producer only.
    cv::Mat readBuffer;
    std::mutex resolutionMutex;
    int outputWidth = -1;
    int outputHeight = -1;
    ColorFormat readerColorFormat = ColorFormat::NONE;
    std::unique_ptr<util::BoundedInputQueue<util::Bitmap>> queue;
    // Frame numbering: the number of video frame 0, and the next frame's index.
    bool anchored = false;
    long long firstNumber = 0;
    long long nextIndex = 0;
    std::uint64_t refusedFrames = 0;
};

// Decodes the whole video into memory on preload() and serves frames by number.
class PreloadedVideoInput : public VideoInput {
public:
    explicit PreloadedVideoInput(VideoInputOptions options)
        : path(options.path), maxFrames(options.maxFrames),
          limitBytes(options.preloadLimitBytes > 0 ? options.preloadLimitBytes
                                                   : halfThePhysicalMemory()) {
        // preload() takes the frames in one run, so no worker is started. The properties are
        // copied now because the inner input is gone after preloading.
        options.parallel = false;
        inner = std::make_unique<QueuedVideoInput>(options);
        inner->getResolution(width, height);
        fpsKnown = inner->getFps(fps);
        colorFormatKnown = inner->getColorFormat(colorFormat);
    }

    void getResolution(int &w, int &h) const override {
        w = width;
        h = height;
    }

    bool getFps(double &result) const override {
        result = fps;
        return fpsKnown;
    }

    // Once preloaded, this counts the frames held, which maxFrames may have cut short.
    bool countFrames(long long &count) const override {
        if (inner) return inner->countFrames(count);
        count = static_cast<long long>(frames.size());
        return true;
    }

    bool getColorFormat(ColorFormat &format) const override {
        format = colorFormat;
        return colorFormatKnown;
    }

    // Numbers are the video's own, from 0, and do not count from the first one asked for. They may
    // come in any order and repeatedly; each call hands out the stored image itself, not a copy. A
    // number that was not loaded throws, as does any number before preload().
    std::shared_ptr<util::Bitmap> getFrame(int frameNumber) override {
        TERVALO_CHECK(frameNumber >= 0);
        auto found = frames.find(frameNumber);
        if (found == frames.end()) {
            util::throwError("Frame %d missing from preloaded video input", frameNumber);
        }
        return found->second;
    }

    void setOutputResolution(int w, int h) override {
        // Has no effect after preload(), when the stored images already have their size.
        if (inner) inner->setOutputResolution(w, h);
    }

    void preload() override {
        // A second call finds the work done and returns.
        if (!inner) return;
        // A video without end (or far longer than its data) must not take the
        // whole memory.
        const std::size_t limit = limitBytes;
        std::size_t total = 0;
        // The limit is inclusive: maxFrames = 2 loads frames 0, 1 and 2. Starting at 0 and rising
        // by one also means that the inner input never refuses a number with null.
        for (int i = 0; maxFrames < 1 || i <= maxFrames; ++i) {
            std::shared_ptr<util::Bitmap> frame = inner->getFrame(i);
            if (frame->isEmpty()) break;
            const cv::Mat &image = frame->asMat();
            // Pixel bytes only: a 1920 x 1080 RGB image of 8 bits adds 2073600 * 3 = 6220800.
            total += image.total() * image.elemSize();
            if (total > limit) {
                util::throwError("`preloadVideo`: %.100s holds more than %zu MB of frames, the "
                                 "most preloading may take (half the memory); replay it without "
                                 "preloading.",
                                 util::shortenedPath(path).c_str(), limit >> 20);
            }
            // The clone has pixels of its own, independent of the queue's item.
            frames[i] = std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(image.clone()));
        }
        // Closes the reader and frees its buffers. The null pointer also marks the input as loaded
        // for the other methods.
        inner.reset();
    }

    // Nothing to rewind, since frames are looked up by number.
    void reset() override {}

private:
    std::unique_ptr<QueuedVideoInput> inner;
    std::map<int, std::shared_ptr<util::Bitmap>> frames;
    int width = 0;
    int height = 0;
    double fps = 0;
    bool fpsKnown = false;
    ColorFormat colorFormat = ColorFormat::NONE;
    bool colorFormatKnown = false;
    const std::string path;
    int maxFrames;
    const std::size_t limitBytes;
};

} // namespace

std::vector<int> videoCameraIndices(const Parameters &parameters, int count) {
    std::vector<int> indices;
    // A count of 0 or less takes this branch too, where the loop adds nothing, so the list is
    // empty even without stereo.
    if (parameters.tracker.useStereo || count <= 0) {
        for (int i = 0; i < count; ++i) indices.push_back(i);
    } else {
        indices.push_back(0);
    }
    return indices;
}

std::string findVideoPath(const std::string &folder, int cameraIndex, bool &isImageFolder) {
    isImageFolder = false;
    std::string base = "data";
    if (cameraIndex > 0) base += std::to_string(cameraIndex + 1);
    // A candidate that leads out of the folder or is no file is refused, not skipped.
    for (const char *extension : {"ts", "mov", "avi", "mp4", "mkv", "bin"}) {
        const std::string candidate = util::recordingFilePath(folder, base + "." + extension);
        if (!candidate.empty()) return candidate;
    }
    const std::string imageFolder = "frames" + std::to_string(cameraIndex + 1);
    if (!util::recordingFilePath(folder, imageFolder + "/00000000.png").empty()) {
        isImageFolder = true;
        return util::joinPath(folder, imageFolder);
    }
    return "";
}

// With `preloaded` the caller still has to run preload() before asking for frames.
std::unique_ptr<VideoInput> createVideoInput(VideoInputOptions options) {
    if (options.preloaded) return std::make_unique<PreloadedVideoInput>(std::move(options));
    return std::make_unique<QueuedVideoInput>(options);
}

} // namespace odometry
