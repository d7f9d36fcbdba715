/*
 * Checks how binary descriptor files in a recording folder end up on the camera frames of a line.
 * A parser picks the file and record layout with the help of info.json, while a detector reads
 * cached records. The tests write data.jsonl and the binary files into a temporary folder, then
 * pull lines through a chain of JSONL reader, AddBitmaps and the filter under test. AddBitmaps
 * matters because a frames line without images does not advance the line counter that names the
 * numbered files. info.json has to be in place before the parser is created, since its layout is
 * checked there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "config/command_line_parameters.hpp"
#include "replay/freak_filters.hpp"
#include "replay/input_jsonl.hpp"
#include "replay/input_line.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/recording_fixture.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/bitmap.hpp"

namespace {

namespace fs = std::filesystem;
using odometry::FreakDescriptorFeature;
using odometry::InputLine;

// Stands in for the frame-reading filter: every entry of a frames line that is
// not marked missing gets an image.
class AddBitmaps : public odometry::InputFilter {
public:
    explicit AddBitmaps(std::shared_ptr<odometry::InputFilter> source)
        : source(std::move(source)) {}
    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames) return true;
        for (std::size_t i = 0; i < line.frames->size(); ++i) {
            if ((*line.frames)[i].missingBitmap) continue;
            // The container is created on the first image, so a line whose entries are all marked
            // missing keeps bitmaps unset. The tests use such lines to show that they take no line
            // counter.
            if (!line.bitmaps) line.bitmaps.emplace();
            (*line.bitmaps)[static_cast<int>(i)] =
                util::Bitmap::createZeroedWithFormat(8, 8, tervalo::ColorFormat::GRAY);
        }
        return true;
    }

private:
    std::shared_ptr<odometry::InputFilter> source;
};

// Copies the bytes of the value as they lie in memory, so the offset needs no alignment. The
// record must already hold offset + sizeof(T) bytes, because nothing here grows it.
template <typename T> void put(std::string &record, std::size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof(T));
}

// A descriptor record: bytes seed, seed+1, ..., then x, y and a third float.
std::string freakRecord(std::size_t size, std::uint8_t seed, float x, float y, float third) {
    // The size must be at least 76, where the third float ends. Bytes past that stay zero until a
    // test sets them, so a 96-byte record has a zero float at offset 76 by default.
    std::string record(size, '\0');
    for (std::size_t i = 0; i < 64; ++i) record[i] = static_cast<char>(seed + i);
    put(record, 64, x);
    put(record, 68, y);
    put(record, 72, third);
    return record;
}

// Fields are compared exactly, which works because the floats are stored and read back without
// arithmetic. Callers pass -1 for a field that the record layout in use does not supply.
void expectDescriptor(const FreakDescriptorFeature &feature, std::uint8_t seed, float x, float y,
                      float third, float fourth, float fifth) {
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(feature.descriptor[i], static_cast<std::uint8_t>(seed + i));
    EXPECT_EQ(feature.x, x);
    EXPECT_EQ(feature.y, y);
    EXPECT_EQ(feature.attribute, third);
    EXPECT_EQ(feature.scale, fourth);
    EXPECT_EQ(feature.extra, fifth);
}

class FreakInput : public testing::Test {
protected:
    void SetUp() override { folder = directory.path().string(); }

    void writeData(const std::string &lines) { test::writeTextFile(folder + "/data.jsonl", lines); }

    void writeFile(const std::string &relative, const std::string &bytes) {
        // The camera folders such as freak1 do not exist in a new temporary directory, so they are
        // made before the file is written.
        fs::create_directories(fs::path(folder + "/" + relative).parent_path());
        test::writeBinaryFile(folder + "/" + relative, bytes);
    }

    // Each call builds a new chain that starts at the first line of data.jsonl, so the tests write
    // that file first.
    std::shared_ptr<odometry::InputFilter> source() {
        return std::make_shared<AddBitmaps>(odometry::createInputJsonl(folder, &parameters, false));
    }

    test::TemporaryDirectory directory;
    std::string folder;
    // The reader gets a pointer to this, so it is a fixture member and outlives the filters that a
    // test body creates.
    CommandLineParameters parameters;
};

// Ends in a newline so that copies can be joined. Every copy carries number 1, so differing file
// names for repeated lines can come only from the line counter.
constexpr const char *TWO_CAMERAS =
    R"({"frames":[{"cameraInd":0,"width":8,"height":8},{"cameraInd":1,"width":8,"height":8}],"number":1,"time":1.0})"
    "\n";

TEST_F(FreakInput, ReadsNumberedFilesAsNinetySixByteRecords) {
    writeData(
        std::string(R"({"frames":[{"cameraInd":0,"missingBitmap":true}],"number":0,"time":0.5})"
                    "\n"
                    R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":0.6})"
                    "\n") +
        TWO_CAMERAS + TWO_CAMERAS + TWO_CAMERAS + TWO_CAMERAS);
    // Line counter 0: a record with a non-finite position is skipped, the next is read.
    std::string first = freakRecord(96, 1, std::numeric_limits<float>::quiet_NaN(), 2, 0);
    std::string good = freakRecord(96, 2, 3, 4, 5);
    put<float>(good, 76, 6.5f);
    writeFile("freak1/00000000.bin", first + good);
    // Line counter 1: three of the recorder's 78-byte records read as two 96-byte ones.
    writeFile("freak1/00000001.bin", std::string(3 * 78, '\x01'));
    // Line counter 3, the fourth line with frames and images; a partial record is ignored.
    std::string a = freakRecord(96, 10, 1.5f, 2.5f, 0.25f);
    put<float>(a, 76, 1.75f);
    std::string b = freakRecord(96, 20, -1, -2, -3);
    writeFile("freak1/00000003.bin", a + b + std::string(40, '\x07'));
    writeFile("freak2/00000003.bin", good);

    auto parser = odometry::createFilterFreakParser(source(), folder);
    InputLine line;
    ASSERT_TRUE(parser->read(line)); // no images: unchanged, not counted
    EXPECT_FALSE(line.bitmaps);
    ASSERT_TRUE(parser->read(line)); // no frames
    testing::internal::CaptureStderr();
    // The first line with images gets counter 0. Searching backwards from position 0 can match
    // only at the start, so this tests the prefix and leaves the printed coordinates open.
    ASSERT_TRUE(parser->read(line));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "Tervalo WARN: Non-finite point coordinates: [", 0),
              0u);
    ASSERT_EQ((*line.frames)[0].freakDescriptors.size(), 1u);
    expectDescriptor((*line.frames)[0].freakDescriptors[0], 2, 3, 4, 5, 6.5f, -1);
    // No file for camera 1: no descriptors, no message.
    EXPECT_TRUE((*line.frames)[1].freakDescriptors.empty());

    ASSERT_TRUE(parser->read(line));
    EXPECT_EQ((*line.frames)[0].freakDescriptors.size(), 2u);
    // Counter 2 has no file, which gives empty descriptors, but the line is still counted: the
    // next one reads 00000003.bin.
    ASSERT_TRUE(parser->read(line));
    EXPECT_TRUE((*line.frames)[0].freakDescriptors.empty());
    ASSERT_TRUE(parser->read(line));
    const auto &descriptors = (*line.frames)[0].freakDescriptors;
    ASSERT_EQ(descriptors.size(), 2u);
    expectDescriptor(descriptors[0], 10, 1.5f, 2.5f, 0.25f, 1.75f, -1);
    // The fourth float was never set in this record, so it reads as the zero fill, not as -1.
    expectDescriptor(descriptors[1], 20, -1, -2, -3, 0, -1);
    EXPECT_EQ((*line.frames)[1].freakDescriptors.size(), 1u);
    EXPECT_FALSE(parser->read(line));
}

TEST_F(FreakInput, InfoJsonNamesTheFilesAndTheirLayout) {
    writeFile(
        "info.json",
        R"({"data":[{"name":"freak2/","binary layout":"64Bfffffii"},{"name":"freak1/","binary layout":"64BfffBB"}]})");
    // Frame-set lines as the recorder writes them, and paths that leave the folder.
    writeData(
        R"({"frames":[{"cameraInd":0,"descriptorPath":"freak1/00000012.bin","height":8,"width":8},{"cameraInd":1,"height":8,"width":8}],"number":12,"time":1.0})"
        "\n"
        R"({"frames":[{"cameraInd":0,"descriptorPath":"../freak1/00000012.bin"},{"cameraInd":1,"descriptorPath":"/etc/hostname"}],"number":13,"time":1.1})"
        "\n");
    std::string records;
    for (int i = 0; i < 3; ++i) {
        // The three records have seeds 0, 30 and 60 and x values 1, 2 and 3, so a wrong record
        // stride would show up. The layout 64BfffBB takes 64 + 3 * 4 + 2 = 78 bytes.
        std::string record = freakRecord(78, static_cast<std::uint8_t>(30 * i), 1.0f + i, 2, 0.5f);
        record[76] = 9;
        record[77] = static_cast<char>(300 & 0xff); // the recorder keeps the integer's low byte
        records += record;
    }
    ASSERT_EQ(records.size(), 234u);
    writeFile("freak1/00000012.bin", records);
    // Named by the line counter, so not read with named files.
    writeFile("freak2/00000000.bin", freakRecord(96, 1, 1, 1, 1));

    // With freak1 described, camera 0 reads the file named by its descriptorPath, 00000012.bin,
    // although this line has counter 0.
    auto parser = odometry::createFilterFreakParser(source(), folder);
    InputLine line;
    ASSERT_TRUE(parser->read(line));
    // This refers into line, so it must not be used after the next read fills line again.
    const auto &descriptors = (*line.frames)[0].freakDescriptors;
    ASSERT_EQ(descriptors.size(), 3u);
    // The scale comes from the last byte, 300 - 256 = 44, and not from the 9 before it.
    expectDescriptor(descriptors[2], 60, 3, 2, 0.5f, 44, -1);
    EXPECT_TRUE((*line.frames)[1].freakDescriptors.empty());

    testing::internal::CaptureStderr();
    ASSERT_TRUE(parser->read(line));
    // The whole output is compared, so the absolute path of camera 1 must leave its descriptors
    // empty without printing a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: Descriptor file `../freak1/00000012.bin` is outside the recording "
              "folder; ignored.\n");
    EXPECT_TRUE((*line.frames)[0].freakDescriptors.empty());
    EXPECT_TRUE((*line.frames)[1].freakDescriptors.empty());
}

TEST_F(FreakInput, InfoJsonLayouts) {
    writeData(TWO_CAMERAS);
    writeFile("freak1/00000000.bin", freakRecord(96, 1, 1, 1, 1) + freakRecord(96, 2, 1, 1, 1));
    // Rewrites info.json and then creates a new parser, so every call starts again at counter 0
    // and the same freak1 file.
    auto countDescriptors = [&](const std::string &info) {
        writeFile("info.json", info);
        InputLine line;
        EXPECT_TRUE(odometry::createFilterFreakParser(source(), folder)->read(line));
        return (*line.frames)[0].freakDescriptors.size();
    };
    // Without a describing entry the numbered files are read as 96-byte records.
    EXPECT_EQ(countDescriptors("not json"), 2u);
    EXPECT_EQ(countDescriptors(R"({"files":[]})"), 2u);
    // The entry describes freak2 only, so camera 0 still falls back to its numbered file.
    EXPECT_EQ(countDescriptors(R"({"data":[{"name":"freak2/","binary layout":"64BfffBB"}]})"), 2u);
    // Described: the entries' paths, of which this line has none.
    EXPECT_EQ(countDescriptors(R"({"data":[{"name":"freak1/","binary layout":"64Bfffffii"}]})"),
              0u);

    writeFile("info.json", R"({"data":[{"name":"freak1/","binary layout":"64Bfffff"}]})");
    // The unsupported layout is rejected when the parser is created, before a line is read.
    EXPECT_THROW(odometry::createFilterFreakParser(source(), folder), std::out_of_range);
}

TEST_F(FreakInput, DetectorReadsEightyFourByteCacheRecords) {
    writeData(
        std::string(
            R"({"frames":[{"cameraInd":0,"missingBitmap":true}],"number":0,"time":0.5})"
            "\n"
            R"({"frames":[{"cameraInd":0},{"cameraInd":1,"missingBitmap":true}],"number":1,"time":1.0})"
            "\n") +
        TWO_CAMERAS);
    std::string record = freakRecord(84, 5, 7, 8, 9);
    put<float>(record, 80, 0.125f);
    // Two whole 84-byte records are followed by 83 bytes, one short of a third, which must be
    // ignored.
    writeFile("freak-bin1/00000000.bin", record + record + std::string(83, '\0'));

    auto detector = odometry::createFilterFreakDetector(source(), folder);
    InputLine line;
    ASSERT_TRUE(detector->read(line)); // no images: not looked up
    ASSERT_TRUE(detector->read(line)); // camera 1 has no image: not looked up
    ASSERT_EQ((*line.frames)[0].freakDescriptors.size(), 2u);
    // The float at offset 80 arrives in the last field, while scale stays -1 even though the bytes
    // at offset 76 are zero.
    expectDescriptor((*line.frames)[0].freakDescriptors[1], 5, 7, 8, 9, -1, 0.125f);
    // This line has counter 1 and no cache file, so the detector would have to compute descriptors
    // and throws instead. The parser leaves them empty in the same case.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { detector->read(line); }),
              "Tervalo error: Built without FREAK detector support.");
}

} // namespace
