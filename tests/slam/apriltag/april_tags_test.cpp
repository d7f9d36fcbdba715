/*
 * Tests AprilTag support from the definition file to the landmarks in the map. The first tests
 * feed good and bad JSON definitions and settings and compare the error texts. The others draw a
 * tag36h11 tag as a pinhole camera would see it, so the true pose is known, and pass the image
 * either to AprilTag::process on a hand-made map or through whole SLAM steps watched by
 * LandmarkProbe. A key frame has to be created before process, which records its observations
 * there. Depth images and a second camera are covered at the end.
 */
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

extern "C" {
#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
}

#include "config/parameters.hpp"
#include "slam/april_tag.hpp"
#include "slam/apriltag/april_tag_definition.hpp"
#include "slam/apriltag/april_tag_detector.hpp"
#include "slam/map/map.hpp"
#include "slam/sync_slam.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/frame_set_builder.hpp"
#include "tests/support/temporary_directory.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "util/bitmap.hpp"

namespace {

const std::string IDENTITY = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// The temporary stream closes at the end of its statement, so the text is written out before the
// path is returned. An existing file of that name is overwritten.
std::string writeFile(const test::TemporaryDirectory &dir, const std::string &name, const std::string &text) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
}

// The arguments are pasted in as raw JSON, which lets a test pass true, 4.7 or an object where
// another type belongs; a family given as text has to bring its own quotes.
std::string tag(const std::string &id, const std::string &matrix = IDENTITY, const std::string &family = "\"tag36h11\"") {
    return "{\"id\": " + id + ", \"size\": 0.3, \"family\": " + family + ", \"tagToWorld\": " + matrix + "}";
}

TEST(AprilTags, DefinitionFileErrors) {
    test::TemporaryDirectory dir;
    struct Case {
        const char *name;
        std::string text;
        std::string expected; // "%s" stands for the path
    };
    // The ids 4.7 and true are converted to 4 and 1 before the duplicate check. The matrix has to
    // be a proper rigid motion: a reflection, a scale of 1.01 or a last entry off by 1e-7 is
    // refused.
    const Case cases[] = {
        {"not json", "[{", "Could not parse json file: %s"},
        {"missing family on the third", "[" + tag("1") + "," + tag("2") + ",{\"id\":3,\"size\":1,\"tagToWorld\":" + IDENTITY + "}]",
         "An AprilTag in %s is missing field 'family'"},
        {"not an object", "[5]", "An AprilTag in %s is missing field 'id'"},
        {"same id twice", "[" + tag("4") + "," + tag("4") + "]", "AprilTag with id=4 is defined multiple times in %s"},
        {"float id truncated", "[" + tag("4") + "," + tag("4.7") + "]", "AprilTag with id=4 is defined multiple times in %s"},
        {"true is 1", "[" + tag("1") + "," + tag("true") + "]", "AprilTag with id=1 is defined multiple times in %s"},
        {"reflection", "[" + tag("7", "[[-1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]",
         "AprilTag with id=7 has invalid invalid tagToWorld transformation matrix!"},
        {"scaled", "[" + tag("7", "[[1.01,0,0,0],[0,1.01,0,0],[0,0,1.01,0],[0,0,0,1]]") + "]",
         "AprilTag with id=7 has invalid invalid tagToWorld transformation matrix!"},
        {"bottom row", "[" + tag("7", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1.0000001]]") + "]",
         "AprilTag with id=7 has invalid invalid tagToWorld transformation matrix!"},
        {"matrix object", "[" + tag("7", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4}") + "]",
         "An AprilTag in %s has an invalid value for field 'tagToWorld'"},
        {"matrix text entry", "[" + tag("7", "[[1,0,0,0],[0,1,0,0],[0,0,1,\"x\"],[0,0,0,1]]") + "]",
         "An AprilTag in %s has an invalid value for field 'tagToWorld'"},
        {"family not text", "[" + tag("7", IDENTITY, "3") + "]", "An AprilTag in %s has an invalid value for field 'family'"},
        {"id not a number", "[" + tag("\"7\"") + "]", "An AprilTag in %s has an invalid value for field 'id'"},
        {"not an array", "{}", "AprilTag definition file %s must hold a JSON array"},
    };
    // These cases share one file name, so each file must be read before the next is written.
    for (const Case &c : cases) {
        const std::string path = writeFile(dir, "tags.json", c.text);
        std::string expected = "Tervalo error: " + c.expected;
        const auto at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(test::exceptionText([&] { slam::readAprilTagDefinitions(path); }), expected) << c.name;
    }
    // Wrong lengths fail an internal check (still an exception, never an abort).
    const std::string shortRow = writeFile(dir, "short.json", "[" + tag("7", "[[1,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]");
    // rfind with position 0 tests for a prefix; the rest of the internal message is left open.
    EXPECT_EQ(test::exceptionText([&] { slam::readAprilTagDefinitions(shortRow); }).rfind("Tervalo error: x:", 0), 0u);
    const std::string missing = (dir.path() / "absent.json").string();
    EXPECT_EQ(test::exceptionText([&] { slam::readAprilTagDefinitions(missing); }), "Tervalo error: Cannot open file: " + missing);

    // Accepted: an identity rotation with any translation; an empty array.
    const std::string good = writeFile(dir, "good.json", "[" + tag("2.9", "[[1,0,0,5],[0,1,0,-3],[0,0,1,100],[0,0,0,1]]") + "]");
    const auto definitions = slam::readAprilTagDefinitions(good);
    ASSERT_EQ(definitions.size(), 1u);
    // The 2.9 is truncated, not rounded.
    EXPECT_EQ(definitions[0].id, 2);
    EXPECT_EQ(definitions[0].family, "tag36h11");
    EXPECT_FLOAT_EQ(definitions[0].size, 0.3f);
    EXPECT_TRUE(definitions[0].tagToWorld.translation().isApprox(Eigen::Vector3d(5, -3, 100)));
    // Reading an empty array is no error; AprilTag::create is what refuses a file without markers,
    // as the next test shows.
    EXPECT_TRUE(slam::readAprilTagDefinitions(writeFile(dir, "empty.json", "[]")).empty());
}

