// Map saving by path, the CSV, PCD and PLY point clouds, and the pose-trail
// JSON lines.

#include <filesystem>
#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "slam/map/map.hpp"
#include "slam/map_files/map_binary.hpp"
#include "slam/map_files/map_text.hpp"
#include "slam/map_files/pose_trail.hpp"
#include "tests/slam/map/map_fixtures.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/file_text.hpp"

namespace {

using slam::Map;
namespace fs = std::filesystem;

// Key frame 1 at (1, 2, 3) turned 90 degrees about z, with two red/blue-ish
// points with normals; key frame 2 at the origin with one grey point and no
// normals; key frame 3 without a cloud; map point 10.
std::unique_ptr<Map> cloudMap() {
    auto map = Map::create();
    test::addChain(*map, {1, 2, 3});
    // A quarter turn about z maps (x, y, z) to (-y, x, z), so the camera-frame point (1, 0, 0)
    // becomes (0, 1, 0) and, after the shift by (1, 2, 3), lands at (1, 3, 3) in the world. The
    // second point (0, 0, 1) lies on the axis and only shifts, to (1, 2, 4). Both normals lie
    // along z, so the turn leaves them unchanged.
    map->keyFrame(1, false).pose = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(1, 2, 3),
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    auto first = std::make_shared<util::PointCloud>();
    first->points = {Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 0, 1)};
    first->normals = {Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 0, -1)};
    first->colors.addRgb(255, 0, 0);
    first->colors.addRgb(0, 128, 255);
    map->keyFrame(1, false).frameData = first;
    auto second = std::make_shared<util::PointCloud>();
    second->points = {Eigen::Vector3f(0.5f, 0.25f, -1.0f)};
    // A gray value comes out as three equal channels, 128,128,128, in formats that have separate
    // colour columns.
    second->colors.addGray(128);
    map->keyFrame(2, false).frameData = second;
    // This cloud object exists but holds no points, which is a different case from a null
    // frameData. It must add no row, so the dense outputs count 2 + 1 + 0 = 3 points.
    map->keyFrame(3, false).frameData = std::make_shared<util::PointCloud>();
    // The coordinates are exact binary fractions, so their shortest decimal text is exact and the
    // string comparisons do not depend on rounding.
    map->addMapPoint(10).position = Eigen::Vector3d(1.5, -2, 0.125);
    return map;
}

using Writer = bool (*)(const Map &, bool, std::ostream &);

// Runs one writer into a string. The success check is non-fatal, so the text is still returned and
// compared after a failed write.
std::string text(Writer writer, const Map &map, bool sparse) {
    std::ostringstream out;
    EXPECT_TRUE(writer(map, sparse, out));
    return out.str();
}

// The rgb field is the packed integer 0xRRGGBB with its bits read as a float. Red is 0x00ff0000,
// which reads as about 2.34e-38; (0, 128, 255) is 0x000080ff, which reads as the subnormal
// 4.63e-41. Fixed notation with four decimals would turn them all into 0.0000, so this column is
// scientific with enough digits to recover the bits. PCD output has no normals even though key
// frame 1 supplies them.
const char *const PCD_DENSE = "# .PCD v.7 - Point Cloud Data file format\n"
                              "VERSION .7\n"
                              "FIELDS x y z rgb\n"
                              "SIZE 4 4 4 4\n"
                              "TYPE F F F F\n"
                              "COUNT 1 1 1 1\n"
                              "WIDTH 3\n"
                              "HEIGHT 1\n"
                              "VIEWPOINT 0 0 0 1 0 0 0\n"
                              "POINTS 3\n"
                              "DATA ascii\n"
                              "1.0000 3.0000 3.0000 2.341805152028775895e-38\n"
                              "1.0000 2.0000 4.0000 4.627507918739843413e-41\n"
                              "0.5000 0.2500 -1.0000 1.180104062250530426e-38\n";

