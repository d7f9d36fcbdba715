#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "replay/video_input.hpp"
#include "replay/video_reader.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/json_number.hpp"
#include "util/recording_file.hpp"
#include "util/subprocess.hpp"

namespace odometry {
namespace {

using json = nlohmann::json;

// ffmpeg pixel format names are lower-case words; anything else in a sidecar
// is refused before it reaches a command line.
bool isPixelFormatName(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// The recorder's "rgb32" frames hold red, green, blue, alpha bytes; ffmpeg's
// rgb32 is a native-endian word, so the bytes are named by "rgba".
std::string byteOrderName(const std::string &pixelFormat) {
    return pixelFormat == "rgb32" ? "rgba" : pixelFormat;
}

// The demuxer of a video file, chosen by its extension: by content ffmpeg
// would also take a manifest (DASH, HLS, concat) that opens files elsewhere.
// Other extensions are left to ffmpeg.
std::vector<std::string> ffmpegFormatArguments(const std::string &path) {
    const std::string extension = util::fileExtension(path);
    const char *format = nullptr;
    if (extension == "mkv") format = "matroska";
    if (extension == "mp4" || extension == "mov") format = "mov";
    if (extension == "avi") format = "avi";
    if (extension == "ts") format = "mpegts";
    if (format == nullptr) return {};
    return {"-f", format};
}

// The bytes of one pixel of the packed formats; 0 for others.
std::size_t rawBytesPerPixel(const std::string &pixelFormat) {
    if (pixelFormat == "rgb24") return 3;
    if (pixelFormat == "rgba") return 4;
    if (pixelFormat == "gray16le") return 2;
    if (pixelFormat == "gray") return 1;
    return 0;
}

// Runs the program with its standard output collected and its input and
// error discarded; false when it cannot be started (not installed).
bool runForOutput(const std::vector<std::string> &arguments, std::string &output) {
    util::Subprocess::Options options;
    options.input = util::Subprocess::Stream::Discard;
    options.output = util::Subprocess::Stream::Pipe;
    options.error = util::Subprocess::Stream::Discard;
    std::unique_ptr<util::Subprocess> process;
    try {
        process = util::Subprocess::start(arguments, options);
    } catch (const std::runtime_error &) {
        return false;
    }
    output = process->readAll();
    process->wait();
    return true;
}

// A filter that changes the frame size would have its frames read at the
// video's size, every image then cut from the wrong bytes: the first
// filtered frame, as a PAM image whose header states its size, must have the
// video's size.
void checkFilterKeepsSize(const std::vector<std::string> &decodeArguments,
                          const std::string &path, int width, int height,
                          const std::string &filter) {
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < decodeArguments.size(); ++i) {
        arguments.push_back(decodeArguments[i]);
        if (decodeArguments[i] == "-i" && i + 1 < decodeArguments.size()) {
            arguments.push_back(decodeArguments[i + 1]);
            break;
        }
    }
    arguments.insert(arguments.end(), {"-vf", filter, "-frames:v", "1", "-f", "image2pipe",
                                       "-c:v", "pam", "-"});
    std::string image;
    if (!runForOutput(arguments, image)) {
        util::throwError("This video input requires `ffmpeg` to be installed.");
    }
    int filteredWidth = 0, filteredHeight = 0;
    const std::size_t at = image.find("\nWIDTH ");
    const std::size_t heightAt = image.find("\nHEIGHT ");
    // No frame (an empty video): nothing to compare.
    if (image.rfind("P7\n", 0) != 0 || at == std::string::npos || heightAt == std::string::npos)
        return;
    filteredWidth = std::atoi(image.c_str() + at + 7);
    filteredHeight = std::atoi(image.c_str() + heightAt + 8);
    if (filteredWidth == width && filteredHeight == height) return;
    util::throwError("`videoFilter` %.60s turns the %dx%d frames of %.80s into %dx%d: use "
                     "filters that keep the size, and `targetFrameWidth` to resize.",
                     filter.c_str(), width, height, util::shortenedPath(path).c_str(),
                     filteredWidth, filteredHeight);
}

// The number of frames ffmpeg decodes from the first seconds of the input,
// through the filter when one is given, counted up to `limit` (0: no limit);
// -1 when ffmpeg cannot be started.
long long countDecodedFrames(const std::vector<std::string> &decodeArguments,
                             const std::string &filter, long long limit) {
    // Long enough to tell a halved or doubled rate, short enough to cost little.
    constexpr const char *SAMPLE_SECONDS = "2";
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < decodeArguments.size(); ++i) {
        if (decodeArguments[i] == "-i" && i + 1 < decodeArguments.size()) {
            // An input option: the same stretch of the video for both counts.
            arguments.insert(arguments.end(), {"-t", SAMPLE_SECONDS, "-i", decodeArguments[i + 1]});
            break;
        }
        arguments.push_back(decodeArguments[i]);
    }
    arguments.insert(arguments.end(), {"-vsync", "0"});
    if (!filter.empty()) arguments.insert(arguments.end(), {"-vf", filter});
    if (limit > 0) arguments.insert(arguments.end(), {"-frames:v", std::to_string(limit)});
    // One text line of checksums a frame.
    arguments.insert(arguments.end(), {"-f", "framecrc", "-"});
    std::string listing;
    if (!runForOutput(arguments, listing)) return -1;
    long long frames = 0;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        if (end > start && listing[start] != '#') ++frames;
        start = end + 1;
    }
    return frames;
}

