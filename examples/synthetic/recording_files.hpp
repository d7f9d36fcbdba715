#ifndef TERVALO_EXAMPLES_SYNTHETIC_RECORDING_FILES_HPP
#define TERVALO_EXAMPLES_SYNTHETIC_RECORDING_FILES_HPP

// Files of small recording folders, for the replay's readers and the
// bundled sample: deterministic test frames, videos encoded by running ffmpeg
// (argument vector, frames fed through its input pipe), raw video with the
// recorder's JSON sidecar, and PNG sequences. Failures throw
// std::runtime_error. One thread at a time.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace test {

// `count` frames of width x height and the OpenCV type (CV_8UC1, CV_8UC3,
// CV_8UC4 or CV_16UC1): smooth gradients and blocks that move with the frame
// index, so every frame differs from the others.
std::vector<cv::Mat> makeTestFrames(int count, int width, int height, int type);

void writeTextFile(const std::string &path, const std::string &text);
void writeBinaryFile(const std::string &path, const std::string &bytes);

// Encodes the frames with ffmpeg. `pixelFormat` names the frames' byte layout
// ("gray", "rgb24", ...); `codecArguments` follow the input, e.g.
// {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "gray"}.
void encodeVideo(const std::string &path, const std::vector<cv::Mat> &frames,
                 const std::string &pixelFormat, int fps,
                 const std::vector<std::string> &codecArguments);

// The frames back to back in `path`, and the sidecar `path`.json as the
// recorder writes it: {"fps":..,"height":..,"pixelFormat":..,"width":..}.
void writeRawVideo(const std::string &path, const std::vector<cv::Mat> &frames,
                   const std::string &pixelFormat, int fps);

// folder/00000000.png, 00000001.png, ...; CV_8UC1/3/4 frames through the
// bitmap PNG encoder, CV_16UC1 frames as 16-bit grey PNGs.
void writePngSequence(const std::string &folder, const std::vector<cv::Mat> &frames);

} // namespace test

#endif
