/*
 * Checks mesh export to OBJ, MTL and PNG down to exact file text and decoded pixels, along with
 * per-face attribute lookup, clearing and the mesh pool. Small builders supply a two-triangle
 * quad, bare or textured, and the export tests write into temporary directories and read the files
 * back. PNGs are decoded without colour conversion, so the stored format itself can be compared.
 * The failure test matches exception messages and then inspects the directory, because what stays
 * on disk matters as much as the error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <lodepng.h>
#include <opencv2/core.hpp>

#include "reconstruction/mesh.hpp"
#include "reconstruction/mesh_pool.hpp"
#include "reconstruction/png_writer.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tests/support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using reconstruction::Mesh;

std::vector<std::string> filesIn(const fs::path &directory) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to compare with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Two triangles over four vertices, with numbers that show the precision.
Mesh quadMesh() {
    Mesh mesh;
    // At six digits the first vertex prints as 1e-05 and 1.23457, at eight as 9.9999997e-06 and
    // 1.2345679, so the text reveals which precision was used.
    mesh.vertices = {{0.5f, 1e-05f, 1.23456789f}, {1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, -2.5f}};
    // Indices count from 0 here and from 1 in the OBJ text: {0, 2, 3} becomes "f 1 3 4".
    mesh.faceVertices = {{0, 1, 2}, {0, 2, 3}};
    return mesh;
}

// Takes one bit per face, here two; the failure test passes a shorter list on purpose. The texture
// has 2 rows and 3 columns in OpenCV's B, G, R channel order.
Mesh texturedQuadMesh(std::vector<bool> bits) {
    Mesh mesh = quadMesh();
    mesh.texCoords = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
    mesh.faceTexCoords = {{0, 1, 2}, {0, 2, 3}};
    mesh.faceTextured = std::move(bits);
    mesh.texture = cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    return mesh;
}

// The error starts at 1, so a file that could not be loaded never looks like a successful decode.
struct DecodedPng {
    unsigned error = 1;
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    LodePNGColorType colorType = LCT_GREY;
    unsigned bitDepth = 0;
};

DecodedPng decodePng(const fs::path &path) {
    DecodedPng png;
    std::vector<unsigned char> file;
    if (lodepng::load_file(file, path.string()) != 0) return png;
    lodepng::State state;
    // By default lodepng converts to 8-bit RGBA. With conversion off, the pixels keep the colour
    // type and bit depth stored in the file, which the tests compare.
    state.decoder.color_convert = 0;
    png.error = lodepng::decode(png.pixels, png.width, png.height, state, file);
    png.colorType = state.info_png.color.colortype;
    png.bitDepth = state.info_png.color.bitdepth;
    return png;
}

TEST(MeshExport, UntexturedMeshIsOneObjAtSixDigits) {
    test::TemporaryDirectory directory;
    // Declared after the directory it refers to, and therefore destroyed before it.
    test::WorkingDirectory inside(directory.path());
    // No directory part: the working directory.
    quadMesh().saveObj("mesh.obj");
    EXPECT_EQ(filesIn(directory.path()), std::vector<std::string>{"mesh.obj"});
    EXPECT_EQ(test::readFileText(directory.path() / "mesh.obj"),
              "v 0.5 1e-05 1.23457\n"
              "v 1 0 0\n"
              "v 1 1 0\n"
              "v 0 1 -2.5\n"
              "f 1 2 3\n"
              "f 1 3 4\n");
}

TEST(MeshExport, TexturedMeshWritesMtlPngAndMaterialAfterUntexturedFaces) {
    struct Case {
        std::vector<bool> bits;
        std::string faces;
    };
    // Faces without the material bit come first, so file order can differ from mesh order: with
    // {true, false}, face 1 is written before face 0. Untextured faces keep their texture
    // coordinate indices, and the usemtl line appears even when no face follows it.
    const std::vector<Case> cases = {
        {{true, true}, "usemtl texture 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n"},
        {{false, false}, "f 1/1 2/2 3/3\nf 1/1 3/3 4/4\nusemtl texture 1\n"},
        {{true, false}, "f 1/1 3/3 4/4\nusemtl texture 1\nf 1/1 2/2 3/3\n"},
    };
    for (const Case &c : cases) {
        // A fresh directory for each case, so the listing below cannot contain files of an earlier
        // one.
        test::TemporaryDirectory directory;
        // Missing directories are created; the MTL names the PNG without them.
        texturedQuadMesh(c.bits).saveObj((directory.path() / "dir/sub/out.obj").string());
        const fs::path folder = directory.path() / "dir/sub";
        EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"out.mtl", "out.obj", "out.png"}));
        // The name after newmtl must equal the one in the OBJ's usemtl line, or a reader cannot
        // link the faces to the texture.
        EXPECT_EQ(test::readFileText(folder / "out.mtl"),
                  "newmtl texture 1\n"
                  "Ka 1.000 1.000 1.000\n"
                  "Kd 1.000000 1.000000 1.000000\n"
                  "Tr 1.000000\n"
                  "illum 1\n"
                  "Ns 0.000000\n"
                  "map_Kd out.png\n");
        // With a texture the coordinates carry eight significant digits, against six in the
        // untextured export.
        EXPECT_EQ(test::readFileText(folder / "out.obj"),
                  "mtllib out.mtl\n"
                  "v 0.5 9.9999997e-06 1.2345679\n"
                  "v 1 0 0\n"
                  "v 1 1 0\n"
                  "v 0 1 -2.5\n"
                  "vt 0 0\n"
                  "vt 1 0\n"
                  "vt 1 1\n"
                  "vt 0 1\n" +
                      c.faces);
    }
}

TEST(MeshExport, CornerFormatsFollowTheIndexArrays) {
    struct Case {
        bool texCoords;
        bool normals;
        std::string face;
    };
    // Corners read position/texture/normal. Without texture coordinates the middle slot stays
    // empty but both slashes remain, as in 1//2, so that the last number still means a normal.
    const std::vector<Case> cases = {
        {false, false, "f 1 2 3\n"},
        {true, false, "f 1/3 2/2 3/1\n"},
        {false, true, "f 1//2 2//2 3//2\n"},
        {true, true, "f 1/3/2 2/2/2 3/1/2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.face);
        Mesh mesh;
        mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        mesh.faceVertices = {{0, 1, 2}};
        if (c.texCoords) {
            mesh.texCoords = {{0, 0}, {1, 0}, {0, 1}};
            // The reversed order tells texture indices from position indices: corner 0 must print
            // 1/3, not 1/1.
            mesh.faceTexCoords = {{2, 1, 0}};
        }
        if (c.normals) {
            mesh.normals = {{1, 0, 0}, {0, 0, 1}};
            // All corners use normal 1, the second one, which prints as 2 and so differs from the
            // position index on two of the three corners.
            mesh.faceNormals = {{1, 1, 1}};
        }
        test::TemporaryDirectory directory;
        const fs::path path = directory.path() / "m.obj";
        mesh.saveObj(path.string());
        const std::string text = test::readFileText(path);
        // Guards the subtraction below, which is unsigned and would wrap for a text shorter than
        // the face line.
        ASSERT_GE(text.size(), c.face.size());
        // Only the end of the file is compared, because the lines before the face vary with the
        // case.
        EXPECT_EQ(text.substr(text.size() - c.face.size()), c.face);
        EXPECT_EQ(text.find("vn 0 0 1\n") != std::string::npos, c.normals);
    }
}

TEST(MeshExport, PngStoresEachSupportedTypeAsPngExpects) {
    cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
    // A single odd pixel in the last row and column exposes wrong row or column handling. Its B,
    // G, R values 1, 2, 3 must come back as 3, 2, 1 at the very end.
    bgr.at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 2, 3);
    // Only blue and red trade places; alpha stays last, so 10, 20, 30, 40 becomes 30, 20, 10, 40.
    cv::Mat bgra(1, 2, CV_8UC4, cv::Scalar(10, 20, 30, 40));
    cv::Mat gray(2, 2, CV_8UC1, cv::Scalar(7));
    cv::Mat gray16(1, 2, CV_16UC1);
    // PNG stores 16-bit samples high byte first, so 0x1234 must be read back as 0x12, 0x34
    // whatever the byte order of the machine.
    gray16.at<std::uint16_t>(0, 0) = 0x1234;
    gray16.at<std::uint16_t>(0, 1) = 0xabcd;
    // A view into a larger image: its rows are not contiguous.
    cv::Mat wide(3, 4, CV_8UC1);
    for (int y = 0; y < 3; ++y) {
        // Each value encodes its position, so the 2x2 view at (1, 1) holds 11, 12, 21, 22. Reading
        // it as one contiguous block would give 11, 12, 13, 20 instead.
        for (int x = 0; x < 4; ++x) wide.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(10 * y + x);
    }
    struct Case {
        cv::Mat image;
        LodePNGColorType colorType;
        unsigned bitDepth;
        std::vector<unsigned char> pixels;
    };
    const std::vector<Case> cases = {
        {bgr, LCT_RGB, 8, {30, 20, 10, 30, 20, 10, 30, 20, 10, 30, 20, 10, 30, 20, 10, 3, 2, 1}},
        {bgra, LCT_RGBA, 8, {30, 20, 10, 40, 30, 20, 10, 40}},
        {gray, LCT_GREY, 8, {7, 7, 7, 7}},
        {gray16, LCT_GREY, 16, {0x12, 0x34, 0xab, 0xcd}},
        {wide(cv::Rect(1, 1, 2, 2)), LCT_GREY, 8, {11, 12, 21, 22}},
    };
    test::TemporaryDirectory directory;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path path = directory.path() / ("t" + std::to_string(i) + ".png");
        reconstruction::writePng(cases[i].image, path.string());
        const DecodedPng png = decodePng(path);
        ASSERT_EQ(png.error, 0u);
        // cv::Mat takes rows before columns, so the 2 x 3 image must be 3 pixels wide and 2 high.
        EXPECT_EQ(png.width, static_cast<unsigned>(cases[i].image.cols));
        EXPECT_EQ(png.height, static_cast<unsigned>(cases[i].image.rows));
        EXPECT_EQ(png.colorType, cases[i].colorType);
        EXPECT_EQ(png.bitDepth, cases[i].bitDepth);
        EXPECT_EQ(png.pixels, cases[i].pixels);
    }
    EXPECT_EQ(test::exceptionText<std::runtime_error>(
                  [&] { reconstruction::writePng(cv::Mat(2, 2, CV_32FC1), (directory.path() / "f.png").string()); }),
              "Tervalo error: unsupported image type");
    // The texture of the exported mesh, B = 10, G = 20, R = 30, is stored as R, G, B.
    texturedQuadMesh({true, true}).saveObj((directory.path() / "q.obj").string());
    const DecodedPng texture = decodePng(directory.path() / "q.png");
    // 2 rows * 3 columns * 3 channels = 18 bytes; the check also keeps the iterator range below
    // within bounds.
    ASSERT_EQ(texture.pixels.size(), 18u);
    EXPECT_EQ(std::vector<unsigned char>(texture.pixels.begin(), texture.pixels.begin() + 3),
              (std::vector<unsigned char>{30, 20, 10}));
}

TEST(MeshExport, FailuresLeaveNoHalfExport) {
    test::TemporaryDirectory directory;
    const fs::path root = directory.path();
    { std::ofstream(root / "plain") << "x"; }
    // "plain" is a regular file, so no directory can be created beneath it.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { quadMesh().saveObj((root / "plain/sub/m.obj").string()); }),
              "Tervalo error: Could not create directory: " + (root / "plain/sub/").string());

    // An earlier export stays whole when the texture cannot be written.
    { std::ofstream(root / "m.obj") << "old"; }
    // A directory under the PNG's name makes writing the image fail without relying on file
    // permissions.
    fs::create_directory(root / "m.png");
    const std::string png = (root / "m.png").string();
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { texturedQuadMesh({true, true}).saveObj((root / "m.obj").string()); }),
              "Tervalo error: Failed to save image " + png + ".");
    // The old text and the absent MTL show that a texture failure must surface before either of
    // the other files takes its final name.
    EXPECT_EQ(test::readFileText(root / "m.obj"), "old");
    EXPECT_FALSE(fs::exists(root / "m.mtl"));

    // An OBJ that cannot be written is reported, not skipped.
    fs::create_directory(root / "taken.obj");
    // The same trick with a directory in the OBJ's place. The mesh has no texture, so the OBJ is
    // the only file that can fail.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { quadMesh().saveObj((root / "taken.obj").string()); }),
              "Tervalo error: Could not write file: " + (root / "taken.obj").string());

    // A textured mesh missing a face's material bit writes nothing.
    EXPECT_THROW(texturedQuadMesh({true}).saveObj((root / "short.obj").string()), std::out_of_range);
    Mesh badIndex = quadMesh();
    // Four vertices allow indices 0 to 3, so 4 is the first one out of range.
    badIndex.faceVertices[1][2] = 4;
    // std::out_of_range derives from std::logic_error, so the std::runtime_error used in the
    // checks above would not match it.
    EXPECT_THROW(badIndex.saveObj((root / "bad.obj").string()), std::out_of_range);
    EXPECT_FALSE(fs::exists(root / "short.obj"));
    // The missing PNG shows that the material bits have to be checked before the texture is
    // written.
    EXPECT_FALSE(fs::exists(root / "short.png"));
    EXPECT_FALSE(fs::exists(root / "bad.obj"));
    // No temporary files are left behind.
    for (const std::string &name : filesIn(root)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(MeshTriangle, ResolvesEveryAttributeOfAFace) {
    Mesh mesh;
    // Vertex 3 lies on the line from vertex 0 to vertex 1, so the second face has no area; the
    // normal check further down depends on that.
    mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}};
    mesh.faceVertices = {{0, 1, 2}, {0, 1, 3}};
    // Bare faces: zero attributes, weight 1, no material bit.
    reconstruction::MeshTriangle bare = mesh.getTriangle(0, true);
    EXPECT_EQ(bare.positions[2], (std::array<float, 3>{0, 2, 0}));
    EXPECT_EQ(bare.normals[0], (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(bare.colors[1], (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(bare.texCoords[2], (std::array<float, 2>{0, 0}));
    EXPECT_EQ(bare.weight, 1.0f);
    // The value has three states: -1 when the mesh holds no material bits, otherwise 0 or 1 for
    // the face's own bit.
    EXPECT_EQ(bare.textured, -1);

    mesh.normals = {{1, 0, 0}, {0, 1, 0}};
    mesh.faceNormals = {{0, 1, 0}, {1, 1, 1}};
    // Gray 51 is expected back as 51 / 255 = 0.2 in all three channels.
    mesh.colors.addGray(51);
    mesh.colors.addGray(255);
    mesh.faceColors = {{0, 1, 0}, {1, 1, 1}};
    mesh.texCoords = {{0.25f, 0.75f}};
    mesh.faceTexCoords = {{0, 0, 0}, {0, 0, 0}};
    mesh.faceWeights = {0.5f, 0.25f};
    mesh.faceTextured = {false, true};
    // With false the stored normals are used; with true the normal is computed from the positions.
    reconstruction::MeshTriangle full = mesh.getTriangle(0, false);
    EXPECT_EQ(full.normals[1], (std::array<float, 3>{0, 1, 0}));
    EXPECT_EQ(full.colors[0], (std::array<float, 3>{0.2f, 0.2f, 0.2f}));
    EXPECT_EQ(full.texCoords[1], (std::array<float, 2>{0.25f, 0.75f}));
    EXPECT_EQ(full.weight, 0.5f);
    EXPECT_EQ(full.textured, 0);
    // The face normal replaces the stored ones; a degenerate face gives zero.
    EXPECT_EQ(mesh.getTriangle(0, true).normals[2], (std::array<float, 3>{0, 0, 1}));
    // The edges (2, 0, 0) and (1, 0, 0) are parallel and their cross product is zero. Dividing by
    // its length would give NaN, which would fail the comparison with zero.
    reconstruction::MeshTriangle flat = mesh.getTriangle(1, true);
    EXPECT_EQ(flat.normals[0], (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(flat.textured, 1);

    // The mesh has two faces, so index 2 is one past the end.
    EXPECT_THROW(mesh.getTriangle(2, false), std::out_of_range);
    // One bit for two faces: the list is in use but has no entry for face 1.
    mesh.faceTextured = {false};
    EXPECT_THROW(mesh.getTriangle(1, false), std::out_of_range);
    // With the bits gone, the short list can no longer be the cause of the next exception; only
    // the colour index 2, past the two stored colours, is left.
    mesh.faceTextured.clear();
    mesh.faceColors[1] = {0, 2, 0};
    EXPECT_THROW(mesh.getTriangle(1, false), std::out_of_range);
}

TEST(MeshTriangle, ClearEmptiesEverything) {
    Mesh mesh = texturedQuadMesh({true, false});
    // The textured quad has neither colours nor weights, so both are filled first to give clear()
    // something to remove.
    mesh.colors.addRgb(1, 2, 3);
    mesh.faceWeights = {1.0f, 2.0f};
    EXPECT_FALSE(mesh.empty());
    mesh.clear();
    EXPECT_TRUE(mesh.empty());
    EXPECT_TRUE(mesh.faceVertices.empty() && mesh.faceTexCoords.empty() && mesh.texCoords.empty());
    EXPECT_TRUE(mesh.faceWeights.empty() && mesh.faceTextured.empty() && mesh.texture.empty());
    EXPECT_EQ(mesh.colors.channels(), 0);
    EXPECT_EQ(mesh.colors.size(), 0u);
}

TEST(MeshTriangle, PoolHandsOutMeshesUpToItsLimit) {
    std::unique_ptr<util::Allocator<Mesh>> pool = reconstruction::createMeshPool();
    EXPECT_EQ(pool->size(), 0u);
    // Holding the pointers keeps all 100 meshes in use, so the next request cannot be met by a
    // returned one and has to hit the limit.
    std::vector<std::shared_ptr<Mesh>> held;
    for (int i = 0; i < 100; ++i) held.push_back(pool->acquire());
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { pool->acquire(); }),
              "Tervalo error: Allocator `Mesh allocator` reached max capacity: 100.");
}

} // namespace