// Frames are paired with data.jsonl's lines by their order in the video: a
// filter that drops or adds frames (fps, framestep, select, interlacing
// filters) would pair every later image with the wrong time. The frames it
// gives from the first seconds must be the frames it takes. (A rate changed by
// a fraction of a percent escapes this, its first frame dropped after minutes.)
void checkFilterKeepsRate(const std::vector<std::string> &decodeArguments,
                          const std::string &path, const std::string &filter) {
    const long long taken = countDecodedFrames(decodeArguments, "", 0);
    // A filter that repeats frames without end (loop) must not stall the check.
    const long long given = countDecodedFrames(decodeArguments, filter, 2 * taken + 10);
    if (taken < 0 || given < 0) {
        util::throwError("This video input requires `ffmpeg` to be installed.");
    }
    if (given == taken) return;
    if (given == 0) {
        util::throwError("`videoFilter` %.60s gives no frames from %.80s: ffmpeg refuses the "
                         "filter, or it drops every frame.",
                         filter.c_str(), util::shortenedPath(path).c_str());
    }
    util::throwError("`videoFilter` %.60s turns the first %lld frames of %.80s into %lld: use "
                     "filters that keep the frame rate, and `cameraFps` or `replayFrameStep` to "
                     "drop frames.",
                     filter.c_str(), taken, util::shortenedPath(path).c_str(), given);
}

// Runs an ffprobe query and returns what it prints.
std::string runProbe(std::vector<std::string> arguments, const std::string &path) {
    std::string output;
    if (!runVideoProbe(std::move(arguments), path, output)) {
        util::throwError("`ffmpeg` must be installed.");
    }
    return output;
}

class FFMpegReader : public Reader {
public:
    explicit FFMpegReader(const VideoInputOptions &options) : videoPath(options.path) {
        const std::string &path = options.path;
        std::string pixelFormat;
        std::string rawPixelFormat;
        if (util::fileExtension(path) == "bin") {
            readRawDescription(options, pixelFormat);
            rawPixelFormat = byteOrderName(pixelFormat);
            rawVideo = true;
        } else {
            fps = probeVideoFps(path);
            if (!probeVideoResolution(path, width, height)) return;
            if (!probeVideoPixelFormat(path, pixelFormat)) return;
        }
        rawPixelFormatName = rawPixelFormat;
        checkFrameSize(path, "video", width, height);

        if (pixelFormat == "rgb32" || pixelFormat == "gray16le" || pixelFormat == "gray") {
            outputPixelFormat = byteOrderName(pixelFormat);
        } else {
            outputPixelFormat = options.color ? "rgb24" : "gray";
        }
        if (outputPixelFormat == "rgb24") {
            colorFormat = tervalo::ColorFormat::RGB;
            matrixType = CV_8UC3;
        } else if (outputPixelFormat == "rgba") {
            colorFormat = tervalo::ColorFormat::RGBA;
            matrixType = CV_8UC4;
        } else if (outputPixelFormat == "gray16le") {
            colorFormat = tervalo::ColorFormat::GRAY16;
            matrixType = CV_16UC1;
        } else {
            colorFormat = tervalo::ColorFormat::GRAY;
            matrixType = CV_8UC1;
        }

        const std::vector<std::string> arguments =
            ffmpegDecodeArguments(options, rawPixelFormat, width, height, outputPixelFormat);
        if (!options.ffmpegFilter.empty()) {
            checkFilterKeepsSize(arguments, path, width, height, options.ffmpegFilter);
            checkFilterKeepsRate(arguments, path, options.ffmpegFilter);
        }
        util::Subprocess::Options processOptions;
        // ffmpeg reads keyboard commands from its input; give it none.
        processOptions.input = util::Subprocess::Stream::Discard;
        processOptions.output = util::Subprocess::Stream::Pipe;
        try {
            process = util::Subprocess::start(arguments, processOptions);
        } catch (const std::runtime_error &) {
            util::throwError("This video input requires `ffmpeg` to be installed.");
        }
    }

