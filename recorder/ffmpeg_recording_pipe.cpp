/*
 * Feeds video to an ffmpeg child process through its standard input. Without the write buffer
 * ffmpeg writes the output file itself; with it, ffmpeg writes to its standard output,
 * readerLoop() moves those bytes into a WriteBuffer and writerLoop() drains them to the file, so
 * short disk stalls are absorbed. The parameters pass through applyAlphaConversion() first and
 * ffmpegArguments() second, because the conversion changes the pixel format named on the command
 * line. shutDown() ends input, threads and process in a fixed order.
 */
#include "recorder/ffmpeg_recording_pipe.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <thread>

#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/subprocess.hpp"

namespace recorder {
namespace {

constexpr std::size_t CHUNK_BYTES = std::size_t(1) << 20;

// A double in the classic locale with the stream's default format (six
// significant digits, no trailing zeros): 30, 29.97, 0.5.
std::string formatDouble(double value) {
    // The classic locale keeps the decimal point: a global locale with a comma would put 29,97 on
    // ffmpeg's command line.
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << value;
    return stream.str();
}

// Splits at whitespace with no quoting, so "libx264 -crf 18" gives three arguments and a value
// containing a space cannot be passed.
void appendSplit(std::vector<std::string> &arguments, const std::string &text) {
    std::istringstream stream(text);
    std::string piece;
    while (stream >> piece) arguments.push_back(piece);
}

// Ring buffer between the thread that reads ffmpeg's output and the thread
// that writes the file.
class WriteBuffer {
public:
    WriteBuffer(std::size_t capacity, bool dropWhenFull)
        : capacity(capacity), dropWhenFull(dropWhenFull), storage(capacity) {}

    // Reader side: copies the chunk in, or drops it (see the messages).
    void put(const std::uint8_t *data, std::size_t size) {
        // A chunk larger than the whole buffer can never fit, and waiting for room would not end.
        if (size > capacity) {
            std::fprintf(stderr,
                         "Tervalo ERROR: ffmpegWriteBuffer is too small (%zu bytes). For "
                         "troubleshooting steps, refer to the user manual.\n",
                         capacity);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (capacity - filled.load() < size) {
            if (dropWhenFull) {
                lock.unlock();
                util::warn("ffmpegWriteBuffer exceeded. Video file will be corrupted. For "
                           "troubleshooting steps, refer to the user manual.");
                return;
            }
            // close() also ends this wait, so the reader is not stuck when the writer has given
            // up.
            notFull.wait(lock, [&] { return closed.load() || capacity - filled.load() >= size; });
        }
        if (closed.load()) return;
        // The copy may wrap: with capacity 10, writePosition 8 and size 5, two bytes go to the
        // end, three to the start, and writePosition becomes 3.
        std::size_t first = std::min(size, capacity - writePosition);
        std::memcpy(storage.data() + writePosition, data, first);
        std::memcpy(storage.data(), data + first, size - first);
        writePosition = (writePosition + size) % capacity;
        filled += size;
        lock.unlock();
        notEmpty.notify_one();
    }

    // Writer side: writes everything to the file until the buffer is closed and empty.
    void drainTo(std::ofstream &file) {
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            notEmpty.wait(lock, [&] { return filled.load() > 0 || closed.load(); });
            if (filled.load() == 0) return;
            // Takes one contiguous run: with capacity 10, readPosition 8 and 5 bytes filled, it
            // writes 2 bytes now and the other 3 on the next turn.
            std::size_t n = std::min({capacity - readPosition, filled.load(), CHUNK_BYTES});
            std::size_t from = readPosition;
            // The file write runs unlocked so that put() can go on. These bytes count as filled
            // until it ends, which keeps put() from overwriting them.
            lock.unlock();
            file.write(reinterpret_cast<const char *>(storage.data() + from),
                       static_cast<std::streamsize>(n));
            lock.lock();
            readPosition = (readPosition + n) % capacity;
            filled -= n;
            lock.unlock();
            notFull.notify_one();
        }
    }