TEST(MapFilesText, DenseClouds) {
    // The three formats are fed the same three points but differ in number style: CSV writes the
    // shortest form such as 0.5, while PCD and PLY pad to four decimals. Rows follow key-frame
    // order, then point order within a cloud.
    const auto map = cloudMap();
    // The first key frame with points decides the CSV columns; a key frame
    // without normals writes zeros there.
    EXPECT_EQ(text(slam::writeMapCsv, *map, false), "x,y,z,r,g,b,nx,ny,nz\n"
                                                    "1,3,3,255,0,0,0,0,1\n"
                                                    "1,2,4,0,128,255,0,0,-1\n"
                                                    "0.5,0.25,-1,128,128,128,0,0,0\n");
    EXPECT_EQ(text(slam::writeMapPcd, *map, false), PCD_DENSE);
    // Each dense PLY vertex row ends with a space before the newline, and that space is part of
    // the exact comparison.
    EXPECT_EQ(text(slam::writeMapPly, *map, false),
              "ply\n"
              "format ascii 1.0\n"
              "element vertex 3\n"
              "property float x\n"
              "property float y\n"
              "property float z\n"
              "property uint8 red\n"
              "property uint8 green\n"
              "property uint8 blue\n"
              "property float nx\n"
              "property float ny\n"
              "property float nz\n"
              "end_header\n"
              "1.0000 3.0000 3.0000 255 0 0 0.0000 0.0000 1.0000 \n"
              "1.0000 2.0000 4.0000 0 128 255 0.0000 0.0000 -1.0000 \n"
              "0.5000 0.2500 -1.0000 128 128 128 0.0000 0.0000 0.0000 \n");
}

TEST(MapFilesText, SparseCloudsAndMapsWithoutKeyFramePoints) {
    const auto map = cloudMap();
    // Sparse output has coordinates only, with no colour or normal columns. In this mode PCD and
    // PLY also use the shortest number form, so the data row is the same in all three formats.
    const std::string csv = "x,y,z\n1.5,-2,0.125\n";
    const std::string pcd = "# .PCD v.7 - Point Cloud Data file format\n"
                            "VERSION .7\n"
                            "FIELDS x y z\n"
                            "SIZE 4 4 4\n"
                            "TYPE F F F\n"
                            "COUNT 1 1 1\n"
                            "WIDTH 1\n"
                            "HEIGHT 1\n"
                            "VIEWPOINT 0 0 0 1 0 0 0\n"
                            "POINTS 1\n"
                            "DATA ascii\n"
                            "1.5 -2 0.125\n";
    const std::string ply = "ply\n"
                            "format ascii 1.0\n"
                            "element vertex 1\n"
                            "property float x\n"
                            "property float y\n"
                            "property float z\n"
                            "end_header\n"
                            "1.5 -2 0.125\n";
    // The map still holds three cloud points here, so a count of 1 shows that the sparse flag
    // selects map point 10 instead of the clouds.
    EXPECT_EQ(text(slam::writeMapCsv, *map, true), csv);
    EXPECT_EQ(text(slam::writeMapPcd, *map, true), pcd);
    EXPECT_EQ(text(slam::writeMapPly, *map, true), ply);

    // Without key-frame points the map points are written either way.
    for (const auto &[id, keyFrame] : map->keyFrames()) map->keyFrame(id, false).frameData.reset();
    EXPECT_EQ(text(slam::writeMapCsv, *map, false), csv);
    EXPECT_EQ(text(slam::writeMapPcd, *map, false), pcd);
    EXPECT_EQ(text(slam::writeMapPly, *map, false), ply);
}

// A locale that writes numbers as 1.234,5: the writers must not use it.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character value 3 means groups of three digits, and the last group size repeats. With
    // this locale 12345.5 would be written as 12.345,5.
    std::string do_grouping() const override { return "\3"; }
};

TEST(MapFilesText, WritersIgnoreAndRestoreTheStreamSettings) {
    const auto map = cloudMap();
    // Five integer digits are needed to make a thousands separator show up; the fixture's own 1.5
    // would reveal only the decimal comma.
    map->mapPoint(10).position.x() = 12345.5;
    std::ostringstream out;
    // The locale takes ownership of the facet and deletes it with the last locale that refers to
    // it, so the bare new needs no delete. CommaDecimals inherits its facet id from numpunct<char>
    // and therefore replaces the standard number punctuation.
    const std::locale comma(std::locale::classic(), new CommaDecimals);
    out.imbue(comma);
    // With these settings still in force, 12345.5 would lose digits and appear as 1,23e+04.
    out << std::scientific << std::setprecision(2);
    ASSERT_TRUE(slam::writeMapCsv(*map, true, out));
    EXPECT_EQ(out.str(), "x,y,z\n12345.5,-2,0.125\n");
    // The writer has to put back precision, flags and locale, since the stream belongs to the
    // caller.
    EXPECT_EQ(out.precision(), 2);
    EXPECT_TRUE(out.flags() & std::ios::scientific);
    EXPECT_TRUE(std::has_facet<CommaDecimals>(out.getloc()));

    std::ostringstream failed;
    // The stream is already bad before the call. One dense and one sparse writer are tried, and
    // both must report it through the return value.
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(slam::writeMapPly(*map, false, failed));
    EXPECT_FALSE(slam::writeMapCsv(*map, true, failed));
}

