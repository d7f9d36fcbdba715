/*
 * Runs the camera-only calibration phase, from corner detection to repeated optimisation steps.
 * Corners feed the intrinsics, the intrinsics feed a target pose per image, and poses seen by two
 * cameras at once feed the extrinsics; initOptimization() then turns these into one pose per frame
 * and hands the corners to the optimiser. Corners and poses can come from caches in the result
 * folder. The shared state is poses_opt with its calibration, plus maps keyed by frame time and
 * camera index, so the init methods must run in that order.
 */
#include "calib/calibration/cam_calib_state.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include "calib/calibration/corner_cache.hpp"
#include "calib/calibration/initial_intrinsics.hpp"
#include "calib/camera/camera_names.hpp"
#include "calib/optimization/poses_optimize.hpp"
#include "util/error.hpp"

namespace calib {
namespace {

std::size_t cornerCount(const CornerMap &corners) {
    std::size_t count = 0;
    for (const auto &entry : corners) count += entry.second.corners.size();
    return count;
}

} // namespace

// An empty result_folder turns caching off. Otherwise it ends in a slash, because the cache paths
// are built by plain concatenation.
CamCalibState::CamCalibState(const tervalo::calibration::Args &args)
    : verbose(args.verbose), min_pose_inliers(args.min_pose_inliers),
      result_folder(args.cache_folder),
      pattern(std::make_shared<CalibrationPattern>(args.pattern_definition)),
      cam_model(args.cam_model) {
    if (!result_folder.empty() && result_folder.back() != '/') result_folder += '/';
}

// An existing optimiser is kept, but projections belong to the previous dataset's frames and are
// dropped.
void CamCalibState::setDataset(std::shared_ptr<VioDataset> dataset_) {
    dataset = std::move(dataset_);
    if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
    pattern_projections.clear();
}

// Returns the number of accepted corners, whether they come from the cache or from a fresh
// detection. Rejected corners are stored alongside but not counted.
std::size_t CamCalibState::detectCorners() {
    if (!result_folder.empty()) {
        const std::string path = result_folder + CORNER_CACHE_FILE;
        if (readCornerCache(path, *dataset, *pattern, detected_corners, rejected_corners)) {
            std::cout << "Loaded detected corners from: " << path << std::endl;
            return cornerCount(detected_corners);
        }
    }
    detectAllCorners(*dataset, *pattern, detected_corners, rejected_corners);
    const std::size_t count = cornerCount(detected_corners);
    // Returning before the write keeps an empty result out of the cache, so the next run detects
    // again.
    if (count == 0) {
        std::cout << "Failed to detect any corners.\n";
        return 0;
    }
    if (!result_folder.empty()) {
        const std::string path = result_folder + CORNER_CACHE_FILE;
        writeCornerCache(path, detected_corners, rejected_corners);
        std::cout << "Saved detected corners to: " << path << std::endl;
    }
    return count;
}

// Fills the calibration's intrinsics in one of two ways: copied from a base calibration, or
// estimated from detected corners. The second way needs detectCorners() to have run.
void CamCalibState::initCamIntrinsics() {
    if (verbose) std::cout << "\nStarted camera intrinsics initialization" << std::endl;
    if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
    int width = 0, height = 0;
    dataset->resolution(width, height);
    if (!(width > 0 && height > 0)) {
        util::throwReportedError("The dataset's image size %dx%d is not valid.", width, height);
    }
    const std::size_t num_cams = dataset->camera_count();
    const std::vector<std::string> types = parseCameraTypes(cam_model, num_cams);

    if (const Calibration *base = dataset->base_calibration()) {
        poses_opt->calib = std::make_shared<Calibration>(*base);
        Calibration &calib = *poses_opt->calib;
        // Cameras are matched by index, so the counts must agree before intrinsics are paired with
        // the requested types.
        if (calib.T_i_c.size() != types.size()) {
            util::throwReportedError("Base calibration camera count %zu does not match data camera count %zu.",
                                     calib.T_i_c.size(), types.size());
        }
        calib.intrinsics.resize(types.size());
        for (std::size_t i = 0; i < types.size(); ++i) {
            CameraVariant requested = parseCameraType(types[i]);
            CameraVariant &copied = calib.intrinsics[i];
            // A copied camera is kept only when its model name matches and, if the request sets a
            // positive parameter count, that count equals the copied camera's own. A count of zero
            // or less places no demand here.
            const bool replace = copied.getName() != requested.getName() ||
                                 (requested.optimized_param_count > 0 &&
                                  requested.optimized_param_count != copied.parameterCount());
            if (replace) {
                std::printf("Camera #%zu: Base camera calibration model `%s` does not match "
                            "`--cam_model %s`, replacing intrinsics.\n",
                            i, copied.getName().c_str(), types[i].c_str());
                // The first four parameters are the part carried from one model to the other;
                // further ones of the old model are not transferred.
                const Eigen::Vector4d pinhole = copied.getParam().head<4>();
                requested.initFromPinhole(pinhole);
                copied = requested;
            } else {
                std::printf("Camera #%zu: Copied base camera calibration.\n", i);
            }
        }
        std::fflush(stdout);
    } else {
        poses_opt->resetCalib(num_cams, types);
        Calibration &calib = *poses_opt->calib;
        const std::vector<std::int64_t> &frames = dataset->frame_timestamps();
        // Long recordings are sampled to save time: 100 frames are all looked at, while 101 frames
        // give indices 0, 3, ..., 99, which is 34 frames.
        const std::size_t step = frames.size() <= 100 ? 1 : 3;
        std::vector<bool> initialized(num_cams, false);
        for (std::size_t c = 0; c < num_cams; ++c) {
            // The first image that yields intrinsics settles the camera, and the loop condition
            // then ends the search.
            for (std::size_t f = 0; f < frames.size() && !initialized[c]; f += step) {
                const auto found = detected_corners.find({frames[f], c});
                if (found == detected_corners.end()) continue;
                Eigen::Vector4d intrinsics;
                if (initIntrinsicsForCamera(found->second.corners, found->second.corner_ids,
                                            *pattern, width, height, intrinsics,
                                            min_pose_corners)) {
                    initialized[c] = true;
                    calib.intrinsics[c].initFromPinhole(intrinsics);
                }
            }
        }
        // Second attempt for cameras that no single image could initialise: their sampled images
        // with at least nine corners are solved together.
        for (std::size_t c = 0; c < num_cams; ++c) {
            if (initialized[c]) continue;
            // The pointers refer into detected_corners, which must not change until the solve is
            // done.
            std::vector<const CornerDetection *> images;
            for (std::size_t f = 0; f < frames.size(); f += step) {
                const auto found = detected_corners.find({frames[f], c});
                if (found != detected_corners.end() && found->second.corners.size() >= 9) {
                    images.push_back(&found->second);
                }
            }
            // Empty here means that no sampled frame of this camera has nine corners.
            if (images.empty()) {
                util::throwReportedError("No corners detected in camera #%zu, cannot initialize.", c);
            }
            Eigen::Vector4d intrinsics;
            if (!solveInitialIntrinsics(images, *pattern, width, height, intrinsics)) {
                util::throwReportedError("Failed to initialize pinhole model");
            }
            initialized[c] = true;
            calib.intrinsics[c].initFromPinhole(intrinsics);
        }
    }

    Calibration &calib = *poses_opt->calib;
    for (CameraVariant &camera : calib.intrinsics) {
        const int k = camera.optimized_param_count;
        // A camera that optimises only part of its parameters is rebuilt from its first four
        // values, so the parameters outside the optimised part start from the model's own pinhole
        // initialisation rather than from copied values. A negative count leaves the camera as it
        // is.
        if (k >= 0 && k < camera.parameterCount()) {
            camera.initFromPinhole(camera.getParam().head<4>());
        }
    }
    if (verbose) {
        std::cout << "Done camera intrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < calib.intrinsics.size(); ++i) {
            std::cout << "Cam " << i << ": " << calib.intrinsics[i].getParam() << std::endl;
        }
    }
    // The dataset has one resolution, so every camera gets the same size.
    calib.image_sizes.assign(num_cams, Eigen::Vector2i(width, height));
}