    void close() {
        {
            // Set under the mutex so that a waiter cannot test its condition, miss the
            // notification and then sleep on.
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        notFull.notify_all();
        notEmpty.notify_all();
    }

    double usage() const {
        return static_cast<double>(filled.load()) / static_cast<double>(capacity);
    }

private:
    const std::size_t capacity;
    const bool dropWhenFull;
    std::vector<std::uint8_t> storage;
    std::size_t writePosition = 0;
    std::size_t readPosition = 0;
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> filled{0};
};

class FfmpegRecordingPipeImpl : public FfmpegRecordingPipe {
public:
    explicit FfmpegRecordingPipeImpl(const FfmpegPipeParameters &given) : parameters(given) {
        // Must come before ffmpegArguments() and frameBytes, which use the converted format: a
        // packed 640x480 rgba frame is sent as 921600 bytes, not 1228800.
        convertAlpha = applyAlphaConversion(parameters);
        if (!util::commandAvailable("ffmpeg")) {
            util::throwError("Recording requires `ffmpeg` to be installed.");
        }
        std::vector<std::string> arguments = ffmpegArguments(parameters);
        if (parameters.useWriteBuffer && parameters.previewInterval > 0) {
            util::throwError(
                "Preview generation is not supported in when using write buffer with ffmpeg.");
        }
        if (!parameters.useWriteBuffer && parameters.previewInterval > 0) {
            util::createDirectories(previewFolder(parameters.outputPath));
        }
        frameBytes = static_cast<std::size_t>(parameters.width) *
                     static_cast<std::size_t>(parameters.height) * parameters.bytesPerPixel;
        if (convertAlpha) {
            conversion.resize(static_cast<std::size_t>(parameters.width) *
                              static_cast<std::size_t>(parameters.height) * 3);
        }

        util::Subprocess::Options options;
        options.input = util::Subprocess::Stream::Pipe;
        options.output = parameters.useWriteBuffer ? util::Subprocess::Stream::Pipe
                                                   : util::Subprocess::Stream::Discard;
        options.error = util::Subprocess::Stream::Inherit;
        process = util::Subprocess::start(arguments, options);
        accepting = true;

        if (parameters.useWriteBuffer) {
            buffer = std::make_unique<WriteBuffer>(parameters.writeBufferBytes, parameters.dropWhenFull);
            try {
                writer = std::thread([this] { writerLoop(); });
                reader = std::thread([this] { readerLoop(); });
            } catch (...) {
                // The destructor does not run when a constructor throws, and destroying a joinable
                // thread terminates the program, so a writer already started is joined here.
                shutDown();
                throw;
            }
        }
    }

    ~FfmpegRecordingPipeImpl() override { shutDown(); }

    void write(const std::uint8_t *data, std::size_t size) override {
        // The lock covers the whole write, so data from several threads does not interleave and
        // shutDown() waits for a running call.
        std::lock_guard<std::mutex> lock(writeMutex);
        if (!accepting) return;
        if (!process->write(data, size)) reportWriteFailure();
    }

    void writeFrame(const std::uint8_t *data) override {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (!accepting) return;
        const std::uint8_t *source = data;
        if (convertAlpha) {
            std::size_t pixels = conversion.size() / 3;
            for (std::size_t i = 0; i < pixels; ++i) {
                // Keeps the first three of every four bytes: pixel 2 moves from bytes 8-10 to
                // bytes 6-8.
                std::memcpy(conversion.data() + 3 * i, data + 4 * i, 3);
            }
            source = conversion.data();
        }
        // Converted frames take this path, since applyAlphaConversion() declines a positive
        // stride.
        if (parameters.stride <= 0) {
            if (!process->write(source, frameBytes)) reportWriteFailure();
            return;
        }
        std::size_t rowBytes = static_cast<std::size_t>(parameters.width) * parameters.bytesPerPixel;
        // With width 100, 3 bytes per pixel and stride 320, each row sends 300 bytes and skips 20.
        for (int row = 0; row < parameters.height; ++row) {
            if (!process->write(source, rowBytes)) reportWriteFailure();
            source += parameters.stride;
        }
    }

    double bufferUsage() const override { return buffer ? buffer->usage() : 0.0; }

private:
    static void reportWriteFailure() {
        std::fprintf(stderr, "Tervalo ERROR: Failed to write to ffmpeg stdin pipe.\n");
    }

    void readerLoop() {
        std::vector<std::uint8_t> chunk(CHUNK_BYTES);
        while (std::size_t got = process->read(chunk.data(), chunk.size())) {
            buffer->put(chunk.data(), got);
        }
        // ffmpeg's output has ended; closing lets the writer empty the buffer and return.
        buffer->close();
    }

    void writerLoop() {
        std::ofstream file(parameters.outputPath, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            std::fprintf(stderr, "Tervalo ERROR: Failed to open output file: %s\n",
                         parameters.outputPath.c_str());
            // With the buffer closed, put() discards its chunks, so the reader keeps emptying
            // ffmpeg's output and ffmpeg does not block on a full pipe.
            buffer->close();
            return;
        }
        buffer->drainTo(file);
    }

    void shutDown() {
        {
            std::lock_guard<std::mutex> lock(writeMutex);
            accepting = false;
        }
        if (!process) return;
        // ffmpeg sees the end of its input, finishes the file and exits; the
        // reader then drains its last output and sees the end of the pipe.
        process->closeInput();
        // The reader is joined before the buffer is closed here: put() discards data once closed,
        // which would cut off the end of the file.
        if (reader.joinable()) reader.join();
        // Normally readerLoop() has closed it already; this call matters when the reader thread
        // never started and the writer still waits.
        if (buffer) buffer->close();
        process->wait();
        if (writer.joinable()) writer.join();
    }

