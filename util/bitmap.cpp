/*
 * Implements image bitmaps on top of cv::Mat. The factories translate a pixel format, or a channel
 * count and element type, into an OpenCV type and wrap the resulting matrix, which either owns its
 * pixels or refers to memory kept by others. That matrix is the whole state: size, format, element
 * type and stride are read back from it on request, so they follow when it is replaced. The public
 * factories and asOpenCV at the end reuse the same translation helpers.
 */
#include "util/bitmap.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace util {
namespace {

using tervalo::ColorFormat;
using DataType = Bitmap::DataType;

int toDepth(DataType type) {
    switch (type) {
    case DataType::FLOAT32: return CV_32F;
    case DataType::UINT8: return CV_8U;
    case DataType::INT8: return CV_8S;
    case DataType::UINT16: return CV_16U;
    case DataType::INT16: return CV_16S;
    case DataType::INT32: return CV_32S;
    }
    util::throwError("Unsupported datatype");
}

DataType fromDepth(int depth) {
    switch (depth) {
    case CV_32F: return DataType::FLOAT32;
    case CV_8U: return DataType::UINT8;
    case CV_8S: return DataType::INT8;
    case CV_16U: return DataType::UINT16;
    case CV_16S: return DataType::INT16;
    case CV_32S: return DataType::INT32;
    default: util::throwError("Unsupported datatype");
    }
}

int toMatType(int channels, DataType type) { return CV_MAKETYPE(toDepth(type), channels); }

struct FormatLayout {
    int channels;
    DataType type;
};

// Channel order is not part of the layout, so RGB and BGR give the same result, as do RGBA and
// BGRA.
FormatLayout layoutOf(ColorFormat format) {
    switch (format) {
    case ColorFormat::GRAY: return {1, DataType::UINT8};
    case ColorFormat::RGB:
    case ColorFormat::BGR: return {3, DataType::UINT8};
    case ColorFormat::RGBA:
    case ColorFormat::BGRA: return {4, DataType::UINT8};
    case ColorFormat::GRAY16: return {1, DataType::UINT16};
    case ColorFormat::GRAY_FLOAT32: return {1, DataType::FLOAT32};
    case ColorFormat::TWO_CHANNEL: return {2, DataType::UINT8};
    default: util::throwError("unsupported colorFormat");
    }
}

// Three 8-bit channels are reported as RGB and four as RGBA, since cv::Mat records no channel
// order. Code that depends on the order must be told it separately, as convertToGray is.
ColorFormat formatOf(const cv::Mat &mat) {
    const int channels = mat.channels();
    switch (mat.depth()) {
    case CV_8U:
        switch (channels) {
        case 1: return ColorFormat::GRAY;
        case 2: return ColorFormat::TWO_CHANNEL;
        case 3: return ColorFormat::RGB;
        case 4: return ColorFormat::RGBA;
        default: break;
        }
        break;
    case CV_16U:
        if (channels == 1) return ColorFormat::GRAY16;
        break;
    case CV_32F: return ColorFormat::GRAY_FLOAT32;
    default: break;
    }
    util::throwError("unsupported image type");
}

// Strides are in bytes here. Zero or less selects AUTO_STEP, which means that rows follow each
// other without padding.
std::size_t toStep(int stride) {
    if (stride > 0) return static_cast<std::size_t>(stride);
    return static_cast<std::size_t>(cv::Mat::AUTO_STEP);
}

// asMat hands out the matrix itself for writing, so a caller can change its size or type; values
// derived from it must not be cached here.
class BitmapImpl final : public Bitmap {
public:
    BitmapImpl() = default;
    explicit BitmapImpl(cv::Mat mat) : mat_(std::move(mat)) {}

    int getWidth() const override { return mat_.cols; }
    int getHeight() const override { return mat_.rows; }
    ColorFormat getColorFormat() const override { return formatOf(mat_); }

    const unsigned char *getConstData() const override {
        TERVALO_CHECK(!isEmpty());
        return mat_.data;
    }

    unsigned char *getMutableData() override {
        TERVALO_CHECK(!isEmpty());
        return mat_.data;
    }

    // Drops this bitmap's hold on the pixels; memory supplied through setReference is not freed.
    void clear() override { mat_ = cv::Mat(); }
    bool isEmpty() const override { return mat_.data == nullptr || mat_.total() == 0; }