// Fills initial_poses from the cache or by computing a pose for the detected images. Both paths
// filter the poses, and the computed ones are filtered before they are written, so the file
// receives the reduced set.
void CamCalibState::initCamPoses(const std::shared_ptr<Calibration> &calib) {
    if (!result_folder.empty()) {
        const std::string path = result_folder + POSE_CACHE_FILE;
        if (readInitialPoseCache(path, *dataset, *pattern, initial_poses)) {
            removeInvalidPoses();
            std::cout << "Loaded initial poses from:    " << path << std::endl;
            return;
        }
    }
    if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
    computeInitialPoses(*calib, *pattern, detected_corners, initial_poses, min_pose_corners);
    removeInvalidPoses();
    if (!result_folder.empty()) {
        const std::string path = result_folder + POSE_CACHE_FILE;
        writeInitialPoseCache(path, initial_poses);
        std::cout << "Saved initial camera poses to: " << path << std::endl;
    }
}

// Drops poses whose camera sits practically at the target origin. With the limit of 0.001, a
// translation of length 0.0005 goes and one of length 0.3 stays.
void CamCalibState::removeInvalidPoses() {
    InitialPoseMap valid;
    for (const auto &[key, pose] : initial_poses) {
        // Also drops a translation that is not a number.
        if (pose.camera_to_target.translation().norm() > 0.001) valid.emplace(key, pose);
    }
    const std::size_t removed = initial_poses.size() - valid.size();
    if (removed > 0) {
        std::cout << "Removed " << removed << "/" << initial_poses.size() << " invalid poses."
                  << std::endl;
    }
    initial_poses = std::move(valid);
}

