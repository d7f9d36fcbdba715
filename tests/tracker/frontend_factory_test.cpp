/*
 * Runs images whose feature detection and tracking are done by a tervalo::Frontend supplied from
 * outside. ScriptedFrontend answers with the lists stored in a Script and records there what it
 * was given, so a test can check both directions of the exchange. The script is read at the time
 * of the call: fill in the answers before findNewFeatures() or trackFeatures(), and look at the
 * seen values afterwards. The factory owns the front end, while the fixture owns the script.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "tervalo/frontend.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/support/render.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frontend_image_factory.hpp"
#include "util/bitmap.hpp"

namespace {

using tracker::Camera;
using tracker::Feature;
using tracker::Image;
using Point = Feature::Point;

constexpr int FRONTEND_FACTORY_WIDTH = 64;
constexpr int FRONTEND_FACTORY_HEIGHT = 48;

// A camera without distortion coefficients whose principal point is the middle of the pixel grid:
// (64 - 1) / 2 = 31.5 and (48 - 1) / 2 = 23.5.
std::shared_ptr<const Camera> frontendCamera() {
    Camera::Parameters p;
    p.focalLengthX = 60.0;
    p.focalLengthY = 60.0;
    p.principalPointX = 31.5;
    p.principalPointY = 23.5;
    return Camera::create(p, FRONTEND_FACTORY_WIDTH, FRONTEND_FACTORY_HEIGHT);
}

// What the front end saw and what it answers.
struct Script {
    std::vector<tervalo::PixelCoordinates> detections;
    std::vector<tervalo::PixelCoordinates> tracked;
    // May be shorter or longer than the tracked points, which is how the tests produce mismatched
    // answers.
    std::vector<bool> bits;

    int width = 0;
    int height = 0;
    cv::Mat seenCurrent;
    cv::Mat seenPrevious;
    std::vector<tervalo::PixelCoordinates> seenPoints;
    // What the output list held on entry to trackFeatures(), before the answer replaced it.
    std::vector<tervalo::PixelCoordinates> seenGuesses;
    bool seenFlag = false;
    // Kept here and not in the front end, because it is read after the front end is gone.
    bool destroyed = false;
};

// Holds only a reference to the script, which must outlive it because even the destructor writes
// there.
class ScriptedFrontend final : public tervalo::Frontend {
public:
    explicit ScriptedFrontend(Script &script) : script(script) {}
    ~ScriptedFrontend() override { script.destroyed = true; }

    void detectFeatures(int width, int height, const std::uint8_t *pixels,
                        std::vector<tervalo::PixelCoordinates> &out) override {
        script.width = width;
        script.height = height;
        script.seenCurrent = copyOf(width, height, pixels);
        out = script.detections;
    }

    void trackFeatures(int width, int height, const std::uint8_t *previousPixels,
                       const std::uint8_t *currentPixels,
                       const std::vector<tervalo::PixelCoordinates> &previousPoints,
                       std::vector<tervalo::PixelCoordinates> &out, std::vector<bool> &tracked,
                       bool useInitialGuess) override {
        script.width = width;
        script.height = height;
        script.seenPrevious = copyOf(width, height, previousPixels);
        script.seenCurrent = copyOf(width, height, currentPixels);
        script.seenPoints = previousPoints;
        // Has to come before out is overwritten below, or the guesses would be lost.
        script.seenGuesses = out;
        script.seenFlag = useInitialGuess;
        out = script.tracked;
        // The bits are appended and not assigned, so they line up with the points only if the list
        // arrives empty.
        tracked.insert(tracked.end(), script.bits.begin(), script.bits.end());
    }

private:
    // The pixels come without a row stride and are read as tightly packed rows. The clone keeps
    // them past the call, and the const_cast is there because cv::Mat takes a non-const pointer;
    // the data is only read.
    static cv::Mat copyOf(int width, int height, const std::uint8_t *pixels) {
        return cv::Mat(height, width, CV_8UC1, const_cast<std::uint8_t *>(pixels)).clone();
    }

    Script &script;
};

class FrontendFactory : public ::testing::Test {
protected:
    odometry::Parameters parameters;
    // Declared before the factory, so it is destroyed after it. The front end's destructor still
    // writes to the script.
    Script script;
    std::unique_ptr<Image::FrontendFactory> factory = Image::FrontendFactory::create(
        std::make_unique<ScriptedFrontend>(script), parameters);
    std::shared_ptr<const Camera> camera = frontendCamera();
    cv::Mat first = test::texturedImage(FRONTEND_FACTORY_WIDTH, FRONTEND_FACTORY_HEIGHT, 1);
    cv::Mat second = test::texturedImage(FRONTEND_FACTORY_WIDTH, FRONTEND_FACTORY_HEIGHT, 2);

    std::unique_ptr<Image> image(const cv::Mat &pixels) {
        return factory->createImage(*util::Bitmap::createReference(pixels), camera, 0,
                                    {Eigen::Matrix4d::Identity()});
    }
};

TEST_F(FrontendFactory, DetectionComesFromTheFrontEnd) {
    // Three equal channels turn back into the same grey value, so the front end's pixels can be
    // compared exactly with the original grey image.
    cv::Mat colour;
    cv::cvtColor(first, colour, cv::COLOR_GRAY2RGB);
    auto made = factory->createImage(*util::Bitmap::createReference(colour), camera, 0,
                                     {Eigen::Matrix4d::Identity()});
    script.detections = {{3.5f, 4.0f}, {10.0f, 20.25f}};
    // The old point must vanish: the answer replaces the list, leaving 2 points and not 3.
    std::vector<Point> out = {{1.0f, 1.0f}};
    made->findNewFeatures({{7.0f, 7.0f}}, 5, out, nullptr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].x, 10.0f);
    EXPECT_EQ(out[1].y, 20.25f);
    // The front end reads the factory's grey pixels.
    EXPECT_EQ(script.width, FRONTEND_FACTORY_WIDTH);
    EXPECT_EQ(script.height, FRONTEND_FACTORY_HEIGHT);
    EXPECT_EQ(cv::norm(script.seenCurrent, first, cv::NORM_INF), 0.0);

    EXPECT_TRUE(made->hasBitmap());
    EXPECT_TRUE(made->needsStereoCheck());
    EXPECT_FALSE(made->isPreTracked());
    EXPECT_FALSE(made->hasDepth());
    EXPECT_FALSE(made->getDepthFrame());
    EXPECT_EQ(made->getColorCamera(), camera);
    EXPECT_EQ(made->getBitmap().getChannels(), 1);
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] { made->getDepthScale(); }),
              "Tervalo error: Depth image not supported. Check that getSharedDepthBitmap() exists "
              "first");
    // For internal errors just the start of the message is compared; rfind with position 0 returns
    // 0 only if the text begins with the prefix.
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  made->getDistance(Eigen::Vector2f(1, 1));
              }).rfind("Tervalo error: x:", 0),
              0u);
}

TEST_F(FrontendFactory, StatusesCoverEveryPointWhateverTheBitCount) {
    auto before = image(first);
    auto after = image(second);
    const std::vector<Point> points = {{1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f}, {7.0f, 8.0f}};
    script.tracked = {{1.5f, 2.5f}, {3.5f, 4.5f}, {5.5f, 6.5f}, {7.5f, 8.5f}};

    // Points without a bit count as lost and surplus bits are dropped: two true bits for four
    // points give T, T, L, L, and of six bits only the first four matter.
    struct Case {
        const char *name;
        std::vector<bool> bits;
        std::vector<int> statuses;
    };
    const int T = Feature::STATUS_TRACKED;
    const int L = Feature::STATUS_LOST;
    for (const Case &c : {Case{"all", {true, false, true, true}, {T, L, T, T}},
                          Case{"fewer bits", {true, true}, {T, T, L, L}},
                          Case{"no bits", {}, {L, L, L, L}},
                          Case{"more bits", {false, true, true, true, true, true}, {L, T, T, T}}}) {
        SCOPED_TRACE(c.name);
        script.bits = c.bits;
        std::vector<Point> out;
        // Seven stale entries for four points show that the status list is replaced, neither
        // appended to nor partly kept.
        std::vector<int> statuses = {9, 9, 9, 9, 9, 9, 9};
        after->trackFeatures(*before, points, out, statuses, false, -1);
        EXPECT_EQ(statuses, c.statuses);
        ASSERT_EQ(out.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            // A lost point keeps its position from the previous image. In the case "all", the
            // second point stays at (3, 4) although the front end answered (3.5, 4.5).
            const Point expected =
                c.statuses[i] == T ? Point{points[i].x + 0.5f, points[i].y + 0.5f} : points[i];
            EXPECT_EQ(out[i].x, expected.x);
            EXPECT_EQ(out[i].y, expected.y);
        }
    }
    // The front end got both images' pixels and the points.
    EXPECT_EQ(cv::norm(script.seenPrevious, first, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(script.seenCurrent, second, cv::NORM_INF), 0.0);
    ASSERT_EQ(script.seenPoints.size(), points.size());
    EXPECT_EQ(script.seenPoints[3].x, 7.0f);
    EXPECT_FALSE(script.seenFlag);
    EXPECT_TRUE(script.seenGuesses.empty());

    // An output list shorter than the points loses the rest.
    script.tracked.resize(1);
    // Four true bits but a single position: a point needs both to count as tracked, so the other
    // three are lost.
    script.bits = {true, true, true, true};
    std::vector<Point> out;
    std::vector<int> statuses;
    after->trackFeatures(*before, points, out, statuses, false, -1);
    EXPECT_EQ(statuses, (std::vector<int>{T, L, L, L}));
}

TEST_F(FrontendFactory, InitialGuessesArePassedOn) {
    auto before = image(first);
    auto after = image(second);
    script.tracked = {{2.0f, 2.0f}};
    script.bits = {true};
    // On entry the output list carries the guesses, one for each point; after the call it holds
    // the answer.
    std::vector<Point> out = {{9.0f, 8.0f}};
    std::vector<int> statuses;
    after->trackFeatures(*before, {{1.0f, 1.0f}}, out, statuses, true, -1);
    EXPECT_TRUE(script.seenFlag);
    ASSERT_EQ(script.seenGuesses.size(), 1u);
    EXPECT_EQ(script.seenGuesses[0].x, 9.0f);
    EXPECT_EQ(script.seenGuesses[0].y, 8.0f);
}

TEST_F(FrontendFactory, TrackingAnImageFromItselfIsAnInternalError) {
    auto made = image(first);
    std::vector<Point> out;
    std::vector<int> statuses;
    EXPECT_EQ(test::exceptionText<std::runtime_error>([&] {
                  // The image is given as its own predecessor, which is refused with an exception
                  // before any status is of interest.
                  made->trackFeatures(*made, {{1.0f, 1.0f}}, out, statuses, false, -1);
              }).rfind("Tervalo error: x:", 0),
              0u);
}

TEST_F(FrontendFactory, TheFactoryOwnsTheFrontEnd) {
    EXPECT_FALSE(script.destroyed);
    // No image has been made here, so nothing else could keep the front end alive once the factory
    // is destroyed.
    factory.reset();
    EXPECT_TRUE(script.destroyed);
}

} // namespace
