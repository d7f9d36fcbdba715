#ifndef TERVALO_RECORDER_BINARY_RECORDING_PIPE_HPP
#define TERVALO_RECORDER_BINARY_RECORDING_PIPE_HPP

// One raw video file of a recording: frames appended without encoding, and at
// the end a JSON sidecar (the video path + ".json") holding
// {"fps":N,"height":H,"pixelFormat":"...","width":W} on one line, which is
// what a reader needs to decode the file. Owned by the raw video recorder;
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

// The extension of raw video files.
extern const char *const RAW_VIDEO_EXTENSION;

class BinaryRecordingPipe {
public:
    // Opens nothing until the first write.
    static std::unique_ptr<BinaryRecordingPipe> create(const std::string &videoPath,
                                                       const std::string &pixelFormat,
                                                       std::size_t width, std::size_t height,
                                                       std::size_t bytesPerPixel, int fps);
    // Writes the sidecar when the video file was opened.
    virtual ~BinaryRecordingPipe() = default;
    // Appends one frame of width x height x bytesPerPixel bytes; the first
    // call creates (truncates) the file. stride: bytes per row of the
    // caller's buffer, 0 or below for packed rows. Failures are silent.
    virtual void write(const std::uint8_t *data, int stride = 0) = 0;
};

} // namespace recorder

#endif