    // Copies the pixels, so the clone of a reference owns its memory and no longer depends on the
    // source buffer.
    std::unique_ptr<Bitmap> clone() const override {
        return std::make_unique<BitmapImpl>(mat_.clone());
    }

    int getChannels() const override { return mat_.channels(); }
    DataType getDataType() const override { return fromDepth(mat_.depth()); }
    cv::Mat &asMat() override { return mat_; }
    const cv::Mat &asMat() const override { return mat_; }

    bool isInside(int x, int y) const override {
        return x >= 0 && x < mat_.cols && y >= 0 && y < mat_.rows;
    }

    // The sample is returned unscaled. Outside the image, an outsideMode of 1 gives 0 and any
    // other value throws.
    float getDepthAt(int x, int y, int outsideMode) const override {
        // Reading 16-bit samples from any other layout would run past the rows.
        if (mat_.type() != CV_16UC1) {
            util::throwError("Depth lookup needs a one-channel 16-bit bitmap, got type %d",
                             mat_.type());
        }
        if (isInside(x, y)) return static_cast<float>(mat_.ptr<std::uint16_t>(y)[x]);
        if (outsideMode == 1) return 0.0f;
        util::throwError("Out of bounds!");
    }

    // Points the bitmap at outside memory without copying, so the caller must keep the buffer
    // alive while the bitmap, or a matrix taken from it, is in use.
    void setReference(int width, int height, int channels, DataType type, void *data,
                      int stride) override {
        const int matType = toMatType(channels, type);
        mat_ = cv::Mat(height, width, matType, data, toStep(stride));
    }

    // Returns false for an empty bitmap or an encoder failure, but throws for a format without a
    // PNG mapping here, such as GRAY16. The format is tested first; a default-made matrix has type
    // CV_8UC1, so it passes as GRAY and then stops at the empty test.
    bool encodePng(std::vector<unsigned char> &out) const override {
        out.clear();
        const ColorFormat format = getColorFormat();
        LodePNGColorType colorType;
        switch (format) {
        case ColorFormat::GRAY: colorType = LCT_GREY; break;
        case ColorFormat::RGB: colorType = LCT_RGB; break;
        // A one-channel float takes 32 bits, just like an RGBA pixel, so its raw bytes are spread
        // over the four channels without conversion and a reader has to reassemble them.
        case ColorFormat::RGBA:
        case ColorFormat::GRAY_FLOAT32: colorType = LCT_RGBA; break;
        default:
            util::throwError("Unsupported color format in png encoding (%d)",
                             static_cast<int>(format));
        }
        // Nothing to encode, and no pixel memory to read rows from.
        if (isEmpty()) return false;

        const std::size_t width = static_cast<std::size_t>(mat_.cols);
        const std::size_t height = static_cast<std::size_t>(mat_.rows);
        // getElementSize counts the bytes of one channel, hence the extra factor: 640 RGB pixels
        // make 1920 bytes. Copying row by row leaves out padding, because lodepng expects packed
        // rows.
        const std::size_t rowBytes = width * getElementSize() * static_cast<std::size_t>(getChannels());
        std::vector<unsigned char> packed(rowBytes * height, 0);
        for (std::size_t y = 0; y < height; ++y) {
            std::memcpy(packed.data() + y * rowBytes, mat_.ptr(static_cast<int>(y)), rowBytes);
        }
        const unsigned error = lodepng::encode(out, packed, static_cast<unsigned>(width),
                                               static_cast<unsigned>(height), colorType, 8);
        return error == 0;
    }

    bool savePng(const std::string &path) const override {
        std::vector<unsigned char> bytes;
        // Encoding comes before the file is opened, so a bitmap that cannot be encoded leaves an
        // existing file at the path untouched.
        if (!encodePng(bytes)) return false;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so a failed open, write or flush shows up in the test below.
        file.close();
        return !file.fail();
    }

    std::size_t getStride() const override { return mat_.step[0]; }

private:
    cv::Mat mat_;
};

} // namespace

// The format matters for three and four channels, where it decides which samples get the red and
// blue weights. One channel is copied, and two are reduced to the first.
void convertToGray(const cv::Mat &source, cv::Mat &target, tervalo::ColorFormat format) {
    using tervalo::ColorFormat;
    if (source.depth() != CV_8U) util::throwError("Grey conversion needs 8-bit pixels");
    const bool bgr = format == ColorFormat::BGR || format == ColorFormat::BGRA;
    switch (source.channels()) {
    case 1: source.copyTo(target); return;
    case 2: cv::extractChannel(source, target, 0); return;
    case 3: cv::cvtColor(source, target, bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY); return;
    case 4: cv::cvtColor(source, target, bgr ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY); return;
    default: util::throwError("unsuppored number of channels %d", source.channels());
    }
}

