/*
 * Turns the odometry part of the settings record into one plain options value, and builds the file
 * names of the cameras' videos. The write buffer size is the one setting checked and converted on
 * the way; the others are copied as they are.
 */
#include "recorder/video_recording_options.hpp"

#include <climits>
#include <stdexcept>

#include "config/parameters.hpp"

namespace recorder {

std::size_t writeBufferBytesFromMiB(long long mebibytes) {
    if (mebibytes <= 0) {
        throw std::invalid_argument("ffmpegWriteBuffer must be at least 1 (MiB), got " +
                                    std::to_string(mebibytes));
    }
    // The check above keeps a negative count from wrapping to a huge size in this cast. 20 MiB
    // gives 20 << 20 = 20971520 bytes.
    return static_cast<std::size_t>(mebibytes) << 20;
}

VideoRecordingOptions VideoRecordingOptions::fromParameters(const odometry::Parameters &parameters) {
    const odometry::ParametersOdometry &p = parameters.odometry;
    VideoRecordingOptions options;
    options.videoCodec = p.videoCodecOptions;
    options.depthVideoCodec = p.losslessVideoCodecOptions;
    options.container = p.videoContainer;
    options.outputPixelFormat = p.videoPixelFormat;
    options.previewInterval = p.videoPreviewInterval;
    options.previewScale = p.videoPreviewScale;
    options.verbose = p.ffmpegVerbose;
    options.useWriteBuffer = p.ffmpegBufferedOutput;
    options.dropWhenFull = p.ffmpegWriteBufferDropOnOverflow;
    options.writeBufferFullThreshold = p.ffmpegWriteBufferMaxFill;
    // Replaces the default of 20 MiB. Without the write buffer the size setting is not checked, so
    // even 0 is accepted there.
    options.writeBufferBytes = 0;
    // Also with raw video: encoded frames still go through ffmpeg and its buffer.
    if (options.useWriteBuffer) {
        // The reader turns "-1" into a huge unsigned value: read such values back as negative.
        long long mebibytes = p.ffmpegWriteBuffer > static_cast<unsigned>(INT_MAX)
                                  ? static_cast<long long>(static_cast<int>(p.ffmpegWriteBuffer))
                                  : static_cast<long long>(p.ffmpegWriteBuffer);
        // A setting of 4294967295 arrives here as -1 and throws, with -1 in the message.
        options.writeBufferBytes = writeBufferBytesFromMiB(mebibytes);
    }
    return options;
}

std::string videoFilePath(const std::string &prefix, int cameraIndex, const std::string &extension) {
    std::string path = prefix;
    if (cameraIndex != 0) path += std::to_string(cameraIndex + 1);
    return path + "." + extension;
}

// An empty folder gives "/data", at the file system's root; the current directory must be passed
// as ".".
std::string videoFilePrefix(const std::string &folder) { return folder + "/data"; }

} // namespace recorder