TEST(MapFilesSave, PathRules) {
    const auto map = cloudMap();
    test::TemporaryDirectory directory;
    const auto path = [&](const std::string &name) { return (directory.path() / name).string(); };
    // Reads back only the start of a file; the first ten characters of a dense CSV are enough to
    // tell its header from the sparse "x,y,z".
    const auto head = [&](const std::string &name, std::size_t length) {
        return test::readFileText(path(name)).substr(0, length);
    };

    slam::saveMap(*map, path("a.csv"));
    EXPECT_EQ(head("a.csv", 10), "x,y,z,r,g,");
    slam::saveMap(*map, path("a.ply"));
    EXPECT_NE(test::readFileText(path("a.ply")).find("element vertex 3\n"), std::string::npos);
    slam::saveMap(*map, path("a.pcd"));
    EXPECT_EQ(test::readFileText(path("a.pcd")), PCD_DENSE);
    slam::saveMap(*map, path("a.sparse.ply"));
    EXPECT_NE(test::readFileText(path("a.sparse.ply")).find("element vertex 1\n"), std::string::npos);
    slam::saveMap(*map, path("a.sparse.csv"));
    EXPECT_EQ(test::readFileText(path("a.sparse.csv")), "x,y,z\n1.5,-2,0.125\n");

    // Binary: with clouds for ".bin", no extension and ".sparse." with four
    // more characters; "._" writes a PCD cloud and a binary map without clouds.
    std::ostringstream withClouds, withoutClouds;
    // The expected bytes come from calling the binary writer directly, so the files below are
    // checked for which content was chosen and not for the binary layout itself.
    slam::writeMapBinary(*map, withClouds, true);
    slam::writeMapBinary(*map, withoutClouds, false);
    for (const std::string name : {"b.bin", "b", "b.sparse.plys"}) {
        slam::saveMap(*map, path(name));
        EXPECT_EQ(test::readFileText(path(name)), withClouds.str()) << name;
    }
    // The "_" is replaced by "pcd" and "bin" in turn, so one call leaves two files and none under
    // the literal name.
    slam::saveMap(*map, path("c._"));
    EXPECT_EQ(test::readFileText(path("c.pcd")), PCD_DENSE);
    EXPECT_EQ(test::readFileText(path("c.bin")), withoutClouds.str());
    EXPECT_FALSE(fs::exists(path("c._")));
    // The ".sparse." rule looks at the name as given, before "_" is replaced. Here "pc._" is four
    // characters after it, so the cloud is dense with 3 points; in the next case "p._" is three
    // characters, so it is sparse with 1 point.
    slam::saveMap(*map, path("d.sparse.pc._"));
    EXPECT_NE(test::readFileText(path("d.sparse.pc.pcd")).find("POINTS 3\n"), std::string::npos);
    slam::saveMap(*map, path("e.sparse.p._"));
    EXPECT_NE(test::readFileText(path("e.sparse.p.pcd")).find("POINTS 1\n"), std::string::npos);
}

TEST(MapFilesSave, Failures) {
    const auto map = cloudMap();
    test::TemporaryDirectory directory;
    // The "missing" directory is never created, so opening any file inside it for writing fails.
    const std::string missing = (directory.path() / "missing" / "m").string();
    const auto failure = [&](const std::string &path) {
        return test::exceptionText<std::runtime_error>([&] { slam::saveMap(*map, path); });
    };
    EXPECT_EQ(failure(missing + ".ply"),
              "Tervalo error: failed to open " + missing + ".ply for writing");
    EXPECT_EQ(failure(missing + ".bin"),
              "Tervalo error: failed to open " + missing + ".bin for writing");
    // The cloud is opened before the binary map, so the message names the .pcd path.
    EXPECT_EQ(failure(missing + "._"),
              "Tervalo error: failed to open " + missing + ".pcd for writing");
    EXPECT_THROW(slam::saveMap(*map, ""), std::runtime_error);

    // The binary half of "._" fails after the cloud was written.
    const fs::path blocked = directory.path() / "blocked";
    // A directory that already has the target name makes opening the file fail while its parent
    // stays writable, which lets the .pcd half succeed first. That file is left in place when the
    // binary half throws.
    fs::create_directory(blocked.string() + ".bin");
    EXPECT_EQ(failure(blocked.string() + "._"), "Tervalo error: failed to write map");
    EXPECT_TRUE(fs::exists(blocked.string() + ".pcd"));

    // Format 3 matches none of the text formats. The message is compared character for character,
    // spelling included.
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { slam::writeMapText(*map, (directory.path() / "x").string(), 3, false); }),
              "Tervalo error: Unkown text format!");
}

