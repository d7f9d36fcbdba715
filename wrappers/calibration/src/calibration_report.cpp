/*
 * Builds the JSON report of a calibration run: each camera's field of view and, for each detection
 * that was reprojected, the detected corners, their reprojections and the pixel errors.
 * buildReport walks the dataset's frames and cameras and looks each pair up in the collected data.
 * Within a detection the lists run parallel, one element per corner id. Detected corners are
 * stored by position in that list, reprojections by the id itself, and the helpers keep the two
 * apart. The report is returned whether or not it is also written to a file.
 */
#include "tervalo/calibration/calibration_report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "calib/calibration.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

using json = nlohmann::json;

constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

json coordinateList(const std::vector<Eigen::Vector2d> &points, int coordinate) {
    // Starting from an array makes an empty input come out as [] rather than null.
    json list = json::array();
    for (const Eigen::Vector2d &point : points) list.push_back(point[coordinate]);
    return list;
}

// The ids select and order the points: ids 7 and 3 give the coordinates of points[7] and
// points[3]. An id outside the list, negative ones included, throws std::out_of_range.
json coordinateListById(const std::vector<Eigen::Vector2d> &points, const std::vector<int> &ids,
                        int coordinate) {
    json list = json::array();
    for (const int id : ids) list.push_back(points.at(std::size_t(id))[coordinate]);
    return list;
}

json reprojectionErrors(const std::vector<Eigen::Vector2d> &reprojections,
                        const std::vector<int> &ids, const std::vector<Eigen::Vector2d> &detected) {
    json list = json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The reprojection is looked up by corner id, the detection by position. A reprojection at
        // (103, 54) of a corner detected at (100, 50) gives an error of 5 pixels.
        list.push_back((reprojections.at(std::size_t(ids[i])) - detected.at(i)).norm());
    }
    return list;
}

// "reprojected_<phase>_px", "..._py" and "error_<phase>" of one detection.
void addReprojections(json &detection, const std::string &phase,
                      const std::vector<Eigen::Vector2d> &reprojections, const ReportEntry &entry) {
    detection["reprojected_" + phase + "_px"] = coordinateListById(reprojections, entry.cornerIds, 0);
    detection["reprojected_" + phase + "_py"] = coordinateListById(reprojections, entry.cornerIds, 1);
    detection["error_" + phase] = reprojectionErrors(reprojections, entry.cornerIds, entry.corners);
}

// Uses the machine's local time and writes no zone. The text has 19 characters for four-digit
// years, well within the buffer.
std::string localDate() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The ray of `end`, or of the last point from `inside` towards it that
// unprojects: a fitted distortion may fold before the image's edge, and the
// field of view is then the part the model covers.
bool rayTowards(const calib::CameraVariant &camera, const Eigen::Vector2d &inside,
                const Eigen::Vector2d &end, Eigen::Vector4d &ray) {
    if (camera.unproject(end, ray)) return true;
    constexpr int HALVINGS = 40;
    // Fractions of the way from inside to end: bad has failed to unproject, and good is the
    // farthest success so far, starting at the inside point the caller has already tested. If the
    // model ends at 0.7, the trials run 0.5 good, 0.75 bad, 0.625 good. Forty halvings narrow a
    // 1000 pixel span to about a billionth of a pixel.
    double good = 0.0, bad = 1.0;
    for (int i = 0; i < HALVINGS; ++i) {
        const double t = 0.5 * (good + bad);
        // Kept apart from ray so that a failed trial cannot overwrite the last good one.
        Eigen::Vector4d trial;
        if (camera.unproject(inside + t * (end - inside), trial)) {
            good = t;
            ray = trial;
        } else {
            bad = t;
        }
    }
    // Still zero when no trial succeeded, in which case ray was never set by a success.
    return good > 0.0;
}

} // namespace

