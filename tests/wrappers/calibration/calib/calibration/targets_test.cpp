/*
 * Checks calibration targets: how a JSON definition becomes corner points, which corners share a
 * line, and what detection finds in an image. Definition tests compare layouts and error texts
 * worked out by hand. Detection tests render a target, run its detector and measure how well the
 * found corners fit the layout. Two inner AprilGrid steps, choosing tags and refining their
 * corners, are also called directly with made-up tags, because their limits are fractions of a
 * pixel. Output lists pass from one detect call to the next, so a call has to replace their old
 * contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "calib/calibration/calibration_pattern.hpp"
#include "tests/support/exception_text.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"
#include "wrappers/calibration/calib/src/calibration/aprilgrid_detector.hpp"

namespace {

using calib::CalibrationPattern;
using calib::CornerDetection;

constexpr int TARGETS_WIDTH = 640;
constexpr int TARGETS_HEIGHT = 480;

calib::CameraVariant pinholeCamera() {
    return calib::CameraVariant(calib::PinholeCamera(Eigen::Vector4d(500, 502, 318.5, 241.0)));
}

std::string aprilGridDefinition(int cols, int rows, double size) {
    // std::to_string writes six decimals, so 0.04 becomes 0.040000, and a size with finer digits
    // would be rounded in the definition.
    return "{\"kind\": \"aprilgrid\", \"tagCols\": " + std::to_string(cols) + ", \"tagRows\": " +
           std::to_string(rows) + ", \"tagSize\": " + std::to_string(size) + ", \"tagSpacing\": 0.3}";
}

TEST(CalibTargets, Layouts) {
    const CalibrationPattern grid(aprilGridDefinition(2, 1, 0.1));
    ASSERT_EQ(grid.corner_points.size(), 8u);
    // Corner ids are four times the tag plus the corner's number in the tag. Id 4 is the first
    // corner of tag 1, one step of 0.1 * 1.3 = 0.13 to the right, and id 6 is that tag's opposite
    // corner at 0.13 + 0.1 = 0.23.
    EXPECT_TRUE(grid.corner_points[4].isApprox(Eigen::Vector4d(0.13, 0, 0, 1)));
    EXPECT_TRUE(grid.corner_points[6].isApprox(Eigen::Vector4d(0.23, 0.1, 0, 1)));
    EXPECT_TRUE(grid.corner_points[3].isApprox(Eigen::Vector4d(0, 0.1, 0, 1)));
    const std::vector<std::vector<int>> gridLines = grid.createPattern()->cornerLines();
    // Either line runs along one horizontal edge of the whole tag row. The ids are in ascending
    // order, not in order of position: id 2 lies at x = 0.1 and id 3 at x = 0.
    EXPECT_EQ(gridLines, (std::vector<std::vector<int>>{{0, 1, 4, 5}, {2, 3, 6, 7}}));
    const CalibrationPattern grid66(aprilGridDefinition(6, 6, 0.04));
    const auto lines66 = grid66.createPattern()->cornerLines();
    // Six tag rows with two horizontal edges each give 12 lines, and six tags with two corners on
    // an edge give 12 ids per line.
    EXPECT_EQ(lines66.size(), 12u);
    EXPECT_EQ(lines66[11].size(), 12u);

    const CalibrationPattern board(
        "{\"kind\": \"checkerboard\", \"targetCols\": 9, \"targetRows\": 6, \"rowSpacingMeters\": 0.03, "
        "\"colSpacingMeters\": 0.03}");
    ASSERT_EQ(board.corner_points.size(), 54u);
    EXPECT_TRUE(board.corner_points[10].isApprox(Eigen::Vector4d(0.03, 0.03, 0, 1)));
    const auto boardLines = board.createPattern()->cornerLines();
    ASSERT_EQ(boardLines.size(), 6u);
    EXPECT_EQ(boardLines[1], (std::vector<int>{9, 10, 11, 12, 13, 14, 15, 16, 17}));

    const CalibrationPattern circles(
        "{\"kind\": \"circlegrid\", \"rows\": 11, \"cols\": 4, \"pointDistanceMeters\": 0.02}");
    ASSERT_EQ(circles.corner_points.size(), 44u);
    EXPECT_TRUE(circles.corner_points[11].isApprox(Eigen::Vector4d(0.01, 0.01, 0, 1)));
    const auto circleLines = circles.createPattern()->cornerLines();
    ASSERT_EQ(circleLines.size(), 11u);
    EXPECT_EQ(circleLines[3], (std::vector<int>{3, 25}));

    // The first kind word anywhere in the text decides; "tagCols" alone means AprilGrid.
    const CalibrationPattern both(
        "{\"kind\": \"checkerboard\", \"customNote\": 1, \"targetCols\": 3, \"targetRows\": 3, "
        "\"rowSpacingMeters\": 0.1, \"colSpacingMeters\": 0.1}");
    EXPECT_EQ(both.corner_points.size(), 9u);
    EXPECT_EQ(CalibrationPattern("{\"tagCols\": 1, \"tagRows\": 1, \"tagSize\": 1, \"tagSpacing\": 0}")
                  .corner_points.size(), 4u);
}

TEST(CalibTargets, DefinitionErrors) {
    // Each entry pairs a definition with its full error text, so rewording a message breaks this
    // table. In the case with the note, `custom` is chosen although "aprilgrid" stands earlier in
    // the text, so position alone does not decide; the mismatch with the stated kind is then an
    // error.
    const std::pair<const char *, const char *> cases[] = {
        {"{\"kind\": \"dots\"}", "Tervalo Unknown calibration pattern type"},
        {"{\"kind\": \"aprilgrid\", \"tagCols\": 6, \"tagSize\": 0.1, \"tagSpacing\": 0.3}",
         "JSON Parsing failed - provided NVP (tagRows) not found"},
        {"{\"kind\": \"aprilgrid\", \"tagCols\": 6.5, \"tagRows\": 6, \"tagSize\": 0.1, \"tagSpacing\": 0.3}",
         "JSON Parsing failed - NVP (tagCols) is not an integer"},
        {"{\"kind\": \"checkerboard\", \"targetCols\": -3, \"targetRows\": 6, \"rowSpacingMeters\": 0.1, "
         "\"colSpacingMeters\": 0.1}",
         "Tervalo Calibration pattern member `targetCols` must be positive."},
        {"{\"kind\": \"aprilgrid\", \"note\": \"custom\", \"tagCols\": 1, \"tagRows\": 1, \"tagSize\": 1, "
         "\"tagSpacing\": 0}",
         "Tervalo The calibration pattern definition was read as `custom` but its kind is \"aprilgrid\"."},
        {"{\"kind\": \"custom\", \"features3d\": [[0, 0]], \"images\": []}",
         "Tervalo Calibration pattern `features3d` entries must hold x, y and z."},
        {"{\"kind\": \"custom\", \"features3d\": [[0, 0, 0]], \"images\": [{\"id\": 0, \"time\": 1, "
         "\"cameraId\": 0, \"points2d\": [{\"pixel\": [1, 2], \"id\": 1}]}]}",
         "Tervalo Calibration pattern point id 1 is outside the 1 corners."},
        {"{\"kind\": \"ext_checker\", \"targetCols\": 2, \"targetRows\": 2, \"rowSpacingMeters\": 1, "
         "\"colSpacingMeters\": 1, \"images\": [{\"id\": 0, \"time\": 1, \"cameraId\": 0, "
         "\"points2d\": [{\"pixel\": [1], \"id\": 0}]}]}",
         "Tervalo Calibration pattern `pixel` must hold x and y."},
    };
    for (const auto &[definition, message] : cases) {
        // The standard error output is captured to keep the test log quiet and then dropped; the
        // exception text alone is compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(test::exceptionText([&] { CalibrationPattern pattern(definition); }), message) << definition;
        testing::internal::GetCapturedStderr();
    }
}

TEST(CalibTargets, CustomTargetsCarryTheirDetections) {
    const CalibrationPattern custom(
        "{\"kind\": \"custom\", \"features3d\": [[0, 0, 0], [1, 0, 0.5, 9], [0, 1, 0]], \"images\": ["
        "{\"id\": 0, \"time\": 0.1, \"cameraId\": 1, \"points2d\": [{\"pixel\": [10, 20], \"id\": 2}]},"
        "{\"id\": 1, \"time\": 0.1, \"cameraId\": 1, \"points2d\": [{\"pixel\": [30, 40, 1], \"id\": 1},"
        " {\"pixel\": [50, 60], \"id\": 0}]}]}");
    // The definition gives this point a fourth number, 9, which is ignored: the last coordinate is
    // 1 for every corner. The extra third number of one pixel below is ignored in the same way.
    EXPECT_TRUE(custom.corner_points[1].isApprox(Eigen::Vector4d(1, 0, 0.5, 1)));
    testing::internal::CaptureStderr();
    // Duplicates are reported when the target is built, not when the definition is parsed. The
    // time of 0.1 s becomes the key 100000000 in nanoseconds.
    auto target = custom.createPattern();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Duplicate timestamp 100000000 (cam 1) in custom calibration target!\n");
    CornerDetection detected, rejected;
    // The old entry shows that detect() empties the rejected list too. No image is passed, as the
    // listed detections are the whole answer.
    rejected.add(Eigen::Vector2d(1, 1), 0, 1.0);
    // The later duplicate wins.
    target->detect(nullptr, detected, rejected, 100'000'000, 1);
    EXPECT_EQ(detected.corner_ids, (std::vector<int>{1, 0}));
    EXPECT_EQ(detected.corners[1], Eigen::Vector2d(50, 60));
    EXPECT_EQ(detected.corner_radii, (std::vector<double>{2.0, 2.0}));
    EXPECT_TRUE(rejected.corners.empty());
    // Camera 0 has no listed detections at this time. All three lists must be emptied, or the
    // corners of camera 1 would seem to belong to it.
    target->detect(nullptr, detected, rejected, 100'000'000, 0);
    EXPECT_TRUE(detected.corners.empty() && detected.corner_ids.empty() && detected.corner_radii.empty());
    EXPECT_EQ(test::exceptionText([&] { target->cornerLines(); }),
              "Tervalo Custom calibration pattern requires base calibration");
}

// Keeps a picture together with the target and pose it was drawn from, so that the true corner
// positions can be computed afterwards.
struct RenderedGrid {
    CalibrationPattern pattern;
    calib::lie::SE3 pose;
    cv::Mat image;
};

// The list names the tag id to draw at each of the 36 places, with -1 for a place left blank; an
// empty list draws the grid's own ids. A test can so show the detector a picture that disagrees
// with the definition.
RenderedGrid renderedAprilGrid(const std::vector<int> &ids = {}) {
    const double size = 0.04;
    CalibrationPattern pattern(aprilGridDefinition(6, 6, size));
    const double centre = (6 * size * 1.3 - 0.3 * size) / 2;
    const calib::lie::SE3 pose = test::viewOfTarget(centre, centre, 0.5, 0.25, -0.2, 0.3);
    cv::Mat image = test::renderTarget(pinholeCamera(), pose, TARGETS_WIDTH, TARGETS_HEIGHT,
                                       test::aprilGridTexture(6, 6, size, 0.3, ids));
    return {std::move(pattern), pose, image};
}

// The largest distance between detected corners and the projections of
// their target corners.
double largestError(const CornerDetection &detection, const CalibrationPattern &pattern,
                    const calib::lie::SE3 &pose) {
    const std::vector<Eigen::Vector2d> expected =
        test::projectTargetPoints(pinholeCamera(), pose, pattern.corner_points);
    // An empty detection gives 0, which would pass any upper limit, so the number of corners has
    // to be checked first.
    double largest = 0;
    for (std::size_t i = 0; i < detection.corners.size(); ++i) {
        largest = std::max(largest, (detection.corners[i] - expected[detection.corner_ids[i]]).norm());
    }
    return largest;
}

TEST(CalibTargets, RenderedAprilGrid) {
    const RenderedGrid grid = renderedAprilGrid();
    auto target = grid.pattern.createPattern();
    CornerDetection detected, rejected;
    target->detect(test::toGrey16(grid.image), detected, rejected, 0, 0);
    ASSERT_EQ(detected.corners.size(), 144u);
    EXPECT_TRUE(rejected.corners.empty());
    // Ordered by tag, then corner: every id once.
    for (int i = 0; i < 144; ++i) EXPECT_EQ(detected.corner_ids[i], i);
    EXPECT_LT(largestError(detected, grid.pattern, grid.pose), 0.2);
    for (double radius : detected.corner_radii) EXPECT_GE(radius, 2.0);

    // The same target object serves the next image.
    const RenderedGrid other = renderedAprilGrid();
    // The lists still hold the 144 corners of the first image. The count would double if the
    // second call added to them.
    target->detect(test::toGrey16(other.image), detected, rejected, 0, 0);
    EXPECT_EQ(detected.corners.size(), 144u);
}

TEST(CalibTargets, AprilGridDetectionRules) {
    CornerDetection detected, rejected;
    // Three grid tags in view are too few.
    std::vector<int> three(36, -1);
    // Places 0, 7 and 14 lie on the grid's diagonal and carry their proper ids, so the number of
    // tags is the only reason to refuse them. This happens without a warning.
    three[0] = 0;
    three[7] = 7;
    three[14] = 14;
    const RenderedGrid few = renderedAprilGrid(three);
    testing::internal::CaptureStderr();
    few.pattern.createPattern()->detect(test::toGrey16(few.image), detected, rejected, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(detected.corners.empty());

    // One id twice: nothing is trusted.
    std::vector<int> wild;
    for (int t = 0; t < 36; ++t) wild.push_back(t);
    // Place 20 now shows id 3, so id 3 appears twice and id 20 not at all. Since the ids cannot
    // tell which copy is real, the tags with unique ids are dropped as well.
    wild[20] = 3;
    const RenderedGrid twice = renderedAprilGrid(wild);
    testing::internal::CaptureStderr();
    twice.pattern.createPattern()->detect(test::toGrey16(twice.image), detected, rejected, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wild Apriltag detected. Hide them!\n");
    EXPECT_TRUE(detected.corners.empty() && rejected.corners.empty());

    // A foreign tag (id 36, one past the grid) among five grid tags is ignored.
    std::vector<int> foreign(36, -1);
    for (int t : {0, 1, 2, 3, 4}) foreign[t] = t;
    foreign[35] = 36;
    const RenderedGrid five = renderedAprilGrid(foreign);
    five.pattern.createPattern()->detect(test::toGrey16(five.image), detected, rejected, 0, 0);
    // Five tags with four corners give 20, however the refinement splits them between the two
    // lists. Ids from the foreign tag would start at 4 * 36 = 144 and break the next check.
    EXPECT_EQ(detected.corners.size() + rejected.corners.size(), 20u);
    EXPECT_LT(*std::max_element(detected.corner_ids.begin(), detected.corner_ids.end()), 20);
}

calib::TagObservation tagAt(int id, float x, float y) {
    calib::TagObservation tag;
    tag.id = id;
    // Starts at the lower left, as y grows downwards, and goes round through the lower right and
    // upper right to the upper left. The side of 50 pixels matches the perimeter of 200.
    tag.corners = {Eigen::Vector2f(x, y + 50), Eigen::Vector2f(x + 50, y + 50), Eigen::Vector2f(x + 50, y),
                   Eigen::Vector2f(x, y)};
    tag.perimeter = 200;
    return tag;
}

TEST(CalibTargets, AprilGridTagSelection) {
    const calib::AprilGridSettings settings;
    struct Case {
        const char *name;
        float x;  // left edge of the fifth tag
        bool valid;
        int id;
        bool kept;
    };
    // The border is 4 pixels wide and its limit is inclusive: 4.0 passes and 3.9 does not. On the
    // right the limit is 640 - 4 = 636, so a left edge at 586.0 passes and one at 586.5 puts the
    // corner at 636.5, outside.
    const Case cases[] = {
        {"inside", 100, true, 4, true},
        {"3.9 from the left border", 3.9f, true, 4, false},
        {"4.0 from the left border", 4.0f, true, 4, true},
        {"right corner at 636.5", 586.5f, true, 4, false},
        {"right corner at 636.0", 586.0f, true, 4, true},
        {"invalid", 100, false, 4, false},
        {"foreign id", 100, true, 36, false},
    };
    for (const Case &c : cases) {
        // The four sound tags come in the order 3, 1, 2, 0, and the checks on the first and fourth
        // expect them sorted by id. They are also enough on their own, so losing the fifth tag
        // does not make the selection fail.
        std::vector<calib::TagObservation> tags{tagAt(3, 300, 300), tagAt(1, 100, 300), tagAt(2, 200, 300),
                                                tagAt(0, 400, 300)};
        calib::TagObservation fifth = tagAt(c.id, c.x, 100);
        fifth.valid = c.valid;
        tags.push_back(fifth);
        EXPECT_TRUE(calib::selectGridTags(tags, TARGETS_WIDTH, TARGETS_HEIGHT, 36, settings)) << c.name;
        EXPECT_EQ(tags.size(), c.kept ? 5u : 4u) << c.name;
        EXPECT_EQ(tags[0].id, 0) << c.name;
        EXPECT_EQ(tags[3].id, 3) << c.name;
    }
    // Just three tags come in, and the last one sits 3 pixels from the left border, which leaves
    // fewer than the four that suffice above.
    std::vector<calib::TagObservation> tooFew{tagAt(0, 100, 100), tagAt(1, 200, 100), tagAt(2, 3, 100)};
    EXPECT_FALSE(calib::selectGridTags(tooFew, TARGETS_WIDTH, TARGETS_HEIGHT, 36, settings));
}

TEST(CalibTargets, AprilGridRefinementRadius) {
    // The radius grows with the perimeter. A line through the values at 200 and 400 would give
    // 0.875 at 100, but 2.0 is returned there, the lower bound that RenderedAprilGrid also
    // expects.
    EXPECT_DOUBLE_EQ(calib::tagCornerRadius(200), 2.75);
    EXPECT_DOUBLE_EQ(calib::tagCornerRadius(100), 2.0);
    EXPECT_DOUBLE_EQ(calib::tagCornerRadius(400), 6.5);

    // A black square whose corners the refinement finds again.
    cv::Mat image(200, 200, CV_8UC1, cv::Scalar(230));
    image(cv::Rect(60, 60, 80, 80)).setTo(30);
    // The dark pixels run from 60 to 139, and pixel centres lie at whole coordinates, so the edges
    // fall half a pixel outside them.
    const float edge = 59.5f, far = 139.5f;
    calib::TagObservation tag;
    tag.id = 2;
    // The perimeter is set by hand and does not match the square's 320. It selects the radius of
    // 2.75 that separates the shift of 2.5 from the shift of 3.
    tag.perimeter = 200;
    // Corner 0 starts 2.5 pixels off, corner 1 3 pixels off, corner 2 half a
    // pixel; corner 3 starts 8.5 pixels out in the white, where the refinement
    // window holds no corner and cannot move it.
    tag.corners = {Eigen::Vector2f(edge + 1.5f, far - 2.0f), Eigen::Vector2f(far - 3.0f, far),
                   Eigen::Vector2f(far - 0.3f, edge + 0.4f), Eigen::Vector2f(edge - 6.0f, edge - 6.0f)};
    CornerDetection accepted, rejected;
    calib::refineGridCorners(image, {tag}, calib::AprilGridSettings(), accepted, rejected);
    // Tag 2 owns ids 8 to 11. Corner 0 moves by the length of (1.5, -2.0), which is 2.5, and is
    // accepted; corner 1 moves 3 and is not. Corner 3 is rejected although it does not move, so a
    // small shift alone is not enough.
    EXPECT_EQ(accepted.corner_ids, (std::vector<int>{8, 10}));
    EXPECT_EQ(rejected.corner_ids, (std::vector<int>{9, 11}));
    ASSERT_EQ(rejected.corners.size(), 2u);
    // The rejected list stores the refined position: corner 1 started at 136.5 and is reported
    // near 139.5.
    EXPECT_NEAR(rejected.corners[0].x(), far, 0.3);
    EXPECT_EQ(rejected.corner_radii[0], 2.75);
    EXPECT_EQ(rejected.corners[1], tag.corners[3].cast<double>());
    EXPECT_NEAR(accepted.corners[0].x(), edge, 0.3);
    EXPECT_NEAR(accepted.corners[0].y(), far, 0.3);

    // An extra limit below the radius rejects the 2.5-pixel move too.
    calib::AprilGridSettings strict;
    // The smaller of the two limits counts, so 2.0 overrides the radius of 2.75. Corner 2 with its
    // half-pixel move is the one still accepted. Both lists are emptied first so that only this
    // call's ids are compared.
    strict.maxRefinementShift = 2.0;
    accepted.clear();
    rejected.clear();
    calib::refineGridCorners(image, {tag}, strict, accepted, rejected);
    EXPECT_EQ(rejected.corner_ids, (std::vector<int>{8, 9, 11}));
}

// Detections that a planar projective map of the layout explains, so the ids
// follow the target's grid (any labelling that is not the grid's breaks it).
double homographyResidual(const CornerDetection &detection, const CalibrationPattern &pattern) {
    std::vector<cv::Point2d> layout, pixels;
    for (std::size_t i = 0; i < detection.corners.size(); ++i) {
        const Eigen::Vector4d &p = pattern.corner_points[detection.corner_ids[i]];
        // The targets are flat, so z can be left out and a pinhole view of the layout is exactly a
        // homography.
        layout.emplace_back(p.x(), p.y());
        pixels.emplace_back(detection.corners[i].x(), detection.corners[i].y());
    }
    // Method 0 is a least-squares fit over all points without outlier rejection, so one wrong
    // label shows up in the residual. The fit needs at least four corners, which callers ensure by
    // checking the count first.
    const cv::Mat h = cv::findHomography(layout, pixels, 0);
    std::vector<cv::Point2d> mapped;
    cv::perspectiveTransform(layout, mapped, h);
    double largest = 0;
    for (std::size_t i = 0; i < mapped.size(); ++i) largest = std::max(largest, cv::norm(mapped[i] - pixels[i]));
    return largest;
}

TEST(CalibTargets, RenderedCheckerboardAndCircleGrid) {
    const CalibrationPattern board(
        "{\"kind\": \"checkerboard\", \"targetCols\": 9, \"targetRows\": 6, \"rowSpacingMeters\": 0.03, "
        "\"colSpacingMeters\": 0.03}");
    // Nine by six corners 0.03 apart span 0.24 by 0.15, so (0.12, 0.075) is the middle of the
    // board.
    const cv::Mat boardImage = test::renderTarget(pinholeCamera(), test::viewOfTarget(0.12, 0.075, 0.5, 0.2, 0.15),
                                                  TARGETS_WIDTH, TARGETS_HEIGHT, test::checkerboardTexture(9, 6, 0.03));
    CornerDetection detected, rejected;
    board.createPattern()->detect(test::toGrey16(boardImage), detected, rejected, 0, 0);
    ASSERT_EQ(detected.corners.size(), 54u);
    for (int i = 0; i < 54; ++i) EXPECT_EQ(detected.corner_ids[i], i);
    EXPECT_LT(homographyResidual(detected, board), 0.3);

    const CalibrationPattern circles(
        "{\"kind\": \"circlegrid\", \"rows\": 4, \"cols\": 11, \"pointDistanceMeters\": 0.04}");
    // The grid has to be found in two orientations. Only the number of circles and the fit are
    // checked here, not the individual ids as for the board, and the fit is allowed half a pixel
    // instead of 0.3.
    for (double roll : {0.0, 3.0}) {
        const cv::Mat circleImage =
            test::renderTarget(pinholeCamera(), test::viewOfTarget(0.1, 0.07, 0.45, -0.15, 0.2, roll), TARGETS_WIDTH,
                               TARGETS_HEIGHT, test::circleGridTexture(4, 11, 0.04));
        circles.createPattern()->detect(test::toGrey16(circleImage), detected, rejected, 0, 0);
        ASSERT_EQ(detected.corners.size(), 44u) << roll;
        EXPECT_LT(homographyResidual(detected, circles), 0.5) << roll;
    }
}

} // namespace