    ~FFMpegReader() override {
        // Closing our end first ends an ffmpeg that still writes frames.
        if (process) process->wait();
    }

    bool read(cv::Mat &image) override {
        TERVALO_CHECK(process);
        image = cv::Mat(height, width, matrixType);
        TERVALO_CHECK(image.isContinuous());
        return process->readExactly(image.data, image.total() * image.elemSize());
    }

    bool isOpen() const override { return process != nullptr; }

    void getResolution(int &w, int &h) const override {
        TERVALO_CHECK(width > 0 && height > 0);
        w = width;
        h = height;
    }

    bool getFps(double &result) const override {
        result = fps;
        return fps > 0;
    }

    bool getColorFormat(tervalo::ColorFormat &format) const override {
        format = colorFormat;
        return true;
    }

    // Raw video: from the file's size; a container: the packets ffprobe counts.
    bool countFrames(long long &count) const override {
        if (!rawVideo) {
            std::string text;
            if (!runVideoProbe({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                                "csv=p=0"},
                               videoPath, text)) {
                return false;
            }
            return std::sscanf(text.c_str(), "%lld", &count) == 1;
        }
        const std::size_t pixelBytes = rawBytesPerPixel(rawPixelFormatName);
        struct stat status;
        if (pixelBytes == 0 || ::stat(videoPath.c_str(), &status) != 0) return false;
        const auto frameBytes =
            static_cast<long long>(pixelBytes) * width * static_cast<long long>(height);
        count = static_cast<long long>(status.st_size) / frameBytes;
        return true;
    }

private:
    void readRawDescription(const VideoInputOptions &options, std::string &pixelFormat) {
        const std::string sidecar = options.path + ".json";
        const std::size_t slash = sidecar.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : sidecar.substr(0, slash);
        const std::string sidecarName =
            slash == std::string::npos ? sidecar : sidecar.substr(slash + 1);
        if (util::recordingFilePath(folder, sidecarName).empty()) {
            width = options.width;
            height = options.height;
            if (width < 1 || height < 1) {
                util::throwError("Could not determine video dimensions for `%s`. Add `imageWidth` "
                                 "and `imageHeight` fields to calibration.json.",
                                 options.path.c_str());
            }
            fps = 30.0;
            pixelFormat = "gray";
            return;
        }
        // A sidecar is a line of JSON.
        constexpr std::size_t MAX_SIDECAR_BYTES = 65536;
        const json description = json::parse(
            util::readRecordingFile(folder, sidecarName, MAX_SIDECAR_BYTES), nullptr, false);
        if (description.is_discarded()) {
            util::throwError("%s: not valid JSON.", util::shortenedPath(sidecar).c_str());
        }
        for (const char *key : {"width", "height", "fps", "pixelFormat"}) {
            if (!description.is_object() || !description.contains(key)) {
                util::throwError("%s: Missing field `%s`.", sidecar.c_str(), key);
            }
        }
        for (const auto &[key, side] : {std::pair<const char *, int *>{"width", &width},
                                        std::pair<const char *, int *>{"height", &height}}) {
            std::int64_t value = 0;
            if (!util::jsonWholeNumber(description[key], INT32_MIN, INT32_MAX, value)) {
                util::throwError("%s: Field `%s` is %.40s, not a whole number of pixels.",
                                 util::shortenedPath(sidecar).c_str(), key,
                                 description[key].dump().c_str());
            }
            *side = static_cast<int>(value);
        }
        if (!description["fps"].is_number()) {
            util::throwError("%s: Field `fps` is not a number.", sidecar.c_str());
        }
        fps = description["fps"].get<double>();
        // The rate becomes a frame step; no camera gives a million frames a second.
        constexpr double MAX_FPS = 1e6;
        if (!(fps >= 0.0 && fps <= MAX_FPS)) {
            util::throwError("%s: Field `fps` is %g; a frame rate lies in [0, %g].",
                             util::shortenedPath(sidecar).c_str(), fps, MAX_FPS);
        }
        if (!description["pixelFormat"].is_string()) {
            util::throwError("%s: Field `pixelFormat` is not a string.", sidecar.c_str());
        }
        pixelFormat = description["pixelFormat"].get<std::string>();
        if (!isPixelFormatName(pixelFormat)) {
            util::throwError("%s: Unsupported `pixelFormat` %s.", sidecar.c_str(),
                             json(pixelFormat).dump().c_str());
        }
    }

