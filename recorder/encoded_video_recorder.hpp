#ifndef TERVALO_RECORDER_ENCODED_VIDEO_RECORDER_HPP
#define TERVALO_RECORDER_ENCODED_VIDEO_RECORDER_HPP

// The writer of one camera's already H.264-encoded frames: remuxed into
// MPEG-TS by ffmpeg (dataN.ts) or, without ffmpeg, appended to a raw H.264
// file (dataN.h264). Owned by the recorder, used on the thread of the input
// calls.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "recorder/ffmpeg_recording_pipe.hpp"
#include "recorder/video_recording_options.hpp"
#include "tervalo/bitmap.hpp"

namespace recorder {

struct EncodedVideoRecorder {
    // Throws std::runtime_error for a format other than ENCODED_H264, and
    // when ffmpeg exists but cannot be started.
    EncodedVideoRecorder(const VideoRecordingOptions &options, const std::string &folder,
                         int cameraIndex, tervalo::ColorFormat format, float fps, int width,
                         int height);
    // The pipe goes before the file stream.
    ~EncodedVideoRecorder();

    // Writes one encoded frame; false when there is nowhere to write it.
    bool write(const std::uint8_t *data, std::size_t size);

    std::ofstream rawFile;
    std::string rawPath;
    std::string transportStreamPath;
    std::unique_ptr<FfmpegRecordingPipe> pipe;
};

} // namespace recorder

#endif
