// AprilGrid corner detection on rendered 640 x 480 views of a 6 x 6 grid
// (4 cm tags with the grid's corner squares) from 0.4 to 1.0 m, tilted and
// rolled, blurred and noisy like a lens and sensor. Per image: the time of
// one detection; over all views: the share of fully visible tags found and
// the pixel error of the accepted corners.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "calib/calibration/calibration_pattern.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"

namespace {

// Renders 45 noisy views of one tag grid and times the detector on them in rotation. pattern()
// supplies both the detector and the reference points, so the ids a detection returns index
// straight into a view's projected corners. The views sit in a function static and are requested
// before the timed loop, so rendering happens once and stays out of the timing, even when the
// library re-enters the benchmark to settle its iteration count.
constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
// Must equal tagSize in the JSON of pattern(): the rendering uses this value, the reference
// corners that one.
constexpr double TAG_SIZE = 0.04;

struct View {
    std::shared_ptr<calib::GreyImage16> image;
    std::vector<Eigen::Vector2d> corners;
    int visibleTags = 0;
};

const calib::CalibrationPattern &pattern() {
    static const calib::CalibrationPattern grid(
        "{\"kind\": \"aprilgrid\", \"tagCols\": 6, \"tagRows\": 6, \"tagSize\": 0.04, \"tagSpacing\": 0.3}");
    return grid;
}

const std::vector<View> &views() {
    static const std::vector<View> all = [] {
        const calib::CameraVariant camera(calib::PinholeCamera(Eigen::Vector4d(500, 500, 319.5, 239.5)));
        // Six tags and five gaps span 6 * 0.04 + 5 * 0.012 = 0.30 m, so the middle is at 0.15 m.
        const double centre = (6 * TAG_SIZE * 1.3 - 0.3 * TAG_SIZE) / 2;
        // One generator serves all views, so adding or reordering views changes the noise of later
        // ones.
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 2.0);
        std::vector<View> result;
        for (double distance : {0.4, 0.55, 0.7, 0.85, 1.0}) {
            for (double tilt : {0.0, 0.25, 0.5}) {
                for (double roll : {0.0, 0.3, 1.2}) {
                    const calib::lie::SE3 pose = test::viewOfTarget(centre, centre, distance, tilt, -0.8 * tilt, roll);
                    cv::Mat grey = test::renderTarget(camera, pose, WIDTH, HEIGHT,
                                                      test::aprilGridTexture(6, 6, TAG_SIZE, 0.3), 3);
                    cv::GaussianBlur(grey.clone(), grey, cv::Size(0, 0), 0.8);
                    // Noise follows the blur so that it is not smoothed away; saturate_cast clamps
                    // to 0..255 where a plain cast could wrap.
                    for (auto it = grey.begin<std::uint8_t>(); it != grey.end<std::uint8_t>(); ++it) {
                        *it = cv::saturate_cast<std::uint8_t>(*it + noise(random));
                    }
                    View view;
                    view.image = test::toGrey16(grey);
                    std::vector<bool> visible;
                    view.corners = test::projectTargetPoints(camera, pose, pattern().corner_points, &visible,
                                                             WIDTH, HEIGHT, 5);
                    // Tag t owns corners 4t to 4t + 3; one hidden corner excludes it.
                    for (int t = 0; t < 36; ++t) {
                        view.visibleTags += visible[4 * t] && visible[4 * t + 1] && visible[4 * t + 2] &&
                                            visible[4 * t + 3];
                    }
                    result.push_back(std::move(view));
                }
            }
        }
        return result;
    }();
    return all;
}

void BM_AprilGridDetection(benchmark::State &state) {
    const std::vector<View> &all = views();
    auto target = pattern().createPattern();
    calib::CornerDetection detected, rejected;
    double visible = 0, found = 0, squaredError = 0, largest = 0;
    std::size_t accepted = 0, index = 0;
    for (auto _ : state) {
        const View &view = all[index++ % all.size()];
        target->detect(view.image, detected, rejected, 0, 0);
        // index is already advanced, so only the first 45 iterations count, one per view; longer
        // runs add timing only.
        if (index <= all.size()) {
            visible += view.visibleTags;
            // Rejected corners still count as found, but only accepted ones enter the error.
            found += static_cast<double>(detected.corners.size() + rejected.corners.size()) / 4;
            for (std::size_t i = 0; i < detected.corners.size(); ++i) {
                const double e = (detected.corners[i] - view.corners[detected.corner_ids[i]]).norm();
                squaredError += e * e;
                largest = std::max(largest, e);
                ++accepted;
            }
        }
    }
    state.counters["tags_found_share"] = found / visible;
    // With nothing accepted the divisor is 1 and the error reads 0.
    state.counters["corner_rms_px"] = std::sqrt(squaredError / std::max<std::size_t>(accepted, 1));
    state.counters["corner_max_px"] = largest;
}
BENCHMARK(BM_AprilGridDetection)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
