/*
 * Tests the reconstruction from key frames to textured mesh, both as a direct call and through a
 * worker fed with map updates. Synthetic scenes are rendered into key frames, and reconstruct()
 * turns them into meshes that also serve as reference for the worker's output. For the worker,
 * images go in through addImageData before the map that names their key frames, update attaches
 * them and starts a build, and waitUntilIdle comes before a test reads that build's mesh. Several
 * checks compare stderr text word for word, so rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "config/generated_parameter_blocks.hpp"
#include "reconstruction/mesh.hpp"
#include "reconstruction/reconstruction.hpp"
#include "reconstruction/sync_reconstruction.hpp"
#include "tests/support/reconstruction_scene.hpp"
#include "tests/support/temporary_directory.hpp"

namespace {

namespace fs = std::filesystem;
using reconstruction::Mesh;
using tervalo::mapping::KeyFrame;

// A 1 m box seen from six key frames around and above it.
std::vector<KeyFrame> boxKeyFrames(const test::ColoredScene &box) {
    std::vector<KeyFrame> keyFrames;
    // The cameras stand 60 degrees apart on a circle of 2 m radius, 1.3 m up, so together they see
    // the four sides and the top but not the underside. The extra 0.2 rad turns the ring so that
    // no camera faces a side squarely.
    for (int k = 0; k < 6; ++k) {
        const double azimuth = k * M_PI / 3.0 + 0.2;
        const Eigen::Vector3d position(2.0 * std::cos(azimuth), 2.0 * std::sin(azimuth), 1.3);
        const test::PinholeView view =
            test::lookAt(position, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
        keyFrames.push_back(test::makeKeyFrame(k + 1, test::renderColoredView(box, view)));
    }
    return keyFrames;
}

// A plane 2 m in front of the camera, sampled every `stride` pixels.
KeyFrame planeKeyFrame(std::int64_t id, double distance = 2.0, int stride = 2) {
    const test::PinholeView view =
        test::lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitY());
    // The untilted normal -z points back at the camera in the origin; turning it by 0.35 rad,
    // about 20 degrees, makes the depth vary across the image.
    const Eigen::Vector3d normal =
        Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitY()) * Eigen::Vector3d(0, 0, -1);
    return test::makeKeyFrame(
        id,
        test::renderColoredView(test::makeColorPlane({0, 0, distance}, normal, 5.0), view, stride));
}

// Creates a new instance for each call, so two meshes compared in a test cannot share state
// through it.
Mesh reconstruct(const odometry::ParametersSlam &parameters,
                 const std::vector<KeyFrame> &keyFrames) {
    Mesh mesh;
    reconstruction::SyncReconstruction::create(parameters)->process(keyFrames, mesh);
    return mesh;
}

// enabled() starts from these settings too, so a change here also reaches the worker tests.
odometry::ParametersSlam texturing() {
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexture = true;
    parameters.reconstructionMaxTextureSize = 2048;
    return parameters;
}

// Judges each face by a single texel: the one at the mean of its three texture coordinates must
// show the colour the box has at the face's centroid.
TEST(Reconstruction, TexturedBoxMatchesTheBoxTexture) {
    const odometry::ParametersSlam parameters = texturing();
    const test::ColoredScene box = test::makeColorBox(0.5);
    const Mesh mesh = reconstruct(parameters, boxKeyFrames(box));
    ASSERT_FALSE(mesh.empty());
    ASSERT_FALSE(mesh.texture.empty());
    ASSERT_EQ(mesh.faceTextured.size(), mesh.faceVertices.size());
    // A mesh of a few faces could pass the share tested at the end by luck.
    ASSERT_GT(mesh.faceVertices.size(), 500u);
    std::size_t matching = 0;
    for (std::size_t f = 0; f < mesh.faceVertices.size(); ++f) {
        const reconstruction::MeshTriangle t = mesh.getTriangle(f, false);
        Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
        Eigen::Vector2d uv = Eigen::Vector2d::Zero();
        for (int k = 0; k < 3; ++k) {
            centroid +=
                Eigen::Vector3d(t.positions[k][0], t.positions[k][1], t.positions[k][2]) / 3.0;
            uv += Eigen::Vector2d(t.texCoords[k][0], t.texCoords[k][1]) / 3.0;
        }
        // A coordinate of exactly 1 would index one past the end: with 1024 columns it gives 1024,
        // which the clamp turns into 1023.
        const int col =
            std::clamp(static_cast<int>(uv.x() * mesh.texture.cols), 0, mesh.texture.cols - 1);
        // Texture coordinates count v from the bottom and image rows count from the top, hence 1 -
        // v: with 1000 rows, v = 0.25 reads row 750.
        const int row = std::clamp(static_cast<int>((1.0 - uv.y()) * mesh.texture.rows), 0,
                                   mesh.texture.rows - 1);
        const cv::Vec3b bgr = mesh.texture.at<cv::Vec3b>(row, col);
        // The box's colour changes by 100 levels per 0.5 m along each axis.
        const Eigen::Vector3d expected = box.color(centroid.cwiseMax(-0.5).cwiseMin(0.5));
        // The texel is stored as BGR and the scene colour is RGB, so the channels are swapped
        // here. At 200 levels per metre, the 24 levels allowed correspond to a shift of 12 cm
        // along an axis.
        if ((Eigen::Vector3d(bgr[2], bgr[1], bgr[0]) - expected).cwiseAbs().maxCoeff() <= 24.0)
            ++matching;
    }
    EXPECT_GE(matching, 0.9 * mesh.faceVertices.size());
}

TEST(Reconstruction, UnusableInputGivesAnEmptyMeshOrIsSkipped) {
    odometry::ParametersSlam parameters;
    EXPECT_TRUE(reconstruct(parameters, {}).empty());
    // Every point nearer than the minimum depth.
    EXPECT_TRUE(reconstruct(parameters, {planeKeyFrame(1, 0.25)}).empty());

    // The mesh of the one usable key frame alone, which the mixed list below has to reproduce
    // exactly.
    const Mesh plane = reconstruct(parameters, {planeKeyFrame(1)});
    ASSERT_FALSE(plane.empty());
    KeyFrame withoutPrimary = planeKeyFrame(2);
    // This reset acts on the frame set that copies of a key frame share, so each broken key frame
    // comes from its own planeKeyFrame call.
    withoutPrimary.frameSet->primaryFrame.reset();
    KeyFrame withoutCloud = planeKeyFrame(3, 3.0);
    withoutCloud.pointCloud.reset();
    // This key frame still has its cloud. Its plane is at 3 m instead of 2 m, so using it by
    // mistake would change the mesh.
    KeyFrame withoutFrameSet = planeKeyFrame(4, 3.0);
    withoutFrameSet.frameSet.reset();
    testing::internal::CaptureStderr();
    // The usable key frame stands second, so the run has to go on after a skipped one as well as
    // end with skipped ones.
    const Mesh skipping =
        reconstruct(parameters, {withoutPrimary, planeKeyFrame(1), withoutCloud, withoutFrameSet});
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(skipping.vertices, plane.vertices);
    EXPECT_EQ(skipping.faceVertices, plane.faceVertices);
    // A key frame without a frame set is counted among those without a primary frame, which makes
    // the counts 2 and 1.
    EXPECT_NE(warnings.find("Tervalo WARN: 2 key frames without a primary frame skipped"),
              std::string::npos);
    EXPECT_NE(warnings.find("Tervalo WARN: 1 key frames without a point cloud skipped"),
              std::string::npos);

    // Texturing needs at least one RGB image.
    KeyFrame withoutImage = planeKeyFrame(1);
    withoutImage.frameSet->rgbFrame.reset();
    testing::internal::CaptureStderr();
    // The run gives up the whole mesh here; it does not fall back to an untextured one.
    EXPECT_TRUE(reconstruct(texturing(), {withoutImage}).empty());
    // Equality instead of a search: the warning must be the sole output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tervalo WARN: no color data for texturization\n");
}

// The key frames as a mapper delivers them after their first output: frame
// sets of their own whose frames no longer hold images.
std::shared_ptr<tervalo::mapping::MapperOutput> mapperOutput(const std::vector<KeyFrame> &keyFrames,
                                                             bool final = false) {
    auto output = std::make_shared<tervalo::mapping::MapperOutput>();
    output->map = std::make_shared<tervalo::mapping::Map>();
    output->finalMap = final;
    for (const KeyFrame &keyFrame : keyFrames) {
        // Key frame, frame set and frame are each copied, so dropping the image below leaves the
        // caller's key frames whole for addImageData and for direct runs.
        auto copy = std::make_shared<KeyFrame>(keyFrame);
        auto frameSet = std::make_shared<test::SyntheticFrameSet>();
        frameSet->primaryFrame =
            std::make_shared<tervalo::mapping::Frame>(*keyFrame.frameSet->primaryFrame);
        frameSet->primaryFrame->image.reset();
        // Both pointers name the same frame, so an image attached to the RGB frame is also seen
        // through the primary frame.
        frameSet->rgbFrame = frameSet->primaryFrame;
        copy->frameSet = frameSet;
        output->map->keyFrames[keyFrame.id] = copy;
    }
    return output;
}

odometry::ParametersSlam enabled(const fs::path &meshPath = {}) {
    odometry::ParametersSlam parameters = texturing();
    parameters.reconstructionEnabled = true;
    parameters.reconstructionMeshPath = meshPath.string();
    return parameters;
}

TEST(Reconstruction, WorkerBuildsFromMapUpdatesAndSavesAtTheEnd) {
    odometry::ParametersSlam disabled;
    // Without reconstructionEnabled the result is a null pointer, not an idle worker, so callers
    // have to check it.
    EXPECT_EQ(reconstruction::Reconstruction::build(disabled), nullptr);

    const test::TemporaryDirectory directory;
    // The test does not create the "out" directory; saving has to.
    const odometry::ParametersSlam parameters = enabled(directory.path() / "out" / "box.obj");
    const std::vector<KeyFrame> keyFrames = boxKeyFrames(test::makeColorBox(0.5));
    // Declared outside the block because this mesh is compared after the worker is gone.
    std::shared_ptr<Mesh> first;
    {
        // Nothing waits for the final build explicitly: by the time the worker's destructor
        // returns at the end of this block, the files checked below must exist.
        auto reconstruction = reconstruction::Reconstruction::build(parameters);
        ASSERT_NE(reconstruction, nullptr);
        EXPECT_EQ(reconstruction->getLatestMesh(), nullptr);
        // As SLAM does: the newest key frame's images first, then the map.
        for (std::size_t k = 1; k <= keyFrames.size(); ++k) {
            reconstruction->addImageData(keyFrames[k - 1]);
            // One intermediate map with three key frames; the images of key frames 4 to 6 arrive
            // later and stay without a map until the final update.
            if (k != 3) continue;
            reconstruction->update(mapperOutput({keyFrames.begin(), keyFrames.begin() + k}));
            // update has to mark the work as pending before it returns. A flag set later by the
            // worker thread could still be false at this point.
            EXPECT_TRUE(reconstruction->isBusy());
            reconstruction->waitUntilIdle();
            EXPECT_FALSE(reconstruction->isBusy());
            first = reconstruction->getLatestMesh();
            ASSERT_NE(first, nullptr);
            EXPECT_FALSE(first->texture.empty());
        }
        // The final map: built before the worker stops, since a mesh path is set.
        reconstruction->update(mapperOutput(keyFrames, true));
    }
    const Mesh all = reconstruct(parameters, keyFrames);
    EXPECT_GT(all.faceVertices.size(), first->faceVertices.size());
    for (const char *name : {"box.obj", "box.mtl", "box.png"}) {
        EXPECT_TRUE(fs::exists(directory.path() / "out" / name)) << name;
    }
    std::ifstream obj(directory.path() / "out" / "box.obj");
    std::size_t faces = 0;
    // rfind with position 0 matches at the start of the line alone, so each face line adds 1 and
    // lines such as "vt" or "vn" add 0.
    for (std::string line; std::getline(obj, line);) faces += line.rfind("f ", 0) == 0;
    EXPECT_EQ(faces, all.faceVertices.size());
}

// Key frames without clouds give no faces: nothing is written, and the
// session says why instead of leaving an empty OBJ beside a blank texture.
TEST(Reconstruction, AReconstructionWithoutFacesSaysSoAndWritesNothing) {
    const test::TemporaryDirectory directory;
    const fs::path meshPath = directory.path() / "out" / "empty.obj";
    const odometry::ParametersSlam parameters = enabled(meshPath);
    // Capturing starts before the worker exists and stops after it is destroyed, so messages from
    // its shutdown are included.
    testing::internal::CaptureStderr();
    {
        auto reconstruction = reconstruction::Reconstruction::build(parameters);
        KeyFrame withoutCloud = planeKeyFrame(1);
        withoutCloud.pointCloud.reset();
        reconstruction->update(mapperOutput({withoutCloud}, true));
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Tervalo error: the dense reconstruction has no faces (no key frame gave usable "
                          "point-cloud samples); no mesh written to " + meshPath.string() + "\n"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(fs::exists(directory.path() / "out"));
}

TEST(Reconstruction, StoredImagesWaitForTheirKeyFrame) {
    const odometry::ParametersSlam parameters = enabled();
    auto reconstruction = reconstruction::Reconstruction::build(parameters);
    // Sampling every 8th pixel keeps the builds small; this test is about images, not about the
    // shape.
    const KeyFrame first = planeKeyFrame(1, 2.0, 8);
    const KeyFrame second = planeKeyFrame(2, 2.0, 8);
    reconstruction->addImageData(first);
    reconstruction->addImageData(second);
    // A second copy for the same id is not taken.
    KeyFrame other = second;
    // The pointer is of the base type, so the cast is needed to copy the whole synthetic frame
    // set. Frame set and frame are both copied to keep the next assignment away from `second`.
    other.frameSet = std::make_shared<test::SyntheticFrameSet>(
        *static_cast<test::SyntheticFrameSet *>(second.frameSet.get()));
    other.frameSet->rgbFrame =
        std::make_shared<tervalo::mapping::Frame>(*second.frameSet->rgbFrame);
    // A tiny grey image, so that the width and pixel checks below would fail if it replaced the
    // stored one.
    other.frameSet->rgbFrame->image = tervalo::Bitmap::create(8, 8, tervalo::ColorFormat::GRAY);
    reconstruction->addImageData(other);

    // The map does not hold key frame 2 yet: its image stays stored.
    auto output = mapperOutput({first});
    reconstruction->update(output);
    // Checked before waitUntilIdle: attaching is done when update returns, not at some point
    // during the build.
    EXPECT_TRUE(output->map->keyFrames.at(1)->frameSet->rgbFrame->image);
    reconstruction->waitUntilIdle();
    output = mapperOutput({first, second});
    reconstruction->update(output);
    // A stored image is handed out once. Key frame 1 received its image in the previous update, so
    // its fresh copy in this map gets none.
    EXPECT_FALSE(output->map->keyFrames.at(1)->frameSet->rgbFrame->image);
    const std::shared_ptr<tervalo::Bitmap> attached =
        output->map->keyFrames.at(2)->frameSet->rgbFrame->image;
    ASSERT_TRUE(attached);
    // A different bitmap with equal pixels: the worker keeps a copy and not the caller's image. A
    // maximum norm of 0 means that no pixel differs.
    EXPECT_NE(attached, second.frameSet->rgbFrame->image);
    EXPECT_EQ(attached->getWidth(), second.frameSet->rgbFrame->image->getWidth());
    EXPECT_EQ(cv::norm(attached->asOpenCV(false), second.frameSet->rgbFrame->image->asOpenCV(false),
                       cv::NORM_INF),
              0.0);
    reconstruction->waitUntilIdle();
    ASSERT_NE(reconstruction->getLatestMesh(), nullptr);
    EXPECT_FALSE(reconstruction->getLatestMesh()->texture.empty());

    // A frame set without an RGB frame makes the call itself throw, whereas the direct run above
    // answers missing images with a warning.
    KeyFrame withoutRgb = first;
    withoutRgb.frameSet = std::make_shared<test::SyntheticFrameSet>();
    EXPECT_THROW(reconstruction->addImageData(withoutRgb), std::runtime_error);
}

TEST(Reconstruction, AFullMeshPoolDropsBuildsWithoutEndingTheProcess) {
    odometry::ParametersSlam parameters;
    parameters.reconstructionEnabled = true;
    auto reconstruction = reconstruction::Reconstruction::build(parameters);
    const std::vector<KeyFrame> keyFrames{planeKeyFrame(1, 2.0, 16)};
    // Each pointer kept here stops its mesh from being reused, which is how the pool is used up.
    std::vector<std::shared_ptr<Mesh>> held;
    testing::internal::CaptureStderr();
    for (int build = 0; build < 101; ++build) {
        reconstruction->update(mapperOutput(keyFrames));
        // Waiting in each round gives every update a build of its own, so 100 rounds take 100
        // different meshes.
        reconstruction->waitUntilIdle();
        // After a dropped build this returns the mesh of the last successful one.
        held.push_back(reconstruction->getLatestMesh());
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    // The 101st build finds all 100 meshes held: it is dropped and reported.
    EXPECT_EQ(held[100], held[99]);
    EXPECT_NE(held[99], held[98]);
    EXPECT_NE(
        warnings.find("Tervalo WARN: dense reconstruction failed: Tervalo error: Allocator `Mesh "
                      "allocator` reached max capacity: 100."),
        std::string::npos);
    // A failed build must clear the busy state too, or waitUntilIdle could block for good.
    EXPECT_FALSE(reconstruction->isBusy());
    // Released meshes serve the next build.
    held.clear();
    reconstruction->update(mapperOutput(keyFrames));
    reconstruction->waitUntilIdle();
    EXPECT_FALSE(reconstruction->getLatestMesh()->empty());
}

} // namespace