// Estimates each camera's transform relative to camera 0 by walking from camera to camera through
// shared views of the target. A base calibration makes this unnecessary, since its extrinsics were
// already copied by initCamIntrinsics().
void CamCalibState::initCamExtrinsics() {
    std::cout << std::endl;
    if (dataset->base_calibration()) {
        std::cout << "Using initial extrinsics from base calibration." << std::endl;
        return;
    }
    std::cout << "Estimating initial extrinsics." << std::endl;
    Calibration &calib = *poses_opt->calib;
    const std::size_t num_cams = calib.T_i_c.size();
    // Gives the pose of camera c at time t, or null when it is missing or has too few inliers. The
    // pointer leads into initial_poses, which stays unchanged during this method.
    const auto usable = [&](std::int64_t t, std::size_t c) -> const InitialTargetPose * {
        const auto found = initial_poses.find({t, c});
        if (found == initial_poses.end() ||
            int(found->second.inlier_count) < min_pose_inliers) {
            return nullptr;
        }
        return &found->second;
    };
    // Best shared view of every camera pair: (score, frame time); earliest wins ties.
    std::map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::int64_t>> best_pairs;
    for (const std::int64_t t : dataset->frame_timestamps()) {
        for (std::size_t j = 0; j < num_cams; ++j) {
            const InitialTargetPose *pj = usable(t, j);
            if (!pj) continue;
            for (std::size_t k = j + 1; k < num_cams; ++k) {
                const InitialTargetPose *pk = usable(t, k);
                if (!pk) continue;
                // A pair is only as good as its weaker view: 40 and 25 inliers score 25, so a
                // frame with 30 and 30 is preferred.
                const std::size_t s = std::min(pj->inlier_count, pk->inlier_count);
                auto &entry = best_pairs[{j, k}];
                if (entry.first < s) entry = {s, t};
            }
        }
    }
    std::vector<bool> initialized(num_cams, false);
    if (num_cams > 0) {
        // Camera 0 defines the reference frame, hence the identity; the other transforms are
        // expressed relative to it.
        calib.T_i_c[0] = lie::SE3();
        initialized[0] = true;
    }
    std::size_t anchor = 0;
    // Each pass looks for the best partner of the current anchor among the cameras not yet placed,
    // then makes that partner the new anchor. If camera 0 shares its best view with camera 2,
    // camera 2 is placed first and the next pass searches from camera 2.
    for (std::size_t pass = 1; pass < num_cams; ++pass) {
        std::size_t best = num_cams;
        std::size_t bestScore = 0;
        std::int64_t bestTime = 0;
        for (std::size_t j = 0; j < num_cams; ++j) {
            if (initialized[j]) continue;
            // Pairs were stored with the smaller index first, so the lookup has to order them the
            // same way.
            const auto found = best_pairs.find({std::min(anchor, j), std::max(anchor, j)});
            if (found == best_pairs.end()) continue;
            // The strict comparison lets the lower camera index win when two scores are equal.
            if (best == num_cams || found->second.first > bestScore) {
                best = j;
                bestScore = found->second.first;
                bestTime = found->second.second;
            }
        }
        if (best == num_cams) continue;
        // Both poses come from the same frame, so the target cancels out: reference from anchor,
        // anchor from target, target from the new camera. The anchor's own transform must already
        // be set, which the chain guarantees.
        calib.T_i_c[best] = calib.T_i_c[anchor] *
                            initial_poses.at({bestTime, anchor}).camera_to_target.inverse() *
                            initial_poses.at({bestTime, best}).camera_to_target;
        initialized[best] = true;
        anchor = best;
    }
    if (verbose) {
        std::cout << "Done camera extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < num_cams; ++i) {
            std::cout << "T_c0_c" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
        }
    }
}