    int width = 0;
    int height = 0;
    double fps = 0;
    const std::string videoPath;
    bool rawVideo = false;
    std::string rawPixelFormatName;
    std::unique_ptr<util::Subprocess> process;
    std::string outputPixelFormat;
    int matrixType = CV_8UC1;
    tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE;
};

} // namespace

std::string ffmpegInputPath(const std::string &path) { return "file:" + path; }

namespace {
// Every read allocates a frame of this size; OpenCV keeps a matrix of more
// than 2^31 values in pieces, which the readers cannot fill.
constexpr long long MAX_FRAME_SIDE = 65536;
constexpr long long MAX_SIDE_OF_SQUARE = 8192;
} // namespace

bool isCameraFrameSize(long long width, long long height) {
    return width >= 1 && height >= 1 && width <= MAX_FRAME_SIDE && height <= MAX_FRAME_SIDE &&
           width * height <= MAX_SIDE_OF_SQUARE * MAX_SIDE_OF_SQUARE;
}

void checkFrameSize(const std::string &path, const char *kind, long long width, long long height) {
    if (isCameraFrameSize(width, height)) return;
    util::throwError("%.120s: the %s size %lldx%lld is no camera's: each side must lie in [1, "
                     "%lld] pixels, and a frame hold at most %lldx%lld pixels.",
                     util::shortenedPath(path).c_str(), kind, width, height, MAX_FRAME_SIDE,
                     MAX_SIDE_OF_SQUARE, MAX_SIDE_OF_SQUARE);
}

std::string allowedRecordingVideoFilter(const std::string &filter) {
    // Filters that keep the frame size and rate, which the replay relies on.
    static const char *const ALLOWED[] = {"hflip", "vflip", "rotate", "format", "setsar"};
    std::string refused;
    // Labels, quoting, escapes and ';' could smuggle in other filters or
    // options; no allowed filter needs them.
    const std::size_t special = filter.find_first_of("[];'\"\\\n\r");
    if (special != std::string::npos) {
        refused = std::string("the character `") + filter[special] + "`";
    } else {
        std::size_t start = 0;
        while (refused.empty() && start <= filter.size()) {
            std::size_t end = filter.find(',', start);
            if (end == std::string::npos) end = filter.size();
            const std::string piece = filter.substr(start, end - start);
            const std::string name = piece.substr(0, piece.find('='));
            bool allowed = false;
            for (const char *candidate : ALLOWED) allowed = allowed || name == candidate;
            if (!allowed) refused = "the filter `" + name + "`";
            // Its further options can set another output size.
            if (allowed && name == "rotate" && piece.find(':') != std::string::npos)
                refused = "the options of `rotate`";
            start = end + 1;
        }
    }
    if (refused.empty()) return filter;
    util::warn("Ignoring `videoFilter` of the recording's vio_config.yaml (%.40s): a recording "
               "may only use the filters hflip, vflip, rotate (by an angle), format and setsar, "
               "which touch no files and keep the frame size and rate. Set it in your own "
               "configuration to use it.",
               refused.c_str());
    return "";
}

