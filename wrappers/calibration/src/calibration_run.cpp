/*
 * Takes parsed arguments through a whole calibration and returns the result as a JSON string. The
 * dataset is loaded and a camera phase estimates intrinsics and camera extrinsics; a visual-only
 * run writes that result, and otherwise it is the starting point of a camera-IMU phase whose
 * result is written. One state object serves both phases, so the steps have to run in the order
 * shown. Failed argument validation and a dataset without detected corners give an empty string,
 * while other refusals leave through throwReportedError.
 */
#include "tervalo/calibration/calibration_run.hpp"

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "calib/calibration/cam_calib_state.hpp"
#include "calib/calibration/cam_imu_calib_state.hpp"
#include "calib/optimization/spline_optimization.hpp"
#include "calib/camera/camera_names.hpp"
#include "tervalo/calibration/argument_checks.hpp"
#include "tervalo/calibration/calibration_report.hpp"
#include "tervalo/calibration/calibration_writer.hpp"
#include "tervalo/calibration/dataset_io.hpp"
#include "util/error.hpp"

namespace tervalo::calibration {
namespace {

using json = nlohmann::json;

// The camera models that end up in calibration.json are the requested ones
// (a base calibration's model is replaced when it differs), so a model the
// writer refuses is refused here, before the long optimisation.
void checkWritableModels(const std::string &camModel) {
    for (const std::string &name : calib::parseCameraTypes(camModel, 0)) {
        // The check uses the short name of the parsed camera, as the writer does, while the
        // message quotes the name from the request.
        const std::string shortName = calib::parseCameraType(name).getName();
        if (!isWritableModel(shortName)) {
            util::throwReportedError(
                "Camera model conversion not supported: %s. calibration.json holds kb4, kb18, "
                "pinhole and pinhole-radtan8 cameras.",
                name.c_str());
        }
    }
}

// Detections decide which keys exist. A detection without a matching projection keeps empty
// cameraReprojections, so readers of the report must not assume one reprojection per corner.
ReportData cameraPhaseReport(const calib::CamCalibState &state) {
    ReportData data;
    for (const auto &[key, detection] : state.detected_corners) {
        ReportEntry &entry = data[key];
        entry.cornerIds = detection.corner_ids;
        entry.corners = detection.corners;
        const auto projected = state.pattern_projections.find(key);
        if (projected != state.pattern_projections.end()) {
            entry.cameraReprojections = projected->second.points;
        }
    }
    return data;
}

} // namespace

// Formats in two passes: the first only measures, the second writes into a buffer of that size.
// The copy is needed because the measuring pass uses up its argument list.
std::string format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // One extra byte holds the terminator and is cut off again below: "Iteration 1/9. " measures
    // 15, gets 16 bytes and is resized to 15. A failed measurement (negative length) counts as 0
    // and gives an empty string.
    std::string text(std::size_t(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(text.size() - 1);
    return text;
}

std::string runCalibration(Args &args) {
    if (!validateArgs(args)) return "";
    checkWritableModels(args.cam_model);

    calib::LoadDatasetArgs loadArgs;
    loadArgs.dataset_path = args.dataset_path;
    loadArgs.preload = args.preload;
    loadArgs.shift_frame_timestamps_seconds = args.shift_frame_timestamps_seconds;
    loadArgs.duplicate_tolerance = args.duplicate_tolerance;
    loadArgs.base_calibration_path = args.base_calibration_path;
    loadArgs.pose_name = args.pose_name;
    loadArgs.video_filter = args.video_filter;
    std::shared_ptr<calib::VioDataset> dataset = loadDataset(loadArgs);
    // Refused now rather than after the whole camera phase, which the IMU phase would waste.
    if (!args.visual_only && dataset->has_imu() && dataset->gyro_samples().size() < 2) {
        // A JSONL dataset reports an IMU whatever its file holds, so the number of gyroscope
        // samples has to tell whether there is data to work with.
        util::throwReportedError("No IMU data found. Use `--visual_only`.");
    }
    // Needs the loaded dataset for its two flags, and comes before the state is constructed from
    // args.
    resolvePattern(args, dataset->camera_count() == 1, dataset->has_imu());

    auto state = std::make_unique<calib::CamImuCalibState>(args);
    // The camera phase's steps through the base: the camera-IMU state hides
    // initOptimization, optimize and computeProjections with its own.
    calib::CamCalibState &cameraPhase = *state;
    cameraPhase.setDataset(dataset);
    std::printf("\n--- Camera calibration phase\n");
    std::fflush(stdout);
    // No corners is an ordinary outcome here: a message and an empty string, not an exception.
    if (cameraPhase.detectCorners() == 0) {
        std::printf("Aborting.\n");
        std::fflush(stdout);
        return "";
    }
    cameraPhase.initCamIntrinsics();
    cameraPhase.initCamPoses(cameraPhase.poses_opt->calib);
    cameraPhase.initCamExtrinsics();
    cameraPhase.initOptimization();

    calib::CameraOptimizeOptions cameraOptions;
    cameraOptions.opt_intrinsics = true;
    cameraOptions.opt_extrinsic_translation = true;
    cameraOptions.huber_thresh = args.robust_threshold;
    cameraOptions.stop_thresh = args.convergence_threshold;
    // optimize returning true ends the loop early. With zero iterations the initial estimates go
    // on unchanged.
    for (std::size_t i = 1; i <= args.camera_iterations; ++i) {
        const std::string prefix = format("Iteration %zu/%zu. ", i, args.camera_iterations);
        if (cameraPhase.optimize(cameraOptions, args.verbose, prefix.c_str())) break;
    }
    std::printf("\n");
    std::fflush(stdout);

    // Taken before the camera-IMU phase, so cameraReprojections keep the camera-only result beside
    // the cameraImuReprojections added later.
    ReportData reportData = cameraPhaseReport(cameraPhase);
    json result = json::object();
    if (args.visual_only) {
        std::printf("Skipping IMU-camera extrinsics calibration.\n");
        std::fflush(stdout);
        const calib::Calibration &calibration = *state->poses_opt->calib;
        // The calibration is its own reference here, so the writer's product T_i⁻¹ · T_0 · T_0⁻¹
        // reduces to T_i⁻¹. The null IMU calibration leaves the bias entries out.
        result["calibration"] = writeCalibration(args, calibration, &calibration, nullptr);
        result["report"] = buildReport(args, *dataset, calibration, reportData);
    } else {
        std::printf("\n--- IMU-camera extrinsics calibration phase\n");
        // Only informs the user; nothing in the run changes.
        if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
            std::printf("No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming "
                        "the camera and IMU sensors are time-synchronized.\n");
        }
        std::fflush(stdout);
        // Copied: initFromCameraCalibration releases the camera phase's optimiser.
        const calib::Calibration cameraCalibration = *state->poses_opt->calib;
        state->initFromCameraCalibration(cameraCalibration);
        // From here on the estimates live in calib_opt, no longer in poses_opt.
        state->initCamPoses(state->calib_opt->calib);
        state->initCamImuExtrinsics(false);
        state->initOptimization();
        if (args.opt_mocap) state->initMocap();

        calib::CamImuOptimizeOptions imuOptions;
        // Intrinsics stay as the camera phase found them; this phase fits to the detected corners
        // rather than to the separately estimated camera poses.
        imuOptions.opt_intrinsics = false;
        imuOptions.use_pose_terms = false;
        imuOptions.use_corner_terms = true;
        imuOptions.opt_cam_time_offset = args.opt_cam_time_offset;
        imuOptions.opt_imu_scale = args.opt_imu_scale;
        imuOptions.use_mocap = args.opt_mocap;
        imuOptions.huber_thresh = args.robust_threshold;
        imuOptions.stop_thresh = args.convergence_threshold;
        for (std::size_t i = 1; i <= args.camera_imu_iterations; ++i) {
            const std::string prefix = format("Iteration %zu/%zu. ", i, args.camera_imu_iterations);
            if (state->optimize(imuOptions, args.verbose, prefix)) break;
        }
        std::printf("\n");
        std::fflush(stdout);

        for (auto &[key, entry] : reportData) {
            const auto projected = state->pattern_projections.find(key);
            // Only keys the camera phase detected are filled. One without a projection keeps its
            // cameraImuReprojections empty.
            if (projected != state->pattern_projections.end()) {
                entry.cameraImuReprojections = projected->second.points;
            }
        }
        const calib::Calibration &calibration = *state->calib_opt->calib;
        // The camera phase's calibration is the reference, so the geometry between cameras comes
        // from it and only the first camera's pose against the IMU comes from this phase.
        result["calibration"] = writeCalibration(args, calibration, state->camera_phase_calib.get(),
                                                 &calibration);
        result["report"] = buildReport(args, *dataset, calibration, reportData);
    }
    return result.dump();
}

} // namespace tervalo::calibration
