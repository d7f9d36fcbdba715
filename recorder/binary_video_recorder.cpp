/*
 * Gives each camera its own raw video pipe, created when its first accepted frame arrives.
 * recordFrame() checks the frame against the shape that opened the camera's pipe, creates the pipe
 * if needed and passes the data on. Destroying the recorder destroys the pipes, and each then
 * finishes its file and sidecar.
 */
#include <map>

#include "recorder/binary_recording_pipe.hpp"
#include "recorder/video_recorder.hpp"

namespace recorder {
namespace {

// Raw frames into data.bin, data2.bin, ... with sidecars; no ffmpeg.
class BinaryRecorderImpl : public VideoRecorder {
public:
    BinaryRecorderImpl(const std::string &folder, bool recordDepthVideoOnly)
        : folder(folder), recordDepthVideoOnly(recordDepthVideoOnly) {}

    bool recordFrame(int width, int height, const std::uint8_t *data, tervalo::ColorFormat format,
                     bool isDepth, double fps, int cameraIndex, int stride) override {
        if (!data) return false;
        const VideoFrameShape shape{width, height, format, isDepth};
        auto pipe = pipes.find(cameraIndex);
        // Colour frames left out in depth-only mode report success, and they return before the
        // shape check can refuse them.
        if (pipe == pipes.end() && recordDepthVideoOnly && !isDepth) return true;
        // A camera's first frame has no earlier shape to match, so null is passed. at() finds its
        // entry because shapes is filled before pipes.
        const VideoFrameShape *opened = pipe == pipes.end() ? nullptr : &shapes.at(cameraIndex);
        if (refuseVideoFrame(videoFrameProblem(opened, shape, cameraIndex), refusals)) {
            return false;
        }
        if (pipe == pipes.end()) {
            RawPixelFormat pixel = rawPixelFormatFor(format, isDepth);
            shapes[cameraIndex] = shape;
            std::string path = videoFilePath(videoFilePrefix(folder), cameraIndex, RAW_VIDEO_EXTENSION);
            pipe = pipes.emplace(cameraIndex,
                                 BinaryRecordingPipe::create(path, pixel.name,
                                                             static_cast<std::size_t>(width),
                                                             static_cast<std::size_t>(height),
                                                             pixel.bytesPerPixel, static_cast<int>(fps)))
                       .first;
        }
        // write() reports nothing, so true means the frame was accepted, not that it reached the
        // disk.
        pipe->second->write(data, stride);
        return true;
    }

private:
    const std::string folder;
    const bool recordDepthVideoOnly;
    std::map<int, std::unique_ptr<BinaryRecordingPipe>> pipes;
    std::map<int, VideoFrameShape> shapes;
    std::uint64_t refusals = 0;
};

} // namespace

std::unique_ptr<VideoRecorder> createBinaryVideoRecorder(const std::string &folder,
                                                         bool recordDepthVideoOnly) {
    return std::make_unique<BinaryRecorderImpl>(folder, recordDepthVideoOnly);
}

} // namespace recorder