TEST(AprilTags, ComponentRefusesBadSetups) {
    test::TemporaryDirectory dir;
    odometry::Parameters parameters;
    parameters.slam.aprilTagsEnabled = true;
    struct Case {
        std::string file;
        std::string family;
        std::string expected;
    };
    const Case cases[] = {
        {"[]", "", "Tervalo error: AprilTag: 0 markers defined in %s!"},
        {"[" + tag("1") + "," + tag("2", IDENTITY, "\"tag25h9\"") + "]", "", "Tervalo error: All AprilTags must have the same family!"},
        {"", "tag99h1", "Tervalo error: Unrecognized tag family name: tag99h1."},
    };
    for (const Case &c : cases) {
        // An empty file text means no path is set, so the family then comes from the parameters
        // instead of the definitions.
        parameters.slam.aprilTagPath = c.file.empty() ? "" : writeFile(dir, "tags.json", c.file);
        parameters.slam.aprilTagFamily = c.family;
        std::string expected = c.expected;
        const auto at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, parameters.slam.aprilTagPath);
        EXPECT_EQ(test::exceptionText([&] { slam::AprilTag::create(parameters, nullptr); }), expected);
    }
    // Corner ids run from 0 to 3.
    EXPECT_EQ(test::exceptionText([] { slam::aprilTagCorner(4, 1.0f); }), "Tervalo error: AprilTag: invalid corner id: 4");
}

