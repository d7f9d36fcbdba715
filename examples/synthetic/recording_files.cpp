/*
 * Produces the image files of a recording: a moving test pattern, video encoded by an ffmpeg child
 * process, headerless raw video with a JSON sidecar, and numbered PNG files. The writers take
 * lists of OpenCV frames and send their bytes either through ffmpeg's input pipe or through
 * writeBinaryFile. Raw bytes carry no frame boundaries, so the video writers rely on the frames of
 * a list sharing the size and type of the first. Failed writes and encodes are reported by
 * exceptions.
 */
#include "examples/synthetic/recording_files.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <lodepng.h>

#include "util/bitmap.hpp"
#include "util/subprocess.hpp"

namespace test {

// The matrix is created inside the frame loop because copying a cv::Mat shares its pixels; one
// matrix reused for all k would leave the list full of the last frame.
std::vector<cv::Mat> makeTestFrames(int count, int width, int height, int type) {
    std::vector<cv::Mat> frames;
    const int channels = CV_MAT_CN(type);
    for (int k = 0; k < count; ++k) {
        cv::Mat frame(height, width, type);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // An 8x8 block pattern that moves with k, over a gradient.
                const bool block = (((x + 3 * k) / 8) + (y / 8)) % 2 == 0;
                // The gradient reaches at most 159 and a block adds 80, so base is at most 239.
                // Further channels are shifted by 40 each and wrap at 256: base 239 gives 239, 23,
                // 63 and 103.
                const int base = (x * 2 + y * 3 + k * 11) % 160 + (block ? 80 : 0);
                for (int c = 0; c < channels; ++c) {
                    const int value = (base + c * 40) % 256;
                    // The 16-bit branch does not use c, so it fits single-channel frames.
                    // Multiplying by 250 spreads the pattern over the high and low bytes, and
                    // adding k changes the low digits from frame to frame.
                    if (CV_MAT_DEPTH(type) == CV_16U) {
                        frame.ptr<std::uint16_t>(y)[x] =
                            static_cast<std::uint16_t>(value * 250 + k);
                    } else {
                        frame.ptr<std::uint8_t>(y)[x * channels + c] =
                            static_cast<std::uint8_t>(value);
                    }
                }
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

void writeBinaryFile(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

void writeTextFile(const std::string &path, const std::string &text) {
    writeBinaryFile(path, text);
}

void encodeVideo(const std::string &path, const std::vector<cv::Mat> &frames,
                 const std::string &pixelFormat, int fps,
                 const std::vector<std::string> &codecArguments) {
    if (frames.empty()) throw std::runtime_error("no frames to encode");
    // Options before "-i" describe the incoming raw bytes, those after it the encoding, so
    // codecArguments must be inserted between the input and the output path.
    std::vector<std::string> arguments{"ffmpeg",
                                       "-hide_banner",
                                       "-nostats",
                                       "-loglevel",
                                       "error",
                                       "-y",
                                       "-f",
                                       "rawvideo",
                                       "-pixel_format",
                                       pixelFormat,
                                       "-video_size",
                                       std::to_string(frames[0].cols) + "x" +
                                           std::to_string(frames[0].rows),
                                       "-framerate",
                                       std::to_string(fps),
                                       "-i",
                                       "-"};
    arguments.insert(arguments.end(), codecArguments.begin(), codecArguments.end());
    arguments.push_back(path);
    util::Subprocess::Options options;
    options.input = util::Subprocess::Stream::Pipe;
    options.output = util::Subprocess::Stream::Discard;
    auto process = util::Subprocess::start(arguments, options);
    for (const cv::Mat &frame : frames) {
        // A matrix that is a view into a larger one has gaps between its rows; clone() packs it so
        // that only pixels are sent.
        const cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
        // A refused write just ends the feeding; the exit status checked below then decides
        // whether the encoding failed.
        if (!process->write(packed.data, packed.total() * packed.elemSize())) break;
    }
    // ffmpeg reads until its input ends, so the pipe must be closed before waiting or both
    // processes would wait for each other.
    process->closeInput();
    if (process->wait() != 0) throw std::runtime_error("ffmpeg could not encode " + path);
}

void writeRawVideo(const std::string &path, const std::vector<cv::Mat> &frames,
                   const std::string &pixelFormat, int fps) {
    // The whole video is gathered in memory before it is written, so memory use grows with the
    // frame count.
    std::string bytes;
    for (const cv::Mat &frame : frames) {
        const cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
        bytes.append(reinterpret_cast<const char *>(packed.data),
                     packed.total() * packed.elemSize());
    }
    writeBinaryFile(path, bytes);
    writeTextFile(path + ".json", "{\"fps\":" + std::to_string(fps) +
                                      ",\"height\":" + std::to_string(frames.at(0).rows) +
                                      ",\"pixelFormat\":\"" + pixelFormat +
                                      "\",\"width\":" + std::to_string(frames.at(0).cols) + "}\n");
}

void writePngSequence(const std::string &folder, const std::vector<cv::Mat> &frames) {
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char name[32];
        // Zero padding makes the name order equal the frame order: index 12 becomes /00000012.png.
        std::snprintf(name, sizeof(name), "/%08zu.png", i);
        const std::string path = folder + name;
        const cv::Mat &frame = frames[i];
        if (frame.type() == CV_16UC1) {
            // PNG samples are big-endian.
            std::vector<unsigned char> samples;
            for (int y = 0; y < frame.rows; ++y) {
                for (int x = 0; x < frame.cols; ++x) {
                    const std::uint16_t value = frame.at<std::uint16_t>(y, x);
                    // High byte first: 0x1234 is stored as 0x12, 0x34.
                    samples.push_back(static_cast<unsigned char>(value >> 8));
                    samples.push_back(static_cast<unsigned char>(value & 0xff));
                }
            }
            std::vector<unsigned char> png;
            if (lodepng::encode(png, samples, static_cast<unsigned>(frame.cols),
                                static_cast<unsigned>(frame.rows), LCT_GREY, 16) != 0) {
                throw std::runtime_error("cannot encode " + path);
            }
            writeBinaryFile(path, std::string(png.begin(), png.end()));
        } else if (!util::Bitmap::createReference(frame)->savePng(path)) {
            throw std::runtime_error("cannot write " + path);
        }
    }
}

} // namespace test
