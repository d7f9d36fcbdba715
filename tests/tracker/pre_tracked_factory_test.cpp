/*
 * Checks a factory that builds images from positions and ids the caller already tracked, so no
 * pixels are searched. Tracking looks a queried position up in the previous image to get an id,
 * then looks that id up in the newer image to get the new position. The helpers wrap the two calls
 * under test: one continues points between images, the other lists the ids still unclaimed.
 * Tracking changes the newer image, because the ids it continued no longer count as new, so the
 * order of these calls matters. The fixture shares one factory, camera and parameter set among the
 * images of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "tracker/pre_tracked_image_factory.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::Feature;
using tracker::Image;
using Point = Feature::Point;

constexpr int PRE_TRACKED_FACTORY_WIDTH = 80;
constexpr int PRE_TRACKED_FACTORY_HEIGHT = 60;

std::shared_ptr<const Camera> makeCamera(std::vector<double> coefficients = {}, int model = 0) {
    Camera::Parameters p;
    p.focalLengthX = 70.0;
    p.focalLengthY = 70.0;
    // With pixel centres at whole coordinates, 80 columns run from 0 to 79 and their middle is
    // 39.5; likewise 60 rows give 29.5. The depth test relies on this point being on the optical
    // axis.
    p.principalPointX = (PRE_TRACKED_FACTORY_WIDTH - 1) / 2.0;
    p.principalPointY = (PRE_TRACKED_FACTORY_HEIGHT - 1) / 2.0;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    return Camera::create(p, PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT);
}

Feature feature(int id, Point pixel, Point stereoPixel = {}) {
    Feature f;
    f.id = id;
    f.pixel = pixel;
    f.stereoPixel = stereoPixel;
    return f;
}

// Exact on purpose: positions should be handed over unchanged, and a tolerance would hide a mix-up
// between two neighbouring floats. Zeros of either sign still compare equal.
bool samePoint(const Point &a, const Point &b) { return a.x == b.x && a.y == b.y; }

// Call it after track() to see what tracking left over, or without track() to see each id once.
// The 10 does not cap the result: the seed test passes 12 features and expects 12 back.
std::vector<Point> newFeatures(Image &image) {
    // The stale entry shows whether the call replaces the output or appends to it; if it stayed,
    // the size checks would count one point too many.
    std::vector<Point> out = {{-5.0f, -5.0f}};
    image.findNewFeatures({}, 10, out, nullptr);
    return out;
}

// New features come out shuffled, so tests that index them need a fixed order first. Ties in x are
// broken by y.
std::vector<Point> sorted(std::vector<Point> points) {
    std::sort(points.begin(), points.end(), [](const Point &a, const Point &b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    return points;
}

// Searching backwards from position 0 can match at the start alone, which makes this a prefix
// test. The rest of the message is not compared.
bool isInternalError(const std::string &text) { return text.rfind("Tervalo error: x:", 0) == 0; }

class PreTrackedFactory : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    std::shared_ptr<const Camera> camera = makeCamera();
    Image::Transforms transforms = {Eigen::Matrix4d::Identity()};
    // The factory goes on reading the fixture's parameters after creation, as the reseeding test
    // shows. They must therefore be declared before it, so that they are built first and destroyed
    // last.
    std::unique_ptr<Image::PreTrackedFactory> factory =
        Image::PreTrackedFactory::create(parameters);

    std::unique_ptr<Image> primary(const std::vector<Feature> &features) {
        return factory->createPrimary(PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, features, camera, transforms);
    }

    struct Tracked {
        std::vector<Point> points;
        std::vector<int> statuses;
    };

    // The newer image is the first argument and the one being continued from is the second.
    // Results line up with the queries by index, and a lost point keeps its queried position.
    static Tracked track(Image &image, const Image &from, const std::vector<Point> &points) {
        Tracked result;
        // Output of the wrong length and an arbitrary status, to show that the call overwrites
        // what the caller passes in.
        result.points = {{1.0f, 1.0f}};
        result.statuses = {7};
        image.trackFeatures(from, points, result.points, result.statuses, false, -1);
        return result;
    }
};

TEST_F(PreTrackedFactory, FloatHashTreatsSignedZerosAlike) {
    const tracker::FloatHash hash;
    // The two zeros compare equal but differ in their sign bit. Hashing the raw bytes would put
    // equal keys in different buckets, and a lookup at -0 would miss a feature stored at +0.
    EXPECT_EQ(tracker::FloatHash::hashFloat(-0.0f), tracker::FloatHash::hashFloat(0.0f));
    EXPECT_EQ(hash({-0.0f, 3.5f}), hash({0.0f, 3.5f}));
    EXPECT_EQ(hash({2.0f, -0.0f}), hash({2.0f, 0.0f}));
    EXPECT_NE(hash({1.0f, 2.0f}), hash({2.0f, 1.0f}));
    // The neighbouring float differs from 1 in its last bit, so the hash may not round its input.
    EXPECT_NE(tracker::FloatHash::hashFloat(1.0f),
              tracker::FloatHash::hashFloat(std::nextafter(1.0f, 2.0f)));
    // FNV-1a of the four bytes 00 00 80 3f (1.0f in memory order).
    EXPECT_EQ(tracker::FloatHash::hashFloat(1.0f), 0x4b72477f9c5c2f98ull);

    // A track at -0 continues from a previous feature at +0.
    auto before = primary({feature(4, {0.0f, 7.0f})});
    auto after = primary({feature(4, {1.0f, 8.0f})});
    const Tracked result = track(*after, *before, {{-0.0f, 7.0f}});
    EXPECT_EQ(result.statuses, std::vector<int>{Feature::STATUS_TRACKED});
    EXPECT_TRUE(samePoint(result.points[0], {1.0f, 8.0f}));
}

TEST_F(PreTrackedFactory, ContinuesOnlyBitIdenticalPositionsWithTheSameId) {
    const Point a{10.5f, 20.25f};
    const Point b{30.0f, 40.0f};
    const Point c{50.0f, 5.0f};
    auto before = primary({feature(1, a), feature(2, b), feature(3, c)});
    // Id 2 is gone, id 1 moved, id 5 is new.
    auto after = primary({feature(1, {11.0f, 21.0f}), feature(3, {49.0f, 6.0f}),
                          feature(5, {2.0f, 2.0f})});

    // At 10.5 the next float is about 0.00000095 away, so a nearest-point or tolerance search
    // would wrongly accept this query.
    const Point nearA{std::nextafter(a.x, 100.0f), a.y};
    // Position a gives id 1, which is now at (11, 21). Position b gives id 2, which the newer
    // image lacks, so it is lost. The last query matches no earlier feature at all.
    const Tracked result = track(*after, *before, {a, nearA, b, c, {70.0f, 50.0f}});
    EXPECT_EQ(result.statuses,
              (std::vector<int>{Feature::STATUS_TRACKED, Feature::STATUS_LOST,
                                Feature::STATUS_LOST, Feature::STATUS_TRACKED,
                                Feature::STATUS_LOST}));
    ASSERT_EQ(result.points.size(), 5u);
    EXPECT_TRUE(samePoint(result.points[0], {11.0f, 21.0f}));
    EXPECT_TRUE(samePoint(result.points[1], nearA));
    EXPECT_TRUE(samePoint(result.points[2], b));
    EXPECT_TRUE(samePoint(result.points[3], {49.0f, 6.0f}));

    // Only the id nobody continued is new.
    const std::vector<Point> fresh = newFeatures(*after);
    // Ids 1 and 3 were claimed by the track() call above, which leaves id 5. Without that call
    // there would be three points here.
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(samePoint(fresh[0], {2.0f, 2.0f}));

    // Continuation needs a pre-tracked primary on both sides.
    auto secondary = factory->createStereo(PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, {}, camera, camera, nullptr, nullptr,
                                           transforms);
    EXPECT_TRUE(isInternalError(test::exceptionText<std::runtime_error>(
        [&] { track(*after, *secondary.second, {a}); })));
}

TEST_F(PreTrackedFactory, DuplicateIdsAndPositions) {
    auto image =
        primary({feature(7, {1.0f, 1.0f}, {2.0f, 2.0f}), feature(7, {3.0f, 3.0f}, {4.0f, 4.0f}),
                 feature(8, {5.0f, 5.0f}), feature(9, {5.0f, 5.0f})});
    // The later feature of id 7 wins; the id is new once.
    const std::vector<Point> fresh = sorted(newFeatures(*image));
    // Duplicates are merged by id and not by position: id 7 counts once, while ids 8 and 9 both
    // stay although they share (5, 5).
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_TRUE(samePoint(fresh[0], {3.0f, 3.0f}));
    EXPECT_TRUE(samePoint(fresh[1], {5.0f, 5.0f}));
    EXPECT_TRUE(samePoint(fresh[2], {5.0f, 5.0f}));

    // The position (5, 5) belongs to id 9, the later feature there.
    auto next = primary({feature(8, {6.0f, 6.0f}), feature(9, {7.0f, 7.0f})});
    const Tracked result = track(*next, *image, {{5.0f, 5.0f}});
    EXPECT_TRUE(samePoint(result.points[0], {7.0f, 7.0f}));
}

TEST_F(PreTrackedFactory, NewFeatureOrderFollowsTheSeed) {
    std::vector<Feature> features;
    // Each x equals the id, so the order of the ids can be read from the returned points.
    for (int id = 0; id < 12; ++id) features.push_back(feature(id, {float(id), float(2 * id)}));
    const std::vector<Point> order = newFeatures(*primary(features));
    ASSERT_EQ(order.size(), features.size());

    auto again = Image::PreTrackedFactory::create(parameters);
    const std::vector<Point> repeated =
        newFeatures(*again->createPrimary(PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, features, camera, transforms));
    ASSERT_EQ(repeated.size(), order.size());
    bool shuffled = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_TRUE(samePoint(order[i], repeated[i]));
        // Unshuffled output would have x equal to i throughout, so one mismatch is enough.
        shuffled = shuffled || order[i].x != float(i);
    }
    EXPECT_TRUE(shuffled);

    // Every image starts from the seed: the same ids give the same order again.
    const std::vector<Point> third = newFeatures(*primary(features));
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_TRUE(samePoint(order[i], third[i]));

    // The existing factory is kept, so the new seed has to reach it through the shared parameters.
    parameters.odometry.rngSeed = 99;
    const std::vector<Point> reseeded = newFeatures(*primary(features));
    bool differs = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        differs = differs || !samePoint(order[i], reseeded[i]);
    }
    EXPECT_TRUE(differs);
}

TEST_F(PreTrackedFactory, ImagesWithoutBitmapShowTheFirstCallsBlankImage) {
    auto first = primary({});
    EXPECT_FALSE(first->hasBitmap());
    EXPECT_FALSE(first->getSharedBitmap());
    EXPECT_TRUE(first->isPreTracked());
    EXPECT_FALSE(first->needsStereoCheck());
    // The answer does not depend on content or identity: an image reports a difference even from
    // itself.
    EXPECT_TRUE(first->differsFrom(*first));
    EXPECT_FALSE(first->hasDepth());
    EXPECT_FALSE(first->getDepthFrame());
    EXPECT_EQ(first->getColorCamera(), camera);

    // Later sizes are ignored.
    auto later = factory->createPrimary(PRE_TRACKED_FACTORY_WIDTH * 2, PRE_TRACKED_FACTORY_HEIGHT * 2, {}, camera, transforms);
    // The second image asked for 160 by 120 but must report 80 by 60, the size of the factory's
    // first call. Creating the images in the other order would reverse the expected size.
    for (Image *image : {first.get(), later.get()}) {
        const util::Bitmap &bitmap = image->getBitmap();
        EXPECT_EQ(bitmap.getWidth(), PRE_TRACKED_FACTORY_WIDTH);
        EXPECT_EQ(bitmap.getHeight(), PRE_TRACKED_FACTORY_HEIGHT);
        // Counting non-zero pixels requires a single-channel matrix, so this also relies on the
        // blank image being grey.
        EXPECT_EQ(cv::countNonZero(bitmap.asMat()), 0);
        const cv::Mat &mat = dynamic_cast<tracker::CpuImage &>(*image).getMat();
        EXPECT_EQ(mat.size(), cv::Size(PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT));
        EXPECT_EQ(image->getWidth(), PRE_TRACKED_FACTORY_WIDTH);
    }
}

TEST_F(PreTrackedFactory, StereoSecondaryUsesTheSecondPositions) {
    const cv::Mat grey = test::texturedImage(PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, 5);
    // Three equal channels turn into grey 90 whatever the channel order or weights, as long as the
    // weights sum to one.
    const cv::Mat colour(PRE_TRACKED_FACTORY_HEIGHT, PRE_TRACKED_FACTORY_WIDTH, CV_8UC3, cv::Scalar(90, 90, 90));
    auto bitmap0 = util::Bitmap::createReference(grey);
    auto bitmap1 = util::Bitmap::createReference(colour);
    const std::shared_ptr<const Camera> camera1 = makeCamera();
    Image::PreTrackedFactory::ImagePair pair = factory->createStereo(
        PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT,
        {feature(1, {10.0f, 10.0f}, {4.0f, 10.0f}), feature(2, {20.0f, 30.0f}, {12.0f, 30.0f})},
        camera, camera1, bitmap0.get(), bitmap1.get(), transforms);
    Image &first = *pair.first;
    Image &second = *pair.second;

    // Queries are positions in the first image and answers are second positions: (20, 30) belongs
    // to id 2 and becomes (12, 30). Half a pixel off in y finds nothing.
    const Tracked result = track(second, first, {{20.0f, 30.0f}, {10.0f, 10.5f}, {10.0f, 10.0f}});
    EXPECT_EQ(result.statuses, (std::vector<int>{Feature::STATUS_TRACKED, Feature::STATUS_LOST,
                                                 Feature::STATUS_TRACKED}));
    EXPECT_TRUE(samePoint(result.points[0], {12.0f, 30.0f}));
    EXPECT_TRUE(samePoint(result.points[1], {10.0f, 10.5f}));
    EXPECT_TRUE(samePoint(result.points[2], {4.0f, 10.0f}));

    // Each image shows its own grey bitmap, copied, with its own camera.
    ASSERT_TRUE(first.getSharedBitmap());
    ASSERT_TRUE(second.getSharedBitmap());
    EXPECT_NE(first.getBitmap().getConstData(), grey.data);
    // This norm is the largest absolute pixel difference, so zero means the images are identical.
    EXPECT_EQ(cv::norm(first.getBitmap().asMat(), grey, cv::NORM_INF), 0.0);
    EXPECT_EQ(second.getBitmap().getChannels(), 1);
    EXPECT_EQ(second.getBitmap().asMat().at<unsigned char>(5, 5), 90);
    EXPECT_EQ(first.getColorCamera(), camera);
    EXPECT_EQ(second.getColorCamera(), camera1);

    std::vector<Point> out;
    EXPECT_TRUE(isInternalError(test::exceptionText<std::runtime_error>(
        [&] { second.findNewFeatures({}, 5, out, nullptr); })));
}

// Aligned depth of 1 m (raw 1000 at scale 0.001) except a hole in the top-left corner.
TEST_F(PreTrackedFactory, DepthSecondaryProjectsThroughThePrimarysDepth) {
    cv::Mat depth(PRE_TRACKED_FACTORY_HEIGHT, PRE_TRACKED_FACTORY_WIDTH, CV_16UC1, cv::Scalar(1000));
    // Raw zero stands for no depth. The hole covers columns and rows 0 to 19, which includes the
    // query at (5.5, 5.5).
    depth(cv::Rect(0, 0, 20, 20)).setTo(0);
    const auto depthBitmap = util::Bitmap::createReference(depth);
    Image::PreTrackedFactory::ImagePair pair = factory->createWithDepth(
        PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, {feature(1, {40.7f, 30.2f})}, camera, nullptr, *depthBitmap, 0.001, true,
        transforms);
    Image &first = *pair.first;
    EXPECT_TRUE(first.hasDepth());
    ASSERT_TRUE(first.getDepthFrame());
    EXPECT_EQ(first.getDepthScale(), 0.001);
    // The depth is copied from the caller's pixels.
    ASSERT_TRUE(first.getSharedDepthBitmap());
    EXPECT_NE(first.getSharedDepthBitmap()->getConstData(), depth.data);
    EXPECT_FALSE(pair.second->hasBitmap());

    // One transform: the second camera is the first, so a point with depth
    // lands on its integer pixel.
    const Tracked result = track(*pair.second, first, {{40.7f, 30.2f}, {5.5f, 5.5f}});
    EXPECT_EQ(result.statuses, (std::vector<int>{Feature::STATUS_TRACKED, Feature::STATUS_LOST}));
    // The fraction is cut off, not rounded: 40.7 reads pixel 40. At 1 m that is x = 0.5 / 70,
    // which projects back to 70 * 0.5 / 70 + 39.5 = 40. Rounding would give 41.
    EXPECT_NEAR(result.points[0].x, 40.0f, 1e-4f);
    EXPECT_NEAR(result.points[0].y, 30.0f, 1e-4f);
    EXPECT_TRUE(samePoint(result.points[1], {5.5f, 5.5f}));
    // On the optical axis the distance along the ray equals the depth; away from it the distance
    // would be larger.
    EXPECT_NEAR(first.getDistance(Eigen::Vector2f(39.5f, 29.5f)), 1.0f, 1e-3f);
}

TEST_F(PreTrackedFactory, DepthWithBitmapsAndAnUndistortedFirstCamera) {
    // The fixture's factory was created before this change, so the test builds its own afterwards.
    parameters.tracker.undistortImages = true;
    auto images = Image::PreTrackedFactory::create(parameters);
    const cv::Mat grey = test::texturedImage(PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, 8);
    const cv::Mat depth(PRE_TRACKED_FACTORY_HEIGHT, PRE_TRACKED_FACTORY_WIDTH, CV_16UC1, cv::Scalar(1500));
    const std::shared_ptr<const Camera> distorted = makeCamera({0.01, -0.01, 0.002, 0.0}, 1);
    const std::shared_ptr<const Camera> camera1 = makeCamera();
    // The bitmap wrappers are temporaries that end with this statement, yet the images are read
    // below, so the images may not depend on them.
    Image::PreTrackedFactory::ImagePair pair = images->createWithDepthAndBitmaps(
        PRE_TRACKED_FACTORY_WIDTH, PRE_TRACKED_FACTORY_HEIGHT, {}, distorted, camera1, *util::Bitmap::createReference(depth),
        *util::Bitmap::createReference(grey), util::Bitmap::createReference(grey).get(), 0.001,
        true, transforms);
    // The first bitmap is undistorted but keeps the caller's camera, whose
    // pixels the features are in; the second bitmap has no undistorter and
    // comes as a grey copy.
    EXPECT_EQ(pair.first->getColorCamera(), distorted);
    ASSERT_TRUE(pair.first->getSharedBitmap());
    // Undistortion has to alter at least one pixel; a plain copy would give zero here, as it does
    // for the second image.
    EXPECT_GT(cv::norm(pair.first->getBitmap().asMat(), grey, cv::NORM_INF), 0.0);
    ASSERT_TRUE(pair.second->getSharedBitmap());
    EXPECT_EQ(cv::norm(pair.second->getBitmap().asMat(), grey, cv::NORM_INF), 0.0);
    EXPECT_EQ(pair.second->getColorCamera(), camera1);
}

} // namespace