// A tag36h11 of edge `size` seen by a 320 x 240 pinhole camera (f = 200)
// with the tag frame mapped into camera coordinates by `tagToCamera`;
// 4 x 4 samples per pixel.
cv::Mat renderTag(int id, double size, const Eigen::Matrix4d &tagToCamera, const test::PinholeView &view) {
    // Ray-casts the tag: each pixel sample becomes a viewing ray, the ray is cut with the tag
    // plane, and the point hit is looked up in the library's own pattern image. The caller has to
    // place the tag in front of the camera and not edge-on, as neither is checked here.
    apriltag_family_t *family = tag36h11_create();
    image_u8_t *pattern = apriltag_to_image(family, id);
    // The black border spans cells 1 to 8 of the 10-cell pattern.
    const double cells = double(family->width_at_border);
    // The pattern is 10 cells wide and the border 8, so offset is 1, the rim on each side.
    const int offset = (pattern->width - family->width_at_border) / 2;
    const Eigen::Matrix3d r = tagToCamera.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = tagToCamera.topRightCorner<3, 1>();
    cv::Mat image(view.height, view.width, CV_8UC1);
    for (int y = 0; y < view.height; ++y) {
        for (int x = 0; x < view.width; ++x) {
            double sum = 0.0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    // The samples sit at -0.375, -0.125, 0.125 and 0.375 around the pixel
                    // coordinate, so whole numbers mark pixel centres. The ray has z = 1, which
                    // makes depth below a z distance.
                    const Eigen::Vector3d ray((x + (sx + 0.5) / 4.0 - 0.5 - view.cx) / view.fx,
                                              (y + (sy + 0.5) / 4.0 - 0.5 - view.cy) / view.fy, 1.0);
                    // Intersect the ray with the tag's z = 0 plane.
                    const Eigen::Vector3d normal = r.col(2);
                    // Solves normal . (depth * ray - t) = 0 for depth; t is the tag centre and
                    // lies in the plane.
                    const double depth = normal.dot(t) / normal.dot(ray);
                    // The transpose undoes the rotation, taking the hit point from camera to tag
                    // coordinates.
                    const Eigen::Vector3d onTag = r.transpose() * (depth * ray - t);
                    // size covers the black border only: for size 0.3, x = -0.15 gives u = 1 and x
                    // = 0.15 gives u = 9.
                    const double u = (onTag.x() / size + 0.5) * cells + offset;
                    const double v = (onTag.y() / size + 0.5) * cells + offset;
                    double value = 255.0;
                    // The test for negative values has to come before the cast, because int(-0.5)
                    // is 0 and would read the first cell. Points beyond the pattern stay white.
                    if (u >= 0 && v >= 0 && u < pattern->width && v < pattern->height) {
                        // Rows are stride bytes apart, which may be more than the width.
                        value = pattern->buf[int(v) * pattern->stride + int(u)];
                    }
                    sum += value;
                }
            }
            image.at<std::uint8_t>(y, x) = std::uint8_t(std::lround(sum / 16.0));
        }
    }
    // image_u8_destroy is not exported by Debian's library build.
    std::free(pattern->buf);
    std::free(pattern);
    tag36h11_destroy(family);
    return image;
}

// AprilTag detection on, detections recorded as landmarks, definitions from
// `path` (none when empty).
odometry::Parameters landmarkParameters(bool stereo, const std::string &path) {
    odometry::Parameters parameters;
    parameters.tracker.useStereo = stereo;
    parameters.slam.aprilTagsEnabled = true;
    parameters.slam.useLandmarks = true;
    parameters.slam.aprilTagPath = path;
    return parameters;
}

// A map whose camera 0 is the pinhole camera of `view`.
std::unique_ptr<slam::Map> mapWithCamera(const test::PinholeView &view) {
    auto map = slam::Map::create();
    // The order is fx, fy, cx, cy, and the 4 passed below is their number.
    const double intrinsics[4] = {view.fx, view.fy, view.cx, view.cy};
    map->addCamera(0).model = slam::Camera::Model::create(1, intrinsics, 4);
    return map;
}

