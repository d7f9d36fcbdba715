#ifndef TERVALO_RECORDER_VIDEO_RECORDING_OPTIONS_HPP
#define TERVALO_RECORDER_VIDEO_RECORDING_OPTIONS_HPP

// The video settings of a recording, copied once from the settings record
// when the recorder is built, and the naming of per-camera video files.
// Plain values; callable from any thread.

#include <cstddef>
#include <string>

namespace odometry {
struct Parameters;
}

namespace recorder {

struct VideoRecordingOptions {
    // Codec and codec options of colour and grey video (after -c:v).
    std::string videoCodec = "libx264 -crf 15 -preset ultrafast";
    // Codec and options of depth and 16-bit grey video.
    std::string depthVideoCodec =
        "ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2";
    // File extension of ffmpeg videos; also selects the output format.
    std::string container = "mkv";
    // When not empty, the pixel format every ffmpeg video is encoded in.
    std::string outputPixelFormat;
    int previewInterval = 0;
    double previewScale = 1.0;
    bool verbose = false;
    // ffmpeg writes to its standard output and the recorder writes the file
    // through a ring buffer of writeBufferBytes.
    bool useWriteBuffer = true;
    std::size_t writeBufferBytes = std::size_t(20) << 20;
    bool dropWhenFull = true;
    // Ring-buffer usage (0 to 1) above which new frames are refused.
    double writeBufferFullThreshold = 0.8;

    // Copies the video settings. Throws std::invalid_argument when the write
    // buffer is used and its size is not a positive number of MiB; without
    // the write buffer the size is 0.
    static VideoRecordingOptions fromParameters(const odometry::Parameters &parameters);
};

// The buffer size in bytes for a size in MiB; 0 or negative throws
// std::invalid_argument naming the setting.
std::size_t writeBufferBytesFromMiB(long long mebibytes);

// prefix, then for cameras other than 0 the number cameraIndex + 1, then
// "." and the extension: data.mkv, data2.mkv, data3.mkv, ...
std::string videoFilePath(const std::string &prefix, int cameraIndex, const std::string &extension);

// The prefix of every video file of a recording folder: folder + "/data".
std::string videoFilePrefix(const std::string &folder);

} // namespace recorder

#endif