std::vector<std::string> ffmpegDecodeArguments(const VideoInputOptions &options,
                                               const std::string &rawPixelFormat, int width,
                                               int height, const std::string &outputPixelFormat) {
    std::vector<std::string> arguments{"ffmpeg", "-hide_banner"};
    if (options.verbose) {
        arguments.insert(arguments.end(), {"-stats", "-loglevel", "verbose"});
    } else {
        arguments.insert(arguments.end(), {"-nostats", "-loglevel", "quiet"});
    }
    if (!rawPixelFormat.empty()) {
        arguments.insert(arguments.end(),
                         {"-f", "rawvideo", "-pixel_format", rawPixelFormat, "-video_size",
                          std::to_string(width) + "x" + std::to_string(height)});
    }
    if (rawPixelFormat.empty()) {
        const std::vector<std::string> format = ffmpegFormatArguments(options.path);
        arguments.insert(arguments.end(), format.begin(), format.end());
    }
    arguments.insert(arguments.end(),
                     {"-i", ffmpegInputPath(options.path), "-f", "rawvideo", "-vcodec", "rawvideo",
                      "-vsync", "0"});
    if (!options.ffmpegFilter.empty())
        arguments.insert(arguments.end(), {"-vf", options.ffmpegFilter});
    arguments.insert(arguments.end(), {"-pix_fmt", outputPixelFormat, "-"});
    return arguments;
}

double probeVideoFps(const std::string &path) {
    const std::string text =
        runProbe({"ffprobe", "-v", "error", "-select_streams", "v", "-of",
                  "default=noprint_wrappers=1:nokey=1", "-show_entries", "stream=avg_frame_rate"},
                 path);
    int numerator = 0, denominator = 0;
    if (std::sscanf(text.c_str(), "%d/%d", &numerator, &denominator) == 2) {
        // ffprobe prints 0/0 for a rate it does not know.
        if (denominator == 0) return 0;
        return static_cast<double>(numerator) / denominator;
    }
    util::warn("Failed to extract fps information from video. fpsText: %s", text.c_str());
    return 0;
}

bool runVideoProbe(std::vector<std::string> arguments, const std::string &path,
                   std::string &output) {
    const std::vector<std::string> format = ffmpegFormatArguments(path);
    arguments.insert(arguments.end(), format.begin(), format.end());
    arguments.push_back(ffmpegInputPath(path));
    return runForOutput(arguments, output);
}

bool queryVideoResolution(const std::string &path, std::string &text) {
    return runVideoProbe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=s=x:p=0"},
                         path, text);
}

bool probeVideoResolution(const std::string &path, int &width, int &height) {
    std::string text;
    if (!queryVideoResolution(path, text)) util::throwError("`ffmpeg` must be installed.");
    if (std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2) return true;
    util::warn("Failed to extract resolution information from video. resolutionText: %s",
               text.c_str());
    return false;
}

bool probeVideoPixelFormat(const std::string &path, std::string &pixelFormat) {
    const std::string text = runProbe({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                       "-show_entries", "stream=pix_fmt", "-of", "csv=s=x:p=0"},
                                      path);
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        util::warn("Failed to extract pixel format information from video.");
        return false;
    }
    const std::size_t end = text.find_first_of(" \t\r\n", start);
    pixelFormat = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

std::unique_ptr<Reader> createFfmpegReader(const VideoInputOptions &options) {
    return std::make_unique<FFMpegReader>(options);
}

std::unique_ptr<Reader> createReader(const VideoInputOptions &options) {
    std::unique_ptr<Reader> reader;
    if (options.isImageFolder) {
        reader = createImageReader(options);
    } else if (!options.allowFfmpeg) {
        util::throwError("Only ImageReader is supported in this build.");
    } else {
        reader = createFfmpegReader(options);
    }
    if (!reader->isOpen()) util::throwError("Could not open video: %s", options.path.c_str());
    return reader;
}

} // namespace odometry