TEST(AprilTags, RenderedTagBecomesALandmark) {
    test::TemporaryDirectory dir;
    // Tag 5 stands 2 m above the map origin; the map frame is the tag frame shifted.
    odometry::Parameters parameters = landmarkParameters(
        false, writeFile(dir, "tags.json", "[" + tag("5", "[[1,0,0,0],[0,1,0,0],[0,0,1,2],[0,0,0,1]]") + "]"));
    const test::PinholeView view;
    test::FrameSetBuilder builder(parameters, {view});

    // The true tag pose: turned by 0.25 rad, about 14 degrees, and 1 m ahead, slightly off the
    // axis.
    Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
    tagToCamera.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.25, Eigen::Vector3d(0.3, 1.0, 0.1).normalized()).toRotationMatrix();
    tagToCamera.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.03, 1.0);
    auto frameSet = builder.make({renderTag(5, 0.3, tagToCamera, view)});

    auto map = mapWithCamera(view);
    // process writes to the latest key frame, so one has to exist first.
    map->createLatestKeyFrame(1);
    auto aprilTag = slam::AprilTag::create(parameters, nullptr);
    aprilTag->process(*frameSet, *map);

    ASSERT_TRUE(map->hasLandmark(5));
    const slam::Landmark &landmark = map->landmark(5);
    ASSERT_EQ(landmark.corners.size(), 4u);
    // Corner 0 is (-0.15, 0.15, 0) in the tag frame, and tagToWorld adds 2 in z. The value follows
    // from the definition, not from the image, hence the tight tolerance.
    EXPECT_TRUE(landmark.corners[0].isApprox(Eigen::Vector3d(-0.15, 0.15, 2.0), 1e-6));
    ASSERT_TRUE(map->hasLandmarkObservation(1, 5, 0));
    const slam::LandmarkObservation &o = map->landmarkObservation(1, 5, 0);
    EXPECT_TRUE(o.hasPose);
    EXPECT_TRUE(o.poseConsistent);
    EXPECT_FLOAT_EQ(o.size, 0.3f);
    EXPECT_EQ(o.corners.size(), 4u);
    // The observation's pose maps camera into tag coordinates.
    const Eigen::Matrix4d estimated = o.pose.inverse().matrix();
    EXPECT_LT((estimated.topRightCorner<3, 1>() - tagToCamera.topRightCorner<3, 1>()).norm(), 0.01);
    // Equal rotations give the identity here, so the angle left over is the estimation error.
    const Eigen::Matrix3d rotationError = estimated.topLeftCorner<3, 3>().transpose() * tagToCamera.topLeftCorner<3, 3>();
    EXPECT_LT(Eigen::AngleAxisd(rotationError).angle(), 2.0 * M_PI / 180.0);

    // A second key frame seeing the tag adds an observation; the landmark stays.
    map->commitLatestKeyFrame();
    map->createLatestKeyFrame(2);
    aprilTag->process(*frameSet, *map);
    EXPECT_TRUE(map->hasLandmarkObservation(2, 5, 0));
    EXPECT_EQ(map->landmarkCount(), 1u);
    EXPECT_TRUE(map->landmark(5).corners[0].isApprox(Eigen::Vector3d(-0.15, 0.15, 2.0), 1e-6));

    // Without a definition file the first tag seen needs a valid default size.
    parameters.slam.aprilTagPath = "";
    // With no file to name it, the family comes from the parameters. The missing size passes
    // creation and is reported when process meets the first tag.
    parameters.slam.aprilTagFamily = "tag36h11";
    auto withoutFile = slam::AprilTag::create(parameters, nullptr);
    map->createLatestKeyFrame(3);
    EXPECT_EQ(test::exceptionText([&] { withoutFile->process(*frameSet, *map); }),
              "Tervalo error: Invalid aprilTagSize: -1.000000");
}

// The map as the SLAM step leaves it after each key frame (the mapper feed
// sees the map after every step).
struct LandmarkProbe : slam::MapperFeed {
    void addKeyFrame(const slam::Map &, const slam::KeyFrame &, const std::shared_ptr<tracker::FrameSet> &) override {}
    // Clears both lists first, so they hold the map as of the latest call. The entries are copies
    // and stay valid after the map has moved on.
    void updateFromMap(const slam::Map &map) override {
        landmarks.clear();
        for (const auto &[id, landmark] : map.landmarks()) landmarks.push_back(landmark);
        observations.clear();
        for (const auto &[id, keyFrame] : map.keyFrames()) {
            for (const slam::LandmarkObservation &o : map.keyFrameLandmarkObservations(id)) {
                observations.push_back({id, o});
            }
        }
    }
    void setMesh(std::shared_ptr<reconstruction::Mesh>) override {}
    void triggerCallback(bool) override {}
    void waitForFinalOutput() override {}

    std::vector<slam::Landmark> landmarks;
    std::vector<std::pair<int, slam::LandmarkObservation>> observations;
};