TEST(MapFilesPoseTrail, Lines) {
    auto map = cloudMap();
    // Eigen's constructor takes w, x, y, z. Four halves give a unit quaternion (4 * 0.25 = 1) that
    // is exact in binary, so the JSON shows plain 0.5 values.
    map->keyFrame(1, false).pose = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5));
    map->keyFrame(2, false).time = 2.25;
    // Closures of key frame 3 are added as 2 then 1, while the output must list them as [1,2] with
    // the colours in the same order.
    map->addLoopClosure(3, 2).score = 0.5;
    map->addLoopClosure(3, 1).score = 1.5; // clamped to 1
    map->addLoopClosure(2, 1).score = 0.0;
    // The latest key frame gets no line in the trail; the final getline below fails because only
    // key frames 1 to 3 were written.
    map->createLatestKeyFrame(4);
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / "trail.jsonl").string();
    // With both transforms set to identity, the written poses equal the key-frame poses.
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    slam::savePoseTrailJson(*map, identity, identity, path);

    std::istringstream lines(test::readFileText(path));
    std::string line;
    std::getline(lines, line);
    // Closures are listed only on the key frame given first to addLoopClosure. Key frame 1 is the
    // target of two of them, yet its line has no loop-closure fields at all.
    EXPECT_EQ(line, R"({"id":1,"orientation":{"w":0.5,"x":0.5,"y":0.5,"z":0.5},)"
                    R"("position":{"x":1.0,"y":2.0,"z":3.0},"time":1.0})");
    std::getline(lines, line);
    EXPECT_EQ(line, R"({"id":2,"loopClosureIds":[1],"loopClosureLinkColors":["#ff0000"],)"
                    R"("orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
                    R"("position":{"x":0.0,"y":0.0,"z":0.0},"time":2.25})");
    std::getline(lines, line);
    // The link colour runs from red at score 0 to green at score 1. Score 0.5 gives 255 * 0.5 =
    // 127.5, cut to 127, hence 7f in both channels; 1.5 is clamped and gives pure green.
    EXPECT_NE(line.find(R"("loopClosureIds":[1,2],"loopClosureLinkColors":["#00ff00","#7f7f00"])"),
              std::string::npos)
        << line;
    EXPECT_FALSE(std::getline(lines, line));
}

TEST(MapFilesPoseTrail, TransformsAndFailures) {
    auto map = cloudMap();
    // The two transforms turn about different axes and also shift, so swapping them or leaving out
    // the inverse would change the result.
    const util::SE3 output = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(0, 0, 1),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));
    const util::SE3 camera = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(0.1, 0, 0),
        Eigen::Quaterniond(Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY())));
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / "trail.jsonl").string();
    slam::savePoseTrailJson(*map, output.matrix(), camera.matrix(), path);
    std::istringstream lines(test::readFileText(path));
    std::string line;
    std::getline(lines, line);
    const nlohmann::json first = nlohmann::json::parse(line);
    const util::SE3 written = util::SE3::fromTranslationRotation(
        Eigen::Vector3d(first["position"]["x"], first["position"]["y"], first["position"]["z"]),
        Eigen::Quaterniond(first["orientation"]["w"], first["orientation"]["x"],
                           first["orientation"]["y"], first["orientation"]["z"]));
    // The tolerance of 1e-12 also requires the JSON numbers to keep nearly full double precision;
    // rounding to a few decimals would fail here.
    EXPECT_TRUE(written.isApprox(map->keyFrame(1, false).pose * camera * output.inverse(), 1e-12));

    // An empty map gives an empty file; an unwritable path only warns.
    slam::savePoseTrailJson(*Map::create(), output.matrix(), camera.matrix(), path);
    EXPECT_EQ(test::readFileText(path), "");
    testing::internal::CaptureStderr();
    slam::savePoseTrailJson(*map, output.matrix(), camera.matrix(),
                            (directory.path() / "missing" / "trail.jsonl").string());
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Tervalo WARN: ", 0), 0u);
}

} // namespace