double angleBetweenPixels(const calib::CameraVariant &camera, const Eigen::Vector2d &a,
                          const Eigen::Vector2d &b) {
    const Eigen::Vector2d middle = 0.5 * (a + b);
    Eigen::Vector4d rayMiddle, rayA, rayB;
    // The middle is where both searches start; if even that pixel has no ray, the angle is
    // reported as 0.
    if (!camera.unproject(middle, rayMiddle)) return 0.0;
    if (!rayTowards(camera, middle, a, rayA) || !rayTowards(camera, middle, b, rayB)) return 0.0;
    const double cosine = rayA.head<3>().normalized().dot(rayB.head<3>().normalized());
    // Rounding can push the cosine of nearly parallel rays just past 1, where acos would return
    // NaN.
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * DEGREES_PER_RADIAN;
}

// Measures along one diagonal and along the middle row and column: for a 640 by 480 image the
// horizontal angle lies between (0, 240) and (640, 240). A camera without intrinsics or an image
// size throws std::out_of_range.
json cameraFieldOfView(const calib::Calibration &calibration, std::size_t camera) {
    const calib::CameraVariant &model = calibration.intrinsics.at(camera);
    const double w = calibration.image_sizes.at(camera).x();
    const double h = calibration.image_sizes.at(camera).y();
    json fov;
    fov["dfov_deg"] = angleBetweenPixels(model, {0, 0}, {w, h});
    fov["hfov_deg"] = angleBetweenPixels(model, {0, h / 2}, {w, h / 2});
    fov["vfov_deg"] = angleBetweenPixels(model, {w / 2, 0}, {w / 2, h});
    return fov;
}

json buildReport(const Args &args, const calib::VioDataset &dataset,
                 const calib::Calibration &calibration, const ReportData &data) {
    const std::size_t n = dataset.camera_count();
    json report = json::object();
    report["data"] = json::array();
    report["dataset_path"] = args.dataset_path;
    report["cam_model"] = args.cam_model;
    report["cameras"] = json::array();
    for (std::size_t k = 0; k < n; ++k) report["cameras"].push_back(cameraFieldOfView(calibration, k));
    if (!args.base_calibration_path.empty()) {
        // Reads the file again to embed its content in the report; an unreadable or invalid file
        // throws here and no report is made.
        std::ifstream file(args.base_calibration_path);
        report["base_calibration"] = json::parse(file, nullptr, true, false);
    }
    report["date"] = localDate();

    const std::vector<std::int64_t> &frames = dataset.frame_timestamps();
    // Following the dataset's order sorts the entries by frame, then camera, and leaves out
    // collected data whose time is not among the dataset's frames.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (std::size_t c = 0; c < n; ++c) {
            const auto found = data.find({frames[i], c});
            if (found == data.end()) continue;
            const ReportEntry &entry = found->second;
            if (entry.cornerIds.empty() || entry.cameraReprojections.empty()) continue;
            json detection;
            // Nanoseconds to seconds: 1500000000 becomes 1.5.
            detection["time"] = double(frames[i]) * 1e-9;
            // Counts all frames of the dataset, so the numbers skip where a frame had no usable
            // detection.
            detection["frame_ind"] = i;
            detection["camera_ind"] = c;
            detection["corner_ids"] = entry.cornerIds;
            detection["detected_px"] = coordinateList(entry.corners, 0);
            detection["detected_py"] = coordinateList(entry.corners, 1);
            addReprojections(detection, "cam", entry.cameraReprojections, entry);
            // Without camera-IMU reprojections the cam_imu keys are absent rather than empty.
            if (!entry.cameraImuReprojections.empty()) {
                addReprojections(detection, "cam_imu", entry.cameraImuReprojections, entry);
            }
            report["data"].push_back(detection);
        }
    }
    if (!args.report_path.empty()) {
        std::ofstream file(args.report_path);
        if (file) file << report.dump(4) << "\n";
        // Closing flushes the buffered text, so a full disk may show only now; the stream is
        // therefore tested after it. A file that never opened fails the same test.
        file.close();
        // The report is secondary to the calibration: warn, do not fail the run.
        if (!file) util::warn("Could not write the report to %s.", args.report_path.c_str());
    }
    return report;
}

} // namespace tervalo::calibration