TEST(AprilTags, SlamStepPlacesADefinedTagAsALandmark) {
    test::TemporaryDirectory dir;
    // The rig stands at the map origin; tag 5 hangs 1 m ahead, slightly off-centre.
    Eigen::Matrix4d tagToWorld = Eigen::Matrix4d::Identity();
    tagToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, -0.03, 1.0);
    const odometry::Parameters parameters = landmarkParameters(
        false, writeFile(dir, "tags.json", "[" + tag("5", "[[1,0,0,0.05],[0,1,0,-0.03],[0,0,1,1],[0,0,0,1]]") + "]"));
    const test::PinholeView view;
    test::FrameSetBuilder builder(parameters, {view});
    // With the rig at the map origin, tagToWorld also serves as the tag-to-camera transform.
    const cv::Mat image = renderTag(5, 0.3, tagToWorld, view);
    // Frames are half a second apart. The trail runs from the newest frame back, at most 13
    // entries and never below frame 0, so input(2) holds frames 2, 1 and 0.
    auto input = [&](int n) {
        slam::Slam::Input in;
        in.frameSet = builder.make({image}, 0.5 * n, n);
        in.frameNumber = n;
        for (int f = n; f >= 0 && f >= n - 12; --f) {
            slam::PoseTrailEntry entry;
            entry.stepWeights.fill(1.0);
            entry.time = 0.5 * f;
            entry.frameNumber = f;
            in.poseTrail.push_back(entry);
        }
        return in;
    };

    // The factory below wraps this raw pointer in a unique_ptr, so it may run only once, and the
    // probe can be read only while its new owner lives.
    auto *probe = new LandmarkProbe();
    slam::SyncSlamComponents components = slam::defaultSyncSlamComponents(parameters);
    components.mapperFactory = [probe](api::OutputProcessor *, slam::MapperFeed::Consumer, const tracker::FrameSet &) {
        return std::unique_ptr<slam::MapperFeed>(probe);
    };
    // The first input serves for creation and is then built afresh as step 0 of the loop.
    auto slam = slam::createSyncSlam(parameters, input(0), nullptr, nullptr, std::move(components));
    for (int n = 0; n < 3; ++n) {
        slam::Slam::Result result;
        slam->process(input(n), result);
        // The tag and the odometry agree: the key frame stays at the origin.
        ASSERT_FALSE(result.keyFrames.empty());
        const Eigen::Vector3d position = result.keyFrames[0].pose.topRightCorner<3, 1>();
        EXPECT_LT(position.norm(), 0.01) << n;
    }

    ASSERT_EQ(probe->landmarks.size(), 1u);
    const slam::Landmark &landmark = probe->landmarks[0];
    EXPECT_EQ(landmark.id, 5);
    ASSERT_EQ(landmark.corners.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        // The expected corner is the tag-frame corner carried over by tagToWorld, the same
        // transform that the definition file holds.
        const Eigen::Vector3d expected = (tagToWorld * slam::aprilTagCorner(i, 0.3f).homogeneous()).head<3>();
        EXPECT_TRUE(landmark.corners[std::size_t(i)].isApprox(expected, 1e-6)) << i;
    }
    // One observation per kept key frame, each with a checked pose 1 m from the tag.
    ASSERT_FALSE(probe->observations.empty());
    for (const auto &[keyFrameId, o] : probe->observations) {
        EXPECT_EQ(o.tagId, 5) << keyFrameId;
        EXPECT_TRUE(o.hasPose && o.poseConsistent) << keyFrameId;
        // The inverse pose maps tag to camera coordinates, so its translation is the tag centre
        // seen from the camera.
        EXPECT_LT((o.pose.inverse().translation() - tagToWorld.topRightCorner<3, 1>()).norm(), 0.01) << keyFrameId;
    }
}

// A colour image with a 16-bit depth image of the same size (an aligned
// colour/depth pair) selects the depth mode; corner depths come only through
// the depth frame attached to the pair's depth member.
TEST(AprilTags, DepthModeReadsCornerDepthsThroughTheDepthFrame) {
    test::TemporaryDirectory dir;
    const odometry::Parameters parameters = landmarkParameters(true, writeFile(dir, "tags.json", "[" + tag("5") + "]"));
    const test::PinholeView view;
    test::FrameSetBuilder builder(parameters, {view, view});
    // Marks the second image as depth with 0.001 m per unit, so the stored 1000 means 1 m.
    builder.editEntry = [](std::size_t k, tervalo::InputFrameSetEntry &entry) {
        entry.hasDepth = k == 1;
        entry.depthScale = 0.001f;
    };
    Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
    tagToCamera(2, 3) = 1.0;
    // A wall 1 m ahead, in millimetres.
    const cv::Mat depthImage(view.height, view.width, CV_16UC1, cv::Scalar(1000));
    auto frameSet = builder.make({renderTag(5, 0.3, tagToCamera, view), depthImage});
    ASSERT_TRUE(frameSet->hasAlignedDepthPair());

    auto map = mapWithCamera(view);
    auto aprilTag = slam::AprilTag::create(parameters, nullptr);

    // No depth frame attached yet: detected and recorded, without corner depths.
    map->createLatestKeyFrame(1);
    aprilTag->process(*frameSet, *map);
    ASSERT_TRUE(map->hasLandmarkObservation(1, 5, 0));
    // A detection without depth still gets its pose from the image, but its depth list stays
    // empty.
    EXPECT_FALSE(map->landmarkObservation(1, 5, 0).hasCornerDepths);
    EXPECT_TRUE(map->landmarkObservation(1, 5, 0).cornerDepths.empty());
    EXPECT_TRUE(map->landmarkObservation(1, 5, 0).hasPose);

    // The pair yields a plain pointer, while the depth frame must be attached to the entry in
    // frames that owns it; the loop below finds that entry by address.
    const tracker::Frame *depthMember = frameSet->getAlignedDepthPair().second;
    auto depth = std::shared_ptr<tracker::DepthFrame>(tracker::DepthFrame::create(parameters));
    // Both cameras are the same and the transform is the identity, because the images are aligned.
    depth->reset(view.width, view.height, 0.001, true, builder.cameras[0], builder.cameras[0],
                 Eigen::Matrix4d::Identity());
    depth->setDepthBitmap(util::Bitmap::createReference(depthImage));
    for (auto &frame : frameSet->frames) {
        if (frame.get() == depthMember) frame->depthFrame = depth;
    }
    map->commitLatestKeyFrame();
    map->createLatestKeyFrame(2);
    // The frame set is the one from before, so the attached depth frame is what makes corner
    // depths appear now.
    aprilTag->process(*frameSet, *map);
    ASSERT_TRUE(map->hasLandmarkObservation(2, 5, 0));
    const slam::LandmarkObservation &o = map->landmarkObservation(2, 5, 0);
    ASSERT_TRUE(o.hasCornerDepths);
    ASSERT_EQ(o.cornerDepths.size(), 4u);
    // Each corner lies 0.15 m off the axis in x and y: its distance from the camera centre.
    const double cornerDistance = std::sqrt(1.0 + 2 * 0.15 * 0.15);
    for (float d : o.cornerDepths) EXPECT_NEAR(d, cornerDistance, 0.01);
    EXPECT_TRUE(o.poseConsistent);
}

