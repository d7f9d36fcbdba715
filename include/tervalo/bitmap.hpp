#ifndef TERVALO_API_BITMAP_HPP
#define TERVALO_API_BITMAP_HPP

// The public image type and its colour formats. The caller owns the bitmaps
// it creates (std::unique_ptr); a bitmap made by createReference over caller
// memory does not own that memory, which must outlive it. A bitmap has no
// lock: hand it between threads as a whole.

#include <memory>

namespace cv {
class Mat;
}

namespace tervalo {

// How the caller's pixels are laid out. A bitmap does not store the channel
// order: BGR and BGRA bitmaps report RGB and RGBA.
enum class ColorFormat : int {
    NONE = 0,
    GRAY = 1,
    RGB = 2,
    RGBA = 3,
    RGBA_VARIANT = 4,
    BGR = 5,
    BGRA = 6,
    GRAY16 = 7,
    GRAY_FLOAT32 = 8,
    ENCODED_H264 = 9,
    TWO_CHANNEL = 10,
};

class Bitmap {
public:
    virtual ~Bitmap() = default;
    virtual int getWidth() const = 0;
    virtual int getHeight() const = 0;
    virtual ColorFormat getColorFormat() const = 0;
    // Both fail on a bitmap without pixels.
    virtual const unsigned char *getConstData() const = 0;
    virtual unsigned char *getMutableData() = 0;

    // width x height pixels of the format, not initialised.
    static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat format);
    // Shares the matrix's pixels (keeps them alive when the matrix owns them).
    static std::unique_ptr<Bitmap> createReference(const cv::Mat &mat);
    // Views caller memory without copying; stride is bytes per row, 0 or
    // below for packed rows.
    static std::unique_ptr<Bitmap> createReference(int width, int height, ColorFormat format,
                                                   unsigned char *data, int stride);

    // A matrix over the pixels (no copy; the bitmap must outlive it). With
    // convert, RGB and RGBA bitmaps come back as new BGR and BGRA matrices.
    cv::Mat asOpenCV(bool convert);
};

} // namespace tervalo

#endif
