/*
 * Tests the read-only wrappers that expose point clouds and meshes as raw arrays and checked
 * single elements. Small clouds and a two-face mesh with easily predicted values are wrapped and
 * read back. Absent data gives a null pointer, while an index out of range throws. The mesh test
 * fills its mesh step by step behind existing wrappers, so its checks depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "api/mapping/mesh_wrapper.hpp"
#include "api/mapping/point_cloud_wrapper.hpp"
#include "reconstruction/mesh.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/temporary_directory.hpp"
#include "util/point_cloud.hpp"

namespace {

// Point i lies at (i, 2i, 3), so a value reveals its index. One channel gives grey 10 + i, three
// give (1, 2, i), and another count leaves the cloud without colours.
std::shared_ptr<util::PointCloud> cloud(int points, int channels, bool normals) {
    auto result = std::make_shared<util::PointCloud>();
    for (int i = 0; i < points; ++i) {
        result->points.emplace_back(i, 2.0f * i, 3.0f);
        if (normals) result->normals.emplace_back(0, 0, -1);
        if (channels == 1) result->colors.addGray(static_cast<std::uint8_t>(10 + i));
        if (channels == 3) result->colors.addRgb(1, 2, static_cast<std::uint8_t>(i));
    }
    return result;
}

TEST(PointCloudWrapper, EmptyAndPositionOnlyClouds) {
    const slam::PointCloudWrapper empty(cloud(0, 0, false));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);

    const slam::PointCloudWrapper plain(cloud(3, 0, false));
    EXPECT_FALSE(plain.hasNormals());
    EXPECT_EQ(plain.getNormalData(), nullptr);
    EXPECT_FALSE(plain.hasColors());
    EXPECT_EQ(plain.getRGB24Data(), nullptr);
    EXPECT_EQ(plain.getPositionData()[2].y, 4.0f);
    EXPECT_EQ(plain.getPosition(1).x, 1.0f);
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { plain.getPosition(3); }),
              "invalid vector subscript");
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { plain.getNormal(0); }),
              "invalid vector subscript");
}

TEST(PointCloudWrapper, ColoursAsRgb24) {
    const slam::PointCloudWrapper gray(cloud(4, 1, true));
    ASSERT_TRUE(gray.hasColors());
    EXPECT_TRUE(gray.hasNormals());
    EXPECT_EQ(gray.getNormalData()[3].z, -1.0f);
    EXPECT_EQ(gray.getRGB24(2), (std::array<std::uint8_t, 3>{12, 12, 12}));
    const std::uint8_t *data = gray.getRGB24Data();
    ASSERT_NE(data, nullptr);
    // A second call returns the same buffer, so a pointer obtained earlier stays usable.
    EXPECT_EQ(data, gray.getRGB24Data());
    // Grey is repeated for red, green and blue: bytes 0 to 2 are 10, bytes 9 to 11 are 13.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(data[i], 10 + i / 3);
    EXPECT_EQ(test::exceptionText<std::out_of_range>([&] { gray.getRGB24(4); }), "invalid vector subscript");

    const slam::PointCloudWrapper rgb(cloud(2, 3, false));
    EXPECT_EQ(rgb.getRGB24(1), (std::array<std::uint8_t, 3>{1, 2, 1}));
    EXPECT_EQ(rgb.getRGB24Data()[5], 1);
}

TEST(PointCloudWrapper, MeshWrapper) {
    auto mesh = std::make_shared<reconstruction::Mesh>();
    const slam::MeshWrapper empty(mesh);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.getPositionData(), nullptr);
    EXPECT_EQ(empty.getFaceVertices(), nullptr);
    test::TemporaryDirectory directory;
    const std::string path = (directory.path() / "empty.obj").string();
    empty.saveObj(path);
    // Saving an empty mesh writes no file, which lets the same path be used for the real save
    // below.
    EXPECT_FALSE(std::ifstream(path).good());

    mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh->faceVertices = {{0, 1, 2}, {1, 3, 2}};
    const slam::MeshWrapper plain(mesh);
    EXPECT_EQ(plain.vertexCount(), 4u);
    EXPECT_EQ(plain.faceCount(), 2u);
    EXPECT_EQ(plain.normalCount(), 0u);
    EXPECT_FALSE(plain.hasNormals());
    EXPECT_EQ(plain.getNormalData(), nullptr);
    EXPECT_EQ(plain.getFaceNormals(), nullptr);
    // Face indices are flat, three per face: element 4 is the middle corner of face {1, 3, 2}.
    EXPECT_EQ(plain.getFaceVertices()[4], 3u);
    EXPECT_EQ(plain.getPositionData()[3].y, 1.0f);

    // The wrapper `plain` already exists; it reads the shared mesh at each call, so the normals
    // show up in it.
    mesh->normals = {{0, 0, 1}};
    mesh->faceNormals = {{0, 0, 0}, {0, 0, 0}};
    const slam::MeshWrapper::Triangle triangle = plain.getTriangle(1);
    EXPECT_EQ(triangle.positions[1].x, 1.0f);
    EXPECT_EQ(triangle.positions[1].y, 1.0f);
    EXPECT_NEAR(std::abs(triangle.normals[0].z), 1.0f, 1e-6);
    EXPECT_EQ(plain.normalCount(), 1u);
    EXPECT_NE(plain.getFaceNormals(), nullptr);
    EXPECT_THROW(plain.getTriangle(2), std::out_of_range);
    plain.saveObj(path);
    EXPECT_TRUE(std::ifstream(path).good());
}

} // namespace
