#ifndef TERVALO_CALIBRATION_VIDEO_INPUT_FFMPEG_HPP
#define TERVALO_CALIBRATION_VIDEO_INPUT_FFMPEG_HPP

// The calibration datasets' video access: ffprobe queries of a video's size
// and frame count, and FfmpegVideoInput, one ffmpeg child process that
// decodes a video into raw RGB frames read one by one. ffmpeg and ffprobe run
// from argument vectors (no shell), so paths and filters reach them literally.
// A decoder is owned by the dataset that made it and read by one thread at a
// time; the probes may run on any thread. Errors follow the tool's convention
// ("Tervalo ERROR: ..." on standard error, std::runtime_error "Tervalo ...").

#include <cstddef>
#include <memory>
#include <string>

#include "tervalo/calibration/frame_input.hpp"

namespace tervalo::calibration {

// The first video stream's size. False (after "Failed to extract resolution
// information from video. Tried to parse: `...`" on standard output) when
// ffprobe gives no size; throws when ffprobe cannot be run.
bool getVideoResolution(const std::string &path, int &width, int &height);

// The number of packets of the first video stream, as getVideoResolution.
bool getVideoFrameCount(const std::string &path, std::size_t &count);

class FfmpegVideoInput : public FrameInput {
public:
    // Opens the decoder: the size comes from ffprobe on the unfiltered video,
    // so a filter that changes the frame size is refused.
    static std::unique_ptr<FfmpegVideoInput> create(const std::string &path,
                                                    const std::string &videoFilter);
    // Ends the child process. read() gives a new CV_8UC3 image of red, green,
    // blue bytes.
    ~FfmpegVideoInput() override = default;
};

} // namespace tervalo::calibration

#endif
