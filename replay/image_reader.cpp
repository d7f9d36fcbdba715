#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/video_input.hpp"
#include "replay/video_reader.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/recording_file.hpp"

namespace odometry {
namespace {

// Reads folder/00000000.png, folder/00000001.png, ... until a file is missing.
// 8-bit images are delivered as grey, 16-bit ones as GRAY16.
class ImageReader : public Reader {
public:
    explicit ImageReader(const VideoInputOptions &options) : folder(options.path) {
        // The recording folder holds the image folder; no image may lead out of it.
        const std::string trimmed = util::stripTrailingSlash(folder);
        const std::size_t slash = trimmed.find_last_of('/');
        recordingFolder = slash == std::string::npos ? "." : trimmed.substr(0, slash);
        imageFolderName = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        open = readFile(0, nullptr, true);
    }

    bool read(cv::Mat &image) override {
        const bool ok = readFile(index, &image, false);
        ++index;
        return ok;
    }

    bool isOpen() const override { return open; }

    void getResolution(int &w, int &h) const override {
        w = static_cast<int>(width);
        h = static_cast<int>(height);
    }

    bool getFps(double &) const override { return false; }

    bool getColorFormat(tervalo::ColorFormat &format) const override {
        format = colorFormat;
        return open;
    }

private:
    std::string fileName(std::size_t number) const {
        char name[32];
        std::snprintf(name, sizeof(name), "%08zu.png", number);
        return imageFolderName + "/" + name;
    }

    // Standard output may carry the replay's outputs: errors go to the warnings.
    void printError(const char *operation, unsigned error, std::size_t number) const {
        const std::string path = util::joinPath(recordingFolder, fileName(number));
        util::warn("%s: %s error %u: %s", util::shortenedPath(path).c_str(), operation, error,
                   lodepng_error_text(error));
    }

    bool readFile(std::size_t number, cv::Mat *image, bool probe) {
        const std::string name = fileName(number);
        if (util::recordingFilePath(recordingFolder, name).empty()) {
            if (probe) {
                util::throwError("No such file %s",
                                 util::shortenedPath(util::joinPath(recordingFolder, name)).c_str());
            }
            return false;
        }
        // Far more than any camera's PNG.
        constexpr std::size_t MAX_PNG_BYTES = std::size_t{1} << 28;
        const std::string content = util::readRecordingFile(recordingFolder, name, MAX_PNG_BYTES);
        fileBytes.assign(content.begin(), content.end());
        unsigned error = 0;
        unsigned w = 0, h = 0;
        // A small file may state a huge size, which decoding would allocate.
        lodepng::State header;
        if (lodepng_inspect(&w, &h, &header, fileBytes.data(), fileBytes.size()) == 0 &&
            !isCameraFrameSize(w, h)) {
            util::warn("%s: the image size %ux%u is no camera's; the image is not decoded.",
                       util::shortenedPath(util::joinPath(recordingFolder, name)).c_str(), w, h);
            return false;
        }
        // LodePNG appends to its output.
        pixels.clear();
        if (probe) {
            lodepng::State state;
            error = lodepng::decode(pixels, w, h, state, fileBytes);
            if (error) {
                printError("decode()", error, number);
                return false;
            }
            width = w;
            height = h;
            // PNG encoders store images of few grey levels with 1, 2 or 4 bits
            // (or a palette); all but 16-bit images are read as 8-bit.
            if (state.info_png.color.bitdepth == 16) {
                bitDepth = 16;
                colorType = LCT_GREY;
                colorFormat = tervalo::ColorFormat::GRAY16;
            } else {
                bitDepth = 8;
                colorType = LCT_RGBA;
                colorFormat = tervalo::ColorFormat::GRAY;
            }
            return true;
        }

        error = lodepng::decode(pixels, w, h, fileBytes, static_cast<LodePNGColorType>(colorType),
                                static_cast<unsigned>(bitDepth));
        if (error) {
            printError("decode()", error, number);
            return false;
        }
        width = w;
        height = h;
        const int rows = static_cast<int>(h);
        const int columns = static_cast<int>(w);
        const std::size_t samples = static_cast<std::size_t>(w) * h;
        if (bitDepth == 8) {
            TERVALO_CHECK(pixels.size() == samples * 4);
            const cv::Mat rgba(rows, columns, CV_8UC4, pixels.data());
            cv::cvtColor(rgba, *image, cv::COLOR_RGBA2GRAY);
        } else if (bitDepth == 16) {
            TERVALO_CHECK(pixels.size() == samples * 2);
            // PNG samples are big-endian. Sized per image, as images may differ in size.
            swapped.resize(pixels.size());
            for (std::size_t i = 0; i < pixels.size(); i += 2) {
                swapped[i] = pixels[i + 1];
                swapped[i + 1] = pixels[i];
            }
            cv::Mat(rows, columns, CV_16UC1, swapped.data()).copyTo(*image);
        } else {
            TERVALO_CHECK(false);
        }
        return true;
    }

    bool open = false;
    const std::string folder;
    std::string recordingFolder;
    std::string imageFolderName;
    tervalo::ColorFormat colorFormat = tervalo::ColorFormat::NONE;
    std::size_t index = 0;
    // Reused from file to file.
    std::vector<unsigned char> fileBytes;
    std::vector<unsigned char> pixels;
    std::vector<unsigned char> swapped;
    unsigned width = 0;
    unsigned height = 0;
    int bitDepth = 8;
    int colorType = LCT_RGBA;
};

} // namespace

std::unique_ptr<Reader> createImageReader(const VideoInputOptions &options) {
    return std::make_unique<ImageReader>(options);
}

} // namespace odometry
