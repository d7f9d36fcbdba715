/*
 * Appends raw frames to one file, row by row when the caller's rows are padded, and describes them
 * in a JSON sidecar at the end. The file stream is created by the first write() and closed by the
 * destructor, which then writes the sidecar. A pipe that never received a frame therefore leaves
 * no files.
 */
#include "recorder/binary_recording_pipe.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace recorder {

// The header's extern declaration gives this const external linkage; without that include it would
// be local to this file.
const char *const RAW_VIDEO_EXTENSION = "bin";

namespace {

class BinaryRecordingPipeImpl : public BinaryRecordingPipe {
public:
    BinaryRecordingPipeImpl(const std::string &videoPath, const std::string &pixelFormat,
                            std::size_t width, std::size_t height, std::size_t bytesPerPixel, int fps)
        : videoPath(videoPath), pixelFormat(pixelFormat), width(width), height(height),
          bytesPerPixel(bytesPerPixel), fps(fps) {}

    ~BinaryRecordingPipeImpl() override {
        if (!file) return;
        // Read before close(), after which is_open() is false.
        bool opened = file->is_open();
        file->close();
        // Without a video file a sidecar would describe nothing.
        if (!opened) return;
        nlohmann::json sidecar = {
            {"fps", fps}, {"height", height}, {"pixelFormat", pixelFormat}, {"width", width}};
        std::ofstream out(videoPath + ".json", std::ios::trunc);
        out << sidecar.dump() << "\n";
    }

    void write(const std::uint8_t *data, int stride) override {
        // The stream object stays even when opening fails, so the open is tried once and later
        // frames return at the next check.
        if (!file) file = std::make_unique<std::ofstream>(videoPath, std::ios::binary | std::ios::trunc);
        if (!*file) return;
        std::size_t rowBytes = width * bytesPerPixel;
        if (stride <= 0 || static_cast<std::size_t>(stride) == rowBytes) {
            file->write(reinterpret_cast<const char *>(data),
                        static_cast<std::streamsize>(rowBytes * height));
            return;
        }
        // With width 4, 3 bytes per pixel and stride 16, each row writes 12 bytes and skips 4.
        for (std::size_t row = 0; row < height; ++row) {
            file->write(reinterpret_cast<const char *>(data + row * static_cast<std::size_t>(stride)),
                        static_cast<std::streamsize>(rowBytes));
        }
    }

private:
    const std::string videoPath;
    const std::string pixelFormat;
    const std::size_t width, height, bytesPerPixel;
    const int fps;
    std::unique_ptr<std::ofstream> file;
};

} // namespace

std::unique_ptr<BinaryRecordingPipe> BinaryRecordingPipe::create(const std::string &videoPath,
                                                                 const std::string &pixelFormat,
                                                                 std::size_t width, std::size_t height,
                                                                 std::size_t bytesPerPixel, int fps) {
    return std::make_unique<BinaryRecordingPipeImpl>(videoPath, pixelFormat, width, height,
                                                     bytesPerPixel, fps);
}

} // namespace recorder
