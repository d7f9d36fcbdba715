#ifndef TERVALO_CALIBRATION_CALIBRATION_REPORT_HPP
#define TERVALO_CALIBRATION_CALIBRATION_REPORT_HPP

// The report of a calibration run: per camera its fields of view, the base
// calibration the run started from, the time of the run, and per detection
// its corner ids, detected pixels, their reprojections after each phase and
// the reprojection errors. Returned as JSON and written to `report_path` when
// set. ReportData is owned by the run; functions are stateless, run's thread.

#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "calib/calibration/corner_detection.hpp"
#include "tervalo/calibration/args.hpp"

namespace calib {
struct Calibration;
class CameraVariant;
} // namespace calib

namespace tervalo::calibration {

struct ReportEntry {
    std::vector<int> cornerIds;
    std::vector<Eigen::Vector2d> corners;
    // Every target corner after each phase, by corner id (empty: phase not run).
    std::vector<Eigen::Vector2d> cameraReprojections;
    std::vector<Eigen::Vector2d> cameraImuReprojections;
};
using ReportData = std::unordered_map<calib::FrameCameraKey, ReportEntry, calib::FrameCameraKeyHash>;

// Degrees between the rays of two pixels. Where a pixel does not unproject
// (beyond the radius a distortion model covers), the angle runs to the last
// point towards it that does, from the pixels' midpoint; 0 when the midpoint
// does not unproject.
double angleBetweenPixels(const calib::CameraVariant &camera, const Eigen::Vector2d &a,
                          const Eigen::Vector2d &b);
// {"dfov_deg", "hfov_deg", "vfov_deg"} of one camera.
nlohmann::json cameraFieldOfView(const calib::Calibration &calibration, std::size_t camera);

nlohmann::json buildReport(const Args &args, const calib::VioDataset &dataset,
                           const calib::Calibration &calibration, const ReportData &data);

} // namespace tervalo::calibration

#endif