    FfmpegPipeParameters parameters;
    bool convertAlpha = false;
    std::size_t frameBytes = 0;
    std::vector<std::uint8_t> conversion;
    std::mutex writeMutex;
    std::unique_ptr<util::Subprocess> process;
    std::unique_ptr<WriteBuffer> buffer;
    std::thread writer;
    std::thread reader;
    bool accepting = false;
};

} // namespace

// True tells writeFrame() to strip the fourth byte of each pixel, and the parameters then describe
// three-byte pixels in the same channel order. With a positive stride or another format they stay
// as given.
bool applyAlphaConversion(FfmpegPipeParameters &parameters) {
    bool fourBytes = parameters.inputPixelFormat == "rgba" || parameters.inputPixelFormat == "bgra";
    if (!fourBytes) return false;
    if (parameters.stride > 0) {
        util::warn("Recording row stride not supported with alpha channel.");
        return false;
    }
    parameters.inputPixelFormat = parameters.inputPixelFormat == "rgba" ? "rgb24" : "bgr24";
    parameters.bytesPerPixel = 3;
    return true;
}

// Order carries meaning: ffmpeg applies options before -i to the input and those after it to the
// next output.
std::vector<std::string> ffmpegArguments(const FfmpegPipeParameters &p) {
    std::vector<std::string> arguments = {"ffmpeg", "-y", "-hide_banner"};
    if (p.verbose) {
        arguments.insert(arguments.end(), {"-stats", "-loglevel", "warning"});
    } else {
        arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
    }
    if (!p.inputFormat.empty()) arguments.insert(arguments.end(), {"-f", p.inputFormat});
    if (!p.inputPixelFormat.empty()) arguments.insert(arguments.end(), {"-pix_fmt", p.inputPixelFormat});
    if (p.width > 0 && p.height > 0 && p.inputFormat != "h264") {
        arguments.insert(arguments.end(),
                         {"-s", std::to_string(p.width) + "x" + std::to_string(p.height)});
    }
    if (p.fps > 0) arguments.insert(arguments.end(), {"-r", formatDouble(p.fps)});
    arguments.insert(arguments.end(), {"-i", "-", "-an"});
    if (!p.outputPixelFormat.empty()) arguments.insert(arguments.end(), {"-pix_fmt", p.outputPixelFormat});
    // No codec means the stream is copied without re-encoding and its timestamps are passed
    // through.
    if (p.codec.empty()) {
        arguments.insert(arguments.end(), {"-c", "copy", "-vsync", "passthrough", "-copyts"});
    } else {
        arguments.push_back("-c:v");
        appendSplit(arguments, p.codec);
    }
    // Standard output has no file name from which to infer a container, so one is named; this
    // early return also skips the preview output.
    if (p.useWriteBuffer) {
        arguments.insert(arguments.end(),
                         {"-f", p.outputFormat.empty() ? std::string("mpegts") : p.outputFormat, "-"});
        return arguments;
    }
    // "file:" keeps ffmpeg from reading a path as an option ("-x") or a
    // protocol ("name:"); the path stays one argument whatever it holds.
    if (!p.outputPath.empty()) arguments.push_back("file:" + p.outputPath);
    if (p.previewInterval > 0) {
        // An interval of 30 keeps frames 0, 30, 60 and so on, and setpts renumbers them to close
        // the gaps. The backslash keeps the comma inside mod() from ending the filter.
        std::string filter =
            "select=not(mod(n\\," + std::to_string(p.previewInterval) + ")),setpts=N/(FRAME_RATE*TB)";
        if (p.previewScale != 1.0) filter += ",scale=iw*" + formatDouble(p.previewScale) + ":-1";
        // The image sequence muxer reads '%' as a pattern: keep the folder's own literal.
        std::string folder;
        for (char c : previewFolder(p.outputPath)) {
            folder += c;
            if (c == '%') folder += '%';
        }
        arguments.insert(arguments.end(), {"-vf", filter, "file:" + folder + "/%08d.png"});
    }
    return arguments;
}

// "rec/data.mp4" gives "rec/data_preview". The constructor creates this folder and
// ffmpegArguments() names it, so both must use this function.
std::string previewFolder(const std::string &outputPath) {
    std::size_t dot = outputPath.rfind('.');
    return (dot == std::string::npos ? outputPath : outputPath.substr(0, dot)) + "_preview";
}

std::unique_ptr<FfmpegRecordingPipe> FfmpegRecordingPipe::create(const FfmpegPipeParameters &parameters) {
    return std::make_unique<FfmpegRecordingPipeImpl>(parameters);
}

} // namespace recorder