TEST(AprilTags, TwoCamerasAndTheDefaultDefinition) {
    // No file: the first tag seen gets the default definition (size 0.3).
    odometry::Parameters parameters = landmarkParameters(true, "");
    parameters.slam.aprilTagSize = 0.3f;
    parameters.slam.aprilTagFamily = "tag36h11";
    test::PinholeView right;
    // A world-to-camera shift of -0.1 places the centre of the right camera at x = +0.1.
    right.worldToCamera(0, 3) = -0.1;
    const test::PinholeView left;
    test::FrameSetBuilder builder(parameters, {left, right});
    Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
    tagToCamera(2, 3) = 1.0;
    // Only the first camera sees the tag.
    auto frameSet = builder.make({renderTag(9, 0.3, tagToCamera, left), cv::Mat(240, 320, CV_8UC1, cv::Scalar(255))});

    auto map = mapWithCamera(left);
    slam::Camera &second = map->addCamera(1);
    const double intrinsics[4] = {left.fx, left.fy, left.cx, left.cy};
    second.model = slam::Camera::Model::create(1, intrinsics, 4);
    // Has to repeat the shift given to the right view, or map and images would describe different
    // rigs.
    second.pose = util::SE3::fromTranslationRotation({-0.1, 0, 0}, Eigen::Quaterniond::Identity());
    map->createLatestKeyFrame(1);
    auto aprilTag = slam::AprilTag::create(parameters, nullptr);
    aprilTag->process(*frameSet, *map);

    ASSERT_TRUE(map->hasLandmarkObservation(1, 9, 0));
    EXPECT_FALSE(map->hasLandmarkObservation(1, 9, 1));
    const slam::LandmarkObservation &o = map->landmarkObservation(1, 9, 0);
    EXPECT_TRUE(o.hasPose);
    // Seen by one camera while both views are required.
    EXPECT_FALSE(o.poseConsistent);
    EXPECT_LT((o.pose.inverse().translation() - Eigen::Vector3d(0, 0, 1)).norm(), 0.01);
    // The default definition stands the tag upright: tag y down is map -z.
    ASSERT_EQ(map->landmark(9).corners.size(), 4u);
    // Corner 0 has y = 0.15 in the tag frame, which becomes z = -0.15 here, while x is kept.
    EXPECT_TRUE(map->landmark(9).corners[0].isApprox(Eigen::Vector3d(-0.15, 0, -0.15), 1e-6));

    // Two cameras asked of a frame set with one tracking frame.
    test::FrameSetBuilder mono(parameters, {left});
    // The parameters still ask for stereo, but this builder has one camera, so process cannot find
    // a second frame.
    auto single = mono.make({renderTag(9, 0.3, tagToCamera, left)});
    map->commitLatestKeyFrame();
    map->createLatestKeyFrame(2);
    EXPECT_THROW(aprilTag->process(*single, *map), std::out_of_range);
}

} // namespace
