#ifndef TERVALO_UTIL_BITMAP_HPP
#define TERVALO_UTIL_BITMAP_HPP

// util::Bitmap: the internal face of the one image type of the system. Every
// tervalo::Bitmap is a util::Bitmap; both hold one cv::Mat. Owning factories
// and clone own their pixels; reference factories and setReference view
// foreign memory that must outlive the bitmap. No lock: a bitmap is handed
// between threads as a whole (usually from a util::Allocator pool).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tervalo/bitmap.hpp"

namespace util {

class Bitmap : public tervalo::Bitmap {
public:
    // Element type of one channel.
    enum class DataType : int {
        FLOAT32 = 1,
        UINT8 = 2,
        INT8 = 3,
        UINT16 = 4,
        INT16 = 5,
        INT32 = 6,
    };

    // Releases the pixels; the bitmap becomes empty.
    virtual void clear() = 0;
    // No pixel memory, or zero elements.
    virtual bool isEmpty() const = 0;
    // Deep copy with its own memory and packed rows.
    virtual std::unique_ptr<Bitmap> clone() const = 0;
    virtual int getChannels() const = 0;
    virtual DataType getDataType() const = 0;
    // The held matrix itself (not a copy).
    virtual cv::Mat &asMat() = 0;
    virtual const cv::Mat &asMat() const = 0;
    virtual bool isInside(int x, int y) const = 0;
    // One sample of a one-channel 16-bit bitmap. Outside the image: 0 when
    // outsideMode is 1, else an error. Other bitmaps are refused.
    virtual float getDepthAt(int x, int y, int outsideMode) const = 0;
    // Re-points the bitmap at caller memory (stride 0 or below: packed rows).
    virtual void setReference(int width, int height, int channels, DataType type, void *data,
                              int stride) = 0;
    // GRAY, RGB, RGBA and GRAY_FLOAT32 (as RGBA bytes) bitmaps only.
    virtual bool encodePng(std::vector<unsigned char> &out) const = 0;
    virtual bool savePng(const std::string &path) const = 0;
    // Bytes per row.
    virtual std::size_t getStride() const = 0;

    // Bytes per element of this bitmap's data type.
    std::size_t getElementSize() const;
    static std::size_t getElementSize(DataType type);

    static std::unique_ptr<Bitmap> create(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createZeroed(int width, int height, int channels, DataType type);
    static std::unique_ptr<Bitmap> createZeroedWithFormat(int width, int height,
                                                          tervalo::ColorFormat format);
    static std::unique_ptr<Bitmap> createEmpty();
    // Uninitialised pixels of the matrix's size and type; nothing is copied.
    static std::unique_ptr<Bitmap> createLike(const cv::Mat &mat);
    // The same views as tervalo::Bitmap::createReference, typed for internal use.
    static std::unique_ptr<Bitmap> createReference(const cv::Mat &mat);
    static std::unique_ptr<Bitmap> createReference(int width, int height,
                                                   tervalo::ColorFormat format,
                                                   unsigned char *data, int stride);
};

// 8-bit grey pixels of an 8-bit image with 1, 2 (first channel), 3 or 4
// channels. The channel order comes from `format`: BGR and BGRA weigh their
// first channel as blue, every other format as red. `target` is (re)allocated
// by OpenCV when its size or type differs. Other images throw.
void convertToGray(const cv::Mat &source, cv::Mat &target, tervalo::ColorFormat format);

} // namespace util

#endif