std::size_t Bitmap::getElementSize(DataType type) {
    switch (type) {
    case DataType::UINT8:
    case DataType::INT8: return 1;
    case DataType::UINT16:
    case DataType::INT16: return 2;
    case DataType::FLOAT32:
    case DataType::INT32: return 4;
    }
    util::throwError("Invalid data type");
}

std::size_t Bitmap::getElementSize() const { return getElementSize(getDataType()); }

// The pixels are left uninitialised; createZeroed suits callers that may read before they write.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(cv::Mat(height, width, toMatType(channels, type)));
}

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, int channels, DataType type) {
    return std::make_unique<BitmapImpl>(
        cv::Mat(cv::Mat::zeros(height, width, toMatType(channels, type))));
}

std::unique_ptr<Bitmap> Bitmap::createZeroedWithFormat(int width, int height,
                                                       tervalo::ColorFormat format) {
    const FormatLayout layout = layoutOf(format);
    return createZeroed(width, height, layout.channels, layout.type);
}

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return std::make_unique<BitmapImpl>(); }

// Takes over size, channels and element type, not the pixels. A depth without a DataType, such as
// CV_64F, throws.
std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat &mat) {
    return create(mat.cols, mat.rows, mat.channels(), fromDepth(mat.depth()));
}

// Copies the matrix header and shares the pixels, so writes through either are seen by both.
std::unique_ptr<Bitmap> Bitmap::createReference(const cv::Mat &mat) {
    return std::make_unique<BitmapImpl>(mat);
}

// The data is neither copied nor owned and must outlive the bitmap. The stride is in bytes.
std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height,
                                                tervalo::ColorFormat format,
                                                unsigned char *data, int stride) {
    const FormatLayout layout = layoutOf(format);
    return std::make_unique<BitmapImpl>(
        cv::Mat(height, width, toMatType(layout.channels, layout.type), data, toStep(stride)));
}

} // namespace util

// The public factories live beside the one implementation class, so every
// area that links the utilities can make bitmaps.
namespace tervalo {

// layoutOf sits in an unnamed namespace, so this definition has to stay in the same source file.
std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat format) {
    const util::FormatLayout layout = util::layoutOf(format);
    return util::Bitmap::create(width, height, layout.channels, layout.type);
}

std::unique_ptr<Bitmap> Bitmap::createReference(const cv::Mat &mat) {
    return util::Bitmap::createReference(mat);
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, ColorFormat format,
                                                unsigned char *data, int stride) {
    return util::Bitmap::createReference(width, height, format, data, stride);
}

// Gives a view of the bitmap's own memory, or, with convert set, a BGR or BGRA copy of an RGB or
// RGBA bitmap. Other formats give the view even with convert set, so writes to the result may or
// may not reach the bitmap.
cv::Mat Bitmap::asOpenCV(bool convert) {
    const ColorFormat format = getColorFormat();
    unsigned char *data = getMutableData();
    int type;
    std::size_t step;
    if (const auto *internal = dynamic_cast<const util::Bitmap *>(this)) {
        // The real element type and row step, so 16-bit and padded bitmaps are read right.
        type = internal->asMat().type();
        step = internal->getStride();
    } else {
        // Other implementations of the interface offer no matrix to ask, so the type comes from
        // their format and their rows are taken to be packed.
        const util::FormatLayout layout = util::layoutOf(format);
        type = util::toMatType(layout.channels, layout.type);
        step = cv::Mat::AUTO_STEP;
    }
    // Built from a raw pointer, so it takes no share in OpenCV's reference count; the bitmap must
    // keep its pixels while the view is used.
    cv::Mat view(getHeight(), getWidth(), type, data, step);
    if (!convert) return view;
    cv::Mat converted;
    if (format == ColorFormat::RGB) {
        cv::cvtColor(view, converted, cv::COLOR_RGB2BGR);
        return converted;
    }
    if (format == ColorFormat::RGBA) {
        cv::cvtColor(view, converted, cv::COLOR_RGBA2BGRA);
        return converted;
    }
    return view;
}

} // namespace tervalo
