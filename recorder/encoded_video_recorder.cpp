/*
 * Passes encoded H.264 frames to ffmpeg when the command is available, otherwise straight to a raw
 * file. The constructor makes that choice once, and write() follows it by testing pipe first and
 * rawFile second.
 */
#include "recorder/encoded_video_recorder.hpp"

#include "util/error.hpp"
#include "util/subprocess.hpp"

namespace recorder {

EncodedVideoRecorder::EncodedVideoRecorder(const VideoRecordingOptions &options,
                                           const std::string &folder, int cameraIndex,
                                           tervalo::ColorFormat format, float fps, int width,
                                           int height) {
    if (format != tervalo::ColorFormat::ENCODED_H264) {
        util::throwError("Unsupported ColorFormat, cannot record video");
    }
    std::string prefix = videoFilePrefix(folder);
    if (util::commandAvailable("ffmpeg")) {
        transportStreamPath = videoFilePath(prefix, cameraIndex, "ts");
        FfmpegPipeParameters p;
        p.fps = static_cast<double>(fps);
        p.width = width;
        p.height = height;
        p.inputFormat = "h264";
        p.outputFormat = "mpegts";
        p.outputPath = transportStreamPath;
        p.previewInterval = options.previewInterval;
        p.previewScale = options.previewScale;
        p.verbose = options.verbose;
        p.useWriteBuffer = options.useWriteBuffer;
        p.writeBufferBytes = options.writeBufferBytes;
        p.dropWhenFull = options.dropWhenFull;
        pipe = FfmpegRecordingPipe::create(p);
        return;
    }
    rawPath = videoFilePath(prefix, cameraIndex, "h264");
    // Appending keeps frames already in the file, whereas ffmpeg is run with -y and overwrites its
    // output.
    rawFile.open(rawPath, std::ios::binary | std::ios::app);
    // Only a warning: the object is still built, and each later write() returns false.
    if (!rawFile.is_open()) util::warn("Error opening file, cannot record video: %s", rawPath.c_str());
}

// Destroying the pipe ends ffmpeg's input and waits for it to exit, so this can block.
EncodedVideoRecorder::~EncodedVideoRecorder() { pipe.reset(); }

bool EncodedVideoRecorder::write(const std::uint8_t *data, std::size_t size) {
    if (pipe) {
        // The pipe gives no result, so true here does not prove that ffmpeg took the bytes.
        pipe->write(data, size);
        return true;
    }
    if (rawFile.is_open()) {
        rawFile.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        return true;
    }
    util::warn("File is not open for writing: %s", rawPath.c_str());
    return false;
}

} // namespace recorder
