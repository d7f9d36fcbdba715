/*
 * Checks the bitmap class through its public factories and its internal interface: how formats map
 * to channels and element types, who owns the pixels, and how images become PNG data or OpenCV
 * matrices. Bitmaps either own their pixels or refer to memory given by the caller, whose rows may
 * be padded. Tests with padded rows put marked values where a wrong row step would miss them. Bad
 * formats and types are expected as std::runtime_error, while an empty bitmap or a file that
 * cannot be written makes PNG output return false.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>

#include "util/bitmap.hpp"
#include "tests/support/exception_text.hpp"

namespace {

using tervalo::ColorFormat;
using DataType = util::Bitmap::DataType;

// Gives the tests the internal accessors behind a public bitmap. A reference cast throws
// std::bad_cast on a different type instead of giving null. The result does not keep the bitmap
// alive.
util::Bitmap &internal(tervalo::Bitmap &bitmap) { return dynamic_cast<util::Bitmap &>(bitmap); }

TEST(Bitmap, FormatsChannelsAndElementTypes) {
    struct Case {
        ColorFormat format;
        // The channel order does not survive, so BGR and BGRA read back as RGB and RGBA.
        ColorFormat reported;
        int channels;
        DataType type;
        std::size_t elementSize;
    };
    const Case cases[] = {
        {ColorFormat::GRAY, ColorFormat::GRAY, 1, DataType::UINT8, 1},
        {ColorFormat::RGB, ColorFormat::RGB, 3, DataType::UINT8, 1},
        {ColorFormat::RGBA, ColorFormat::RGBA, 4, DataType::UINT8, 1},
        {ColorFormat::BGR, ColorFormat::RGB, 3, DataType::UINT8, 1},
        {ColorFormat::BGRA, ColorFormat::RGBA, 4, DataType::UINT8, 1},
        {ColorFormat::GRAY16, ColorFormat::GRAY16, 1, DataType::UINT16, 2},
        {ColorFormat::GRAY_FLOAT32, ColorFormat::GRAY_FLOAT32, 1, DataType::FLOAT32, 4},
        {ColorFormat::TWO_CHANNEL, ColorFormat::TWO_CHANNEL, 2, DataType::UINT8, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        auto bitmap = tervalo::Bitmap::create(7, 3, c.format);
        util::Bitmap &b = internal(*bitmap);
        EXPECT_EQ(b.getWidth(), 7);
        EXPECT_EQ(b.getHeight(), 3);
        EXPECT_EQ(b.getColorFormat(), c.reported);
        EXPECT_EQ(b.getChannels(), c.channels);
        EXPECT_EQ(b.getDataType(), c.type);
        EXPECT_EQ(b.getElementSize(), c.elementSize);
        // New bitmaps are packed: 7 * 3 * 1 = 21 bytes per row for RGB, 7 * 1 * 4 = 28 for
        // GRAY_FLOAT32.
        EXPECT_EQ(b.getStride(), 7 * c.channels * c.elementSize);

        auto zeroed = util::Bitmap::createZeroedWithFormat(7, 3, c.format);
        EXPECT_EQ(zeroed->getColorFormat(), c.reported);
        const std::size_t bytes = zeroed->getStride() * 3;
        EXPECT_EQ(std::vector<unsigned char>(zeroed->getConstData(), zeroed->getConstData() + bytes),
                  std::vector<unsigned char>(bytes, 0));
    }

    // Real memory, large enough for 4 x 4 pixels of four bytes, so the format is the one thing
    // wrong in the createReference call.
    unsigned char pixels[64] = {};
    for (ColorFormat bad : {ColorFormat::NONE, ColorFormat::RGBA_VARIANT,
                            ColorFormat::ENCODED_H264, static_cast<ColorFormat>(42)}) {
        SCOPED_TRACE(static_cast<int>(bad));
        const std::string expected = "Tervalo error: unsupported colorFormat";
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { tervalo::Bitmap::create(4, 4, bad); }), expected);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { tervalo::Bitmap::createReference(4, 4, bad, pixels, 0); }),
                  expected);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { util::Bitmap::createZeroedWithFormat(4, 4, bad); }), expected);
    }
}

TEST(Bitmap, DataTypeAndImageTypeErrors) {
    // Values outside the supported types. Creating a bitmap and asking for an element size fail
    // with different texts.
    for (int code : {0, 7, -1}) {
        const auto type = static_cast<DataType>(code);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { util::Bitmap::create(2, 2, 1, type); }),
                  "Tervalo error: Unsupported datatype");
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { util::Bitmap::createZeroed(2, 2, 1, type); }),
                  "Tervalo error: Unsupported datatype");
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { util::Bitmap::getElementSize(type); }),
                  "Tervalo error: Invalid data type");
    }
    // setReference with a bad type leaves the bitmap as it was.
    auto bitmap = util::Bitmap::create(3, 2, 1, DataType::INT16);
    unsigned char memory[16];
    // The type must be checked before size or data are replaced; otherwise the old 3 x 2 INT16
    // image would be lost on failure.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { bitmap->setReference(2, 2, 1, static_cast<DataType>(9), memory, 0); }),
              "Tervalo error: Unsupported datatype");
    EXPECT_EQ(bitmap->getWidth(), 3);
    EXPECT_EQ(bitmap->getDataType(), DataType::INT16);
    // A 16-bit signed image has a data type but no colour format.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { bitmap->getColorFormat(); }), "Tervalo error: unsupported image type");

    cv::Mat doubles(2, 2, CV_64FC1, cv::Scalar(1.0));
    // createLike has to translate the matrix type and fails at once. createReference below accepts
    // the same matrix, and the error comes when the type or format is asked for.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { util::Bitmap::createLike(doubles); }),
              "Tervalo error: Unsupported datatype");
    auto view = util::Bitmap::createReference(doubles);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { view->getDataType(); }), "Tervalo error: Unsupported datatype");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { view->getColorFormat(); }), "Tervalo error: unsupported image type");
    // cv::Mat takes rows first, so (5, 4) means height 5 and width 4.
    auto like = util::Bitmap::createLike(cv::Mat(5, 4, CV_16UC3));
    EXPECT_EQ(like->getWidth(), 4);
    EXPECT_EQ(like->getHeight(), 5);
    EXPECT_EQ(like->getChannels(), 3);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { like->getColorFormat(); }), "Tervalo error: unsupported image type");
}

TEST(Bitmap, StridedReferencePngRoundTrip) {
    struct Case {
        ColorFormat format;
        int channels;
        LodePNGColorType colorType;
    };
    const int width = 5, height = 3, stride = 24; // padded rows
    for (const Case &c : {Case{ColorFormat::GRAY, 1, LCT_GREY}, Case{ColorFormat::RGB, 3, LCT_RGB},
                          Case{ColorFormat::RGBA, 4, LCT_RGBA}}) {
        SCOPED_TRACE(static_cast<int>(c.format));
        std::vector<unsigned char> memory(stride * height, 0xEE);
        for (int y = 0; y < height; ++y) {
            // Pixel bytes reach 10 * 2 + 19 = 39 at most, so the filler 0xEE cannot pass for one
            // if padding leaks into the PNG.
            for (int x = 0; x < width * c.channels; ++x) memory[y * stride + x] = 10 * y + x;
        }
        auto bitmap = tervalo::Bitmap::createReference(width, height, c.format, memory.data(), stride);
        util::Bitmap &b = internal(*bitmap);
        EXPECT_EQ(b.getStride(), static_cast<std::size_t>(stride));
        EXPECT_EQ(b.getConstData(), memory.data());

        std::vector<unsigned char> png;
        ASSERT_TRUE(b.encodePng(png));
        std::vector<unsigned char> decoded;
        unsigned w = 0, h = 0;
        ASSERT_EQ(lodepng::decode(decoded, w, h, png, c.colorType, 8), 0u);
        EXPECT_EQ(w, static_cast<unsigned>(width));
        EXPECT_EQ(h, static_cast<unsigned>(height));
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(width * height * c.channels));
        for (int y = 0; y < height; ++y) {
            // Decoded rows are packed while the source rows start every 24 bytes, so rows are
            // compared one at a time.
            EXPECT_EQ(std::memcmp(decoded.data() + y * width * c.channels,
                                  memory.data() + y * stride, width * c.channels),
                      0);
        }
    }

    // Packed references get a stride of one row.
    unsigned char gray[12] = {};
    EXPECT_EQ(internal(*tervalo::Bitmap::createReference(4, 3, ColorFormat::GRAY, gray, 0)).getStride(),
              4u);
}

TEST(Bitmap, FloatPngAndUnsupportedPngFormats) {
    const float values[2] = {1.5f, -2.25f};
    auto floats = util::Bitmap::create(2, 1, 1, DataType::FLOAT32);
    std::memcpy(floats->getMutableData(), values, sizeof(values));
    std::vector<unsigned char> png;
    ASSERT_TRUE(floats->encodePng(png));
    std::vector<unsigned char> decoded;
    unsigned w = 0, h = 0;
    // The four bytes of a float travel as one RGBA pixel, so a width of 2 gives back 8 bytes that
    // match the floats bit for bit.
    ASSERT_EQ(lodepng::decode(decoded, w, h, png, LCT_RGBA, 8), 0u);
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    ASSERT_EQ(decoded.size(), sizeof(values));
    EXPECT_EQ(std::memcmp(decoded.data(), values, sizeof(values)), 0);

    auto depth = util::Bitmap::createZeroed(2, 2, 1, DataType::UINT16);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { depth->encodePng(png); }),
              "Tervalo error: Unsupported color format in png encoding (7)");
    // An unsupported format throws here too, whereas a file that cannot be written gives the
    // return value false, as SavePng tests.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { depth->savePng("unused.png"); }),
              "Tervalo error: Unsupported color format in png encoding (7)");
    auto two = util::Bitmap::createZeroedWithFormat(2, 2, ColorFormat::TWO_CHANNEL);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { two->encodePng(png); }),
              "Tervalo error: Unsupported color format in png encoding (10)");
}

TEST(Bitmap, SavePng) {
    auto bitmap = util::Bitmap::createZeroedWithFormat(3, 2, ColorFormat::GRAY);
    // Byte 4 is column 1 of row 1, as rows are 3 bytes long: 1 * 3 + 1.
    bitmap->getMutableData()[4] = 200;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tervalo_bitmap_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    // The parent folder is missing: savePng must return false and must not create it.
    EXPECT_FALSE(bitmap->savePng((folder / "missing" / "image.png").string()));
    EXPECT_FALSE(std::filesystem::exists(folder));

    std::filesystem::create_directories(folder);
    const std::string path = (folder / "image.png").string();
    ASSERT_TRUE(bitmap->savePng(path));
    std::vector<unsigned char> decoded;
    unsigned w = 0, h = 0;
    ASSERT_EQ(lodepng::decode(decoded, w, h, path, LCT_GREY, 8), 0u);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(decoded, (std::vector<unsigned char>{0, 0, 0, 0, 200, 0}));
    std::filesystem::remove_all(folder);
}

TEST(Bitmap, DepthLookupOnlyOnGray16) {
    // Padded rows: the lookup must follow the stride.
    const int width = 3, height = 2, stride = 8;
    std::vector<std::uint16_t> memory(stride / 2 * height, 0);
    // Rows are 8 bytes, or 4 elements, apart, so (x, y) is at y * 4 + x. A lookup ignoring the
    // padding would read element 1 * 3 + 1 = 4 for (1, 1) and get 0 instead of 65535.
    memory[0 * 4 + 2] = 1234;
    memory[1 * 4 + 1] = 65535;
    // clone copies the pixels within this expression, while the temporary reference bitmap still
    // exists.
    auto depth = internal(*tervalo::Bitmap::createReference(
                              width, height, ColorFormat::GRAY16,
                              reinterpret_cast<unsigned char *>(memory.data()), stride))
                     .clone();
    EXPECT_EQ(depth->getDepthAt(2, 0, 0), 1234.0f);
    EXPECT_EQ(depth->getDepthAt(1, 1, 0), 65535.0f);
    // Outside the image the third argument decides: 1 gives 0, while 0 and 2 throw.
    EXPECT_EQ(depth->getDepthAt(-1, 0, 1), 0.0f);
    EXPECT_EQ(depth->getDepthAt(width, 0, 1), 0.0f);
    EXPECT_EQ(depth->getDepthAt(0, height, 1), 0.0f);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { depth->getDepthAt(-1, 0, 0); }), "Tervalo error: Out of bounds!");
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { depth->getDepthAt(0, height, 2); }), "Tervalo error: Out of bounds!");

    // Other layouts would be read past their rows: refused, inside or not.
    for (auto [channels, type] : {std::pair{1, DataType::UINT8}, std::pair{2, DataType::UINT16},
                                  std::pair{1, DataType::FLOAT32}}) {
        auto other = util::Bitmap::createZeroed(3, 2, channels, type);
        EXPECT_THROW(other->getDepthAt(0, 0, 0), std::runtime_error);
        // Position and third argument do not help here: the layout is refused even where GRAY16
        // would return 0.
        EXPECT_THROW(other->getDepthAt(-1, 0, 1), std::runtime_error);
    }
}

TEST(Bitmap, AsOpenCVViewsAndConversions) {
    auto rgb = tervalo::Bitmap::create(2, 2, ColorFormat::RGB);
    // Bytes 0 to 11: the second pixel is (3, 4, 5) and must appear as (5, 4, 3) in the BGR matrix.
    for (int i = 0; i < 12; ++i) rgb->getMutableData()[i] = static_cast<unsigned char>(i);

    cv::Mat shared = rgb->asOpenCV(false);
    EXPECT_EQ(shared.type(), CV_8UC3);
    EXPECT_EQ(shared.data, rgb->getConstData());

    cv::Mat bgr = rgb->asOpenCV(true);
    ASSERT_EQ(bgr.type(), CV_8UC3);
    EXPECT_NE(bgr.data, rgb->getConstData());
    EXPECT_EQ(bgr.at<cv::Vec3b>(0, 1), cv::Vec3b(5, 4, 3));
    bgr.at<cv::Vec3b>(0, 0) = cv::Vec3b(99, 99, 99);
    EXPECT_EQ(rgb->getConstData()[0], 0);

    auto rgba = tervalo::Bitmap::create(1, 1, ColorFormat::RGBA);
    const unsigned char pixel[4] = {1, 2, 3, 4};
    std::memcpy(rgba->getMutableData(), pixel, 4);
    // Red and blue change places; alpha keeps the last position.
    EXPECT_EQ(rgba->asOpenCV(true).at<cv::Vec4b>(0, 0), cv::Vec4b(3, 2, 1, 4));

    // 16-bit and padded bitmaps are viewed with their real element type and row step.
    std::vector<std::uint16_t> memory(4 * 2, 0);
    // Row 1 starts at element 4, since 8 bytes hold four 16-bit values; column 2 is then element
    // 6.
    memory[4 + 2] = 777;
    auto depth = tervalo::Bitmap::createReference(3, 2, ColorFormat::GRAY16,
                                                  reinterpret_cast<unsigned char *>(memory.data()), 8);
    cv::Mat depthView = depth->asOpenCV(true);
    EXPECT_EQ(depthView.type(), CV_16UC1);
    EXPECT_EQ(depthView.step[0], 8u);
    EXPECT_EQ(depthView.at<std::uint16_t>(1, 2), 777);

    std::vector<unsigned char> gray(6 * 2, 0);
    gray[6 + 4] = 55;
    // The bitmap is a temporary and is gone after this statement; the view stays usable because
    // the pixels belong to gray.
    cv::Mat grayView =
        tervalo::Bitmap::createReference(5, 2, ColorFormat::GRAY, gray.data(), 6)->asOpenCV(false);
    EXPECT_EQ(grayView.cols, 5);
    EXPECT_EQ(grayView.at<unsigned char>(1, 4), 55);

    auto floats = tervalo::Bitmap::create(2, 3, ColorFormat::GRAY_FLOAT32);
    EXPECT_EQ(floats->asOpenCV(true).type(), CV_32FC1);
}

TEST(Bitmap, EmptyClearAndClone) {
    auto check = [](util::Bitmap &b) {
        EXPECT_TRUE(b.isEmpty());
        EXPECT_EQ(b.getWidth(), 0);
        EXPECT_EQ(b.getHeight(), 0);
        // An empty cv::Mat has type CV_8UC1, which maps to GRAY, so the format does not tell an
        // empty bitmap from a gray one.
        EXPECT_EQ(b.getColorFormat(), ColorFormat::GRAY);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { b.getConstData(); }).rfind("Tervalo error: x:", 0), 0u);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { b.getMutableData(); }).rfind("Tervalo error: x:", 0), 0u);
        EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { b.asOpenCV(false); }).rfind("Tervalo error: x:", 0), 0u);
        EXPECT_TRUE(b.clone()->isEmpty());
        std::vector<unsigned char> png{1, 2};
        // Encoding an empty bitmap also empties the output vector, so old contents are not
        // mistaken for a PNG.
        EXPECT_FALSE(b.encodePng(png));
        EXPECT_TRUE(png.empty());
    };
    check(*util::Bitmap::createEmpty());

    auto bitmap = util::Bitmap::createZeroed(4, 3, 3, DataType::UINT8);
    EXPECT_FALSE(bitmap->isEmpty());
    bitmap->getMutableData()[5] = 17;
    auto copy = bitmap->clone();
    EXPECT_NE(copy->getConstData(), bitmap->getConstData());
    EXPECT_EQ(copy->getConstData()[5], 17);
    bitmap->clear();
    check(*bitmap);
    EXPECT_EQ(copy->getConstData()[5], 17);
}

TEST(Bitmap, ReferencesShareMemory) {
    auto bitmap = [] {
        // The matrix is reference counted and the view shares that count, which is why the pixels
        // may outlive mat. This holds for memory allocated by cv::Mat, not for caller memory as
        // below.
        cv::Mat mat(2, 3, CV_8UC1, cv::Scalar(9));
        auto view = tervalo::Bitmap::createReference(mat);
        mat.at<unsigned char>(1, 2) = 42; // writes through either are seen by the other
        return view;
    }(); // the matrix is gone; its pixels live on in the bitmap
    EXPECT_EQ(bitmap->getWidth(), 3);
    EXPECT_EQ(bitmap->getConstData()[5], 42);
    EXPECT_EQ(bitmap->getConstData()[0], 9);

    unsigned char memory[6] = {1, 2, 3, 4, 5, 6};
    // The variable has the same name as the namespace; util::Bitmap still resolves, because the
    // lookup of a name before :: ignores variables.
    auto util = util::Bitmap::createReference(3, 2, ColorFormat::GRAY, memory, 0);
    util->asMat().at<unsigned char>(0, 1) = 77;
    EXPECT_EQ(memory[1], 77);
    EXPECT_TRUE(util->isInside(2, 1));
    EXPECT_FALSE(util->isInside(3, 1));
    EXPECT_FALSE(util->isInside(0, -1));

    std::uint16_t other[4] = {10, 20, 30, 40};
    // The bitmap changes memory, size and type in one call. Stride 0 again means packed: 2 * 2
    // bytes = 4, so (1, 1) is element 3, with value 40.
    util->setReference(2, 2, 1, DataType::UINT16, other, 0);
    EXPECT_EQ(util->getColorFormat(), ColorFormat::GRAY16);
    EXPECT_EQ(util->getStride(), 4u);
    EXPECT_EQ(util->getDepthAt(1, 1, 0), 40.0f);
}

} // namespace
