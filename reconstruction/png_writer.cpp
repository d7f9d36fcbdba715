/*
 * Encodes an OpenCV image as PNG in memory and hands the finished bytes to a whole-file
 * replacement. The pixel type picks the PNG colour type and any channel reordering; the rows are
 * then packed and 16-bit samples byte-swapped before encoding.
 */
#include "reconstruction/png_writer.hpp"

#include <cstring>
#include <vector>

#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"
#include "util/file_system.hpp"

namespace reconstruction {
namespace {

// Rows packed one after another (a view into a larger image has gaps between them).
std::vector<unsigned char> packedRows(const cv::Mat &image) {
    // elemSize covers all channels of a pixel: five 8-bit BGR pixels take 15 bytes, five 16-bit
    // grey ones 10.
    const std::size_t rowBytes = static_cast<std::size_t>(image.cols) * image.elemSize();
    std::vector<unsigned char> bytes(rowBytes * static_cast<std::size_t>(image.rows));
    for (int y = 0; y < image.rows; ++y) {
        std::memcpy(bytes.data() + rowBytes * static_cast<std::size_t>(y), image.ptr(y), rowBytes);
    }
    return bytes;
}

} // namespace

void writePng(const cv::Mat &image, const std::string &path) {
    LodePNGColorType colorType;
    unsigned bitDepth = 8;
    cv::Mat converted;
    switch (image.type()) {
    case CV_8UC1:
        colorType = LCT_GREY;
        // Shares the caller's pixels without copying; they are only read from here on.
        converted = image;
        break;
    case CV_16UC1:
        colorType = LCT_GREY;
        bitDepth = 16;
        converted = image;
        break;
    case CV_8UC3:
        colorType = LCT_RGB;
        // OpenCV keeps blue first, PNG red first. The result goes to a separate buffer, so the
        // caller's image keeps its order.
        cv::cvtColor(image, converted, cv::COLOR_BGR2RGB);
        break;
    case CV_8UC4:
        colorType = LCT_RGBA;
        cv::cvtColor(image, converted, cv::COLOR_BGRA2RGBA);
        break;
    default: util::throwError("unsupported image type");
    }
    std::vector<unsigned char> pixels = packedRows(converted);
    // On a little-endian host 0x1234 lies in memory as 34 12 and leaves here as 12 34.
    if (bitDepth == 16) {
        // PNG stores 16-bit samples big-endian.
        for (std::size_t i = 0; i + 1 < pixels.size(); i += 2) std::swap(pixels[i], pixels[i + 1]);
    }
    // Stored in the given colour type, not the smallest one the encoder could find.
    lodepng::State state;
    // info_raw describes the pixels handed in, info_png those in the file.
    state.info_raw.colortype = colorType;
    state.info_raw.bitdepth = bitDepth;
    state.info_png.color.colortype = colorType;
    state.info_png.color.bitdepth = bitDepth;
    state.encoder.auto_convert = 0;
    std::vector<unsigned char> encoded;
    const unsigned error = lodepng::encode(encoded, pixels, static_cast<unsigned>(image.cols),
                                           static_cast<unsigned>(image.rows), state);
    // An encoding error short-circuits the test, so the target file is not touched.
    if (error != 0 ||
        !util::replaceFileContent(path, std::string(encoded.begin(), encoded.end()))) {
        util::throwError("Failed to save image %s.", path.c_str());
    }
}

} // namespace reconstruction