// Builds the optimiser's input: one pose per frame and the corners of the images that take part.
// It needs the intrinsics, the initial poses and the extrinsics, since a camera pose is converted
// to a frame pose through T_i_c.
void CamCalibState::initOptimization() {
    PosesOptimization &opt = *poses_opt;
    const Calibration &calib = *opt.calib;
    opt.calib_corner_pos_3d = pattern->corner_points;
    const std::size_t num_cams = calib.intrinsics.size();

    std::unordered_set<FrameCameraKey, FrameCameraKeyHash> invalid_keys;
    for (const std::int64_t t : dataset->frame_timestamps()) {
        // Starting at -1 lets a pose with zero inliers still count as the best candidate; the
        // minimum is checked afterwards.
        long bestInliers = -1;
        std::size_t bestCamera = num_cams;
        for (std::size_t c = 0; c < num_cams; ++c) {
            const auto found = initial_poses.find({t, c});
            if (found == initial_poses.end()) continue;
            if (long(found->second.inlier_count) > bestInliers) {
                bestInliers = long(found->second.inlier_count);
                bestCamera = c;
            }
        }
        if (bestCamera < num_cams && bestInliers >= min_pose_inliers) {
            // The camera with the most inliers sets the frame pose, and on a tie the lower index
            // does. Multiplying by the inverse extrinsic turns the camera's pose in the target
            // frame into that of the rig.
            opt.frame_poses[t] = initial_poses.at({t, bestCamera}).camera_to_target *
                                 calib.T_i_c.at(bestCamera).inverse();
        } else {
            // The whole frame is excluded, because without a frame pose no camera's corners have a
            // starting point.
            for (std::size_t c = 0; c < num_cams; ++c) invalid_keys.insert({t, c});
        }
    }
    std::size_t added = 0;
    // A camera without a good pose of its own still contributes its corners when another camera
    // supplied the pose of that frame.
    for (const auto &[key, detection] : detected_corners) {
        // Only images of frames with a pose take part.
        if (invalid_keys.count(key) || !opt.frame_poses.count(key.frame_time)) continue;
        FrameCorners frame;
        frame.timestamp_ns = key.frame_time;
        frame.cam_id = int(key.camera_index);
        frame.corners = detection.corners;
        frame.corner_ids = detection.corner_ids;
        opt.frame_corners.push_back(std::move(frame));
        ++added;
    }
    if (added == 0) {
        util::throwReportedError("Initializing optimization failed: Only invalid frames.");
    }
    opt.prev_mean_reprojection_error = 0.0;
    opt.rejected_steps = 0;
    opt.computeOffsets();
    opt.linkCommonData();
    // Reads the frame poses and the calibration, so it has to follow their setup.
    computeProjections();
    std::cout << "\nInitialized optimization." << std::endl;
}

// Performs a single optimisation step and reports whether it converged. With no optimiser it
// returns true, so a loop that waits for convergence ends at once.
bool CamCalibState::optimize(const CameraOptimizeOptions &options, bool verbose_,
                             const char *prefix) {
    if (!poses_opt) return true;
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool converged =
        poses_opt->optimizeStep(options.opt_intrinsics, options.opt_extrinsic_translation,
                                options.huber_thresh, options.stop_thresh, error, points,
                                reprojection, verbose_);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (verbose_) {
        const Calibration &calib = *poses_opt->calib;
        std::cout << "==================================" << std::endl;
        for (std::size_t i = 0; i < dataset->camera_count() && i < calib.intrinsics.size(); ++i) {
            std::cout << "Intrinsics camera" << i << ": " << calib.intrinsics[i].getParam()
                      << std::endl;
            std::cout << "IMU-to-camera" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
        }
        std::cout << "Current error: " << error << " num points " << points << " mean error "
                  << error / points << " reprojection error " << reprojection
                  << " mean reprojection " << reprojection / points << " opt time "
                  << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() /
                         1000000
                  << "ms." << std::endl;
        if (converged) {
            std::cout << "\n==================================" << std::endl;
            std::cout << "Optimization Converged !!" << std::endl;
        }
        std::cout << "==================================" << std::endl << std::endl;
    } else {
        // The carriage return makes successive calls overwrite one console line, and without a
        // newline the output has to be flushed by hand.
        std::printf("\r%sMean reprojection error: %.8f", prefix, reprojection / points);
        std::fflush(stdout);
    }
    // The step may have moved poses and intrinsics, so the stored projections are renewed.
    computeProjections();
    return converged;
}

// Projects the target's corners into every camera for each dataset frame. A frame without a pose
// still gets entries, with the point lists left empty.
void CamCalibState::computeProjections() {
    pattern_projections.clear();
    if (!poses_opt || !dataset) return;
    const Calibration &calib = *poses_opt->calib;
    const std::vector<Eigen::Vector4d> &points = pattern->corner_points;
    for (const std::int64_t t : dataset->frame_timestamps()) {
        for (std::size_t c = 0; c < calib.intrinsics.size(); ++c) {
            ProjectedPoints projected;
            const auto pose = poses_opt->frame_poses.find(t);
            if (pose != poses_opt->frame_poses.end()) {
                // Frame pose times extrinsic places the camera in the target frame; the inverse
                // takes target points into the camera, as projection needs.
                const Eigen::Matrix4d T_c_w = (pose->second * calib.T_i_c.at(c)).inverse().matrix();
                calib.intrinsics[c].projectPoints(T_c_w, points, projected.points, projected.valid);
            }
            pattern_projections.emplace(FrameCameraKey{t, c}, std::move(projected));
        }
    }
}

} // namespace calib
