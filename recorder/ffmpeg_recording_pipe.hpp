#ifndef TERVALO_RECORDER_FFMPEG_RECORDING_PIPE_HPP
#define TERVALO_RECORDER_FFMPEG_RECORDING_PIPE_HPP

// One video written through an `ffmpeg` child process: raw frames (or an
// encoded H.264 stream) go into ffmpeg's standard input; with the write
// buffer, ffmpeg writes the muxed stream to its standard output, a reader
// thread moves it into a ring buffer and a writer thread writes the file, so
// that a slow disk stalls neither ffmpeg nor the caller.
// Owned by a video recorder. `write`/`writeFrame` may be called from any one
// thread at a time (they share a mutex with shutdown); `bufferUsage` from any
// thread. Destruction closes ffmpeg's input, waits for it and for both threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

struct FfmpegPipeParameters {
    double fps = 0;  // 0 or less: not given to ffmpeg
    int width = 0, height = 0;  // 0: no size given
    int stride = 0;  // bytes per row in the caller's buffers; 0 or less: packed rows
    std::size_t bytesPerPixel = 0;
    std::string inputPixelFormat;  // empty: not given
    std::string inputFormat;  // "rawvideo" or "h264"; empty: not given
    std::string outputPixelFormat;  // empty: not given
    std::string outputFormat;  // format written to standard output; empty: "mpegts"
    std::string codec;  // codec and options; empty: the stream is copied
    std::string outputPath;
    int previewInterval = 0;  // above 0: every Nth frame also as PNG (no write buffer)
    double previewScale = 1.0;
    bool verbose = false;
    bool useWriteBuffer = true;
    std::size_t writeBufferBytes = 0;
    bool dropWhenFull = true;
};

class FfmpegRecordingPipe {
public:
    // Starts ffmpeg. Throws std::runtime_error when ffmpeg is not installed,
    // when the settings ask for previews with the write buffer, or when the
    // process cannot be started; no process is left running then.
    static std::unique_ptr<FfmpegRecordingPipe> create(const FfmpegPipeParameters &parameters);

    virtual ~FfmpegRecordingPipe() = default;
    // Passes the bytes unchanged to ffmpeg (encoded streams).
    virtual void write(const std::uint8_t *data, std::size_t size) = 0;
    // Passes one frame of the pipe's geometry to ffmpeg.
    virtual void writeFrame(const std::uint8_t *data) = 0;
    // Filled part of the write buffer (0 to 1); 0 without the write buffer.
    virtual double bufferUsage() const = 0;
};

// Four-byte input without a row stride is sent as three bytes per pixel
// ("rgba" as "rgb24", "bgra" as "bgr24"); returns true when the pipe must drop
// the fourth byte of every pixel. With a stride the format is kept (warning).
bool applyAlphaConversion(FfmpegPipeParameters &parameters);

// The ffmpeg argument vector for the parameters (after applyAlphaConversion):
// each option and value one argument, the codec options split at spaces, the
// output path one argument. No shell is involved.
std::vector<std::string> ffmpegArguments(const FfmpegPipeParameters &parameters);

// The folder of preview images: the output path without its extension, + "_preview".
std::string previewFolder(const std::string &outputPath);

} // namespace recorder

#endif
