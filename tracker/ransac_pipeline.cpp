#include "tracker/ransac_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "robust/absolute_pose.hpp"
#include "robust/relative_pose.hpp"
#include "robust/sample_consensus.hpp"
#include "robust/translation_given_rotation.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/depth_pair_point.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/rot_ransac.hpp"
#include "tracker/stereo_upright_2p.hpp"
#include "tracker/triangulate_stereo_pixel.hpp"

namespace tracker {
namespace {

// The settings record has no fields for these two ratios of the temporal
// check; these are their usual values.
// Rotation-only inliers above this fraction of the candidates make the
// relative pose unnecessary.
constexpr double ROTATION_ONLY_RATIO = 0.9;
// The rotation result wins while its inliers exceed this fraction of the
// relative pose's.
constexpr double ROTATION_PREFERENCE_RATIO = 0.9;
// A stereo PnP motion with fewer inliers than this is too loosely pinned to
// judge the other tracks of its cameras by; they get their own RANSAC then.
constexpr std::size_t MIN_PNP_INLIERS_FOR_TEMPORAL = 10;
// A measured camera rotation is trusted while the translation it leaves
// explains at least this fraction of the correspondences; below that (a
// rotation that does not fit the images) the five-point RANSAC looks for the
// whole motion itself.
constexpr double KNOWN_ROTATION_RATIO = 0.9;

using Points = std::vector<Feature::Point>;

Eigen::Vector2d toVector(const Feature::Point &p) { return {p.x, p.y}; }

bool hasCamera(const Frame *frame) { return frame && frame->camera; }

// A track's squared epipolar error against a motion it had no part in
// fitting: the Sampson distance on the two bearings' tangent planes, an angle
// that weighs a track at a wide lens's edge as one at its centre (on the
// plane z = 1 the same pixel error grows with the distance from the centre).
// It equals the five-point stage's error at the image centre. The largest
// double for a track that moves against the motion: one whose
// rotation-compensated parallax (rad) is above `tolerance`, the distance
// from its epipolar line that is accepted as noise, and whose point is
// behind the cameras. Below that the direction along the line is noise too,
// and a far point triangulates behind the cameras about half the time.
double knownMotionError(const robust::FeatureCorrespondence &c, const robust::RelativePose &motion,
                        double tolerance) {
    const Eigen::Vector3d b1 = c.point1.homogeneous().normalized();
    const Eigen::Vector3d b2 = c.point2.homogeneous().normalized();
    const Eigen::Vector3d turned = motion.rotation.transpose() * b2;
    const double parallax = std::acos(std::min(1.0, b1.dot(turned)));
    if (parallax > tolerance &&
        robust::relativePoseError(c, motion) == std::numeric_limits<double>::max()) {
        return std::numeric_limits<double>::max();
    }
    const Eigen::Matrix3d &E = motion.essentialMatrix;
    const Eigen::Vector3d line2 = E * b1;
    const Eigen::Vector3d line1 = E.transpose() * b2;
    const double numerator = b2.dot(line2);
    const double denominator = (line2 - b2.dot(line2) * b2).squaredNorm() +
                               (line1 - b1.dot(line1) * b1).squaredNorm();
    if (!(denominator > 0.0)) return std::numeric_limits<double>::max();
    return numerator * numerator / denominator;
}

class RansacPipelineImplementation : public RansacPipeline {
public:
    explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
        : parameters(parameters),
          generator(static_cast<std::uint32_t>(parameters.tracker.uprightRansacSeed)),
          rotRansac(RotRansac::create(parameters)) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        if (settings.uprightRansac) upright = StereoUpright2p::create(parameters);
        const auto seed = static_cast<std::uint32_t>(settings.uprightRansacSeed);

        relativeRecord.rng = std::make_shared<robust::RandomNumberGenerator>(seed);
        relativeRecord.errorThreshold = settings.relativePoseRansacThreshold;
        relativeRecord.failureProbability = settings.relativePoseRansacFailureProbability;
        relativeRecord.minInlierRatio = settings.ransacMinInlierRatio;
        relativeRecord.minIterations = settings.relativePoseRansacMinIterations;
        relativeRecord.maxIterations = settings.relativePoseRansacMaxIterations;
        relativeRecord.useMle = settings.relativePoseRansacMle;

        pnpRecord.rng = std::make_shared<robust::RandomNumberGenerator>(seed);
        pnpRecord.errorThreshold = settings.stereoPoseRansacThreshold;
        pnpRecord.failureProbability = settings.stereoPoseRansacFailureProbability;
        pnpRecord.minInlierRatio = settings.ransacMinInlierRatio;
        pnpRecord.minIterations = settings.stereoPoseRansacMinIterations;
        pnpRecord.maxIterations = settings.stereoPoseRansacMaxIterations;
        pnpRecord.useMle = settings.stereoPoseRansacMle;
    }

    void rejectOutliers(const std::vector<Feature> &referenceTracks,
                        std::vector<Feature> &currentTracks,
                        const std::vector<std::size_t> &referenceToCurrent,
                        const std::vector<const Frame *> &referenceFrames,
                        const std::vector<const Frame *> &currentFrames,
                        const std::vector<OverlapRect> &stereoPairs,
                        const std::array<Eigen::Matrix4d, 2> *uprightInput,
                        const std::array<Eigen::Matrix4d, 2> *imuPoses) override {
        const odometry::ParametersTracker &settings = parameters.tracker;
        const bool temporal = settings.monoOutlierRejection;
        if (!settings.stereoPoseRansac && !settings.uprightRansac && !temporal) return;
        if (!temporal && referenceFrames.size() == 1) return;

        handled.assign(referenceTracks.size(), false);
        cameraMotions.assign(referenceFrames.size(), CameraMotion{});
        for (const OverlapRect &pair : stereoPairs) {
            if (pair.i < pair.j) {
                stereoGroup(pair.i, pair.j, referenceTracks, currentTracks, referenceToCurrent,
                            referenceFrames, currentFrames, uprightInput);
            }
        }
        // Switching the temporal check off keeps the statuses of the tracks
        // no stereo check looked at, rather than rejecting them all.
        if (!temporal) return;
        for (std::size_t k = 0; k < referenceFrames.size(); ++k) {
            temporalGroup(k, referenceTracks, currentTracks, referenceToCurrent, referenceFrames,
                          currentFrames, imuPoses);
        }
    }

    const RansacPipelineResult &lastResult() const override { return result; }

private:
    void clearGroup() {
        candidates.clear();
        referencePixelsA.clear();
        currentPixelsA.clear();
        referencePixelsB.clear();
        currentPixelsB.clear();
    }

    void stereoGroup(std::size_t a, std::size_t b, const std::vector<Feature> &referenceTracks,
                     std::vector<Feature> &currentTracks,
                     const std::vector<std::size_t> &referenceToCurrent,
                     const std::vector<const Frame *> &referenceFrames,
                     const std::vector<const Frame *> &currentFrames,
                     const std::array<Eigen::Matrix4d, 2> *uprightInput) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        const auto aIndex = static_cast<std::int32_t>(a);
        const auto bIndex = static_cast<std::int32_t>(b);
        clearGroup();
        for (std::size_t i = 0; i < referenceTracks.size(); ++i) {
            const Feature &reference = referenceTracks[i];
            const std::size_t c = referenceToCurrent.at(i);
            const Feature &current = currentTracks.at(c);
            if (current.cameraIndex != aIndex || current.stereoCameraIndex != bIndex ||
                !Feature::isUsable(current.status) || !Feature::isUsable(current.stereoStatus) ||
                !Feature::isUsable(reference.status) ||
                !Feature::isUsable(reference.stereoStatus)) {
                continue;
            }
            candidates.push_back(c);
            referencePixelsA.push_back(reference.pixel);
            currentPixelsA.push_back(current.pixel);
            referencePixelsB.push_back(reference.stereoPixel);
            currentPixelsB.push_back(current.stereoPixel);
            handled[i] = true;
        }
        if (candidates.empty()) return;

        const Frame *referenceA = referenceFrames.at(a);
        const Frame *referenceB = referenceFrames.at(b);
        const Frame *currentA = currentFrames.at(a);
        const Frame *currentB = currentFrames.at(b);
        // Without all four frames nothing can be verified; the group is rejected.
        const bool framesPresent = hasCamera(referenceA) && hasCamera(referenceB) &&
                                   hasCamera(currentA) && hasCamera(currentB);
        mask.assign(candidates.size(), false);
        if (settings.stereoPoseRansac) {
            if (framesPresent) stereoPnpRansac(a, b, *referenceA, *referenceB, *currentA);
        } else if (settings.uprightRansac && uprightInput) {
            if (framesPresent) {
                upright->verifyStereoGroup(*referenceA, *referenceB, *currentA, *currentB,
                                           referencePixelsA, currentPixelsA, referencePixelsB,
                                           currentPixelsB, *uprightInput, result, mask);
            }
        } else if (settings.monoOutlierRejection) {
            if (framesPresent) {
                temporalRansac(*referenceA->camera, *currentA->camera);
                takeTemporalResult();
            } else {
                failResult();
            }
        } else {
            // No stereo check is selected: the group keeps its statuses.
            return;
        }
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            if (mask[k]) continue;
            Feature &current = currentTracks[candidates[k]];
            current.status = Feature::STATUS_OUTLIER;
            current.stereoStatus = Feature::STATUS_OUTLIER;
        }
    }

    void temporalGroup(std::size_t k, const std::vector<Feature> &referenceTracks,
                       std::vector<Feature> &currentTracks,
                       const std::vector<std::size_t> &referenceToCurrent,
                       const std::vector<const Frame *> &referenceFrames,
                       const std::vector<const Frame *> &currentFrames,
                       const std::array<Eigen::Matrix4d, 2> *imuPoses) {
        const auto camera = static_cast<std::int32_t>(k);
        clearGroup();
        for (std::size_t j = 0; j < referenceTracks.size(); ++j) {
            if (handled[j]) continue;
            const std::size_t c = referenceToCurrent.at(j);
            const Feature &current = currentTracks.at(c);
            if (current.cameraIndex != camera || !Feature::isUsable(current.status)) continue;
            candidates.push_back(c);
            referencePixelsA.push_back(referenceTracks[j].pixel);
            currentPixelsA.push_back(current.pixel);
        }
        if (candidates.empty()) return;

        const Frame *reference = referenceFrames.at(k);
        const Frame *current = currentFrames.at(k);
        mask.assign(candidates.size(), false);
        if (hasCamera(reference) && hasCamera(current)) {
            const CameraMotion &motion = cameraMotions.at(k);
            Eigen::Matrix3d turn;
            const bool turnKnown = !motion.known && imuPoses &&
                                   cameraRotation(*reference, *current, *imuPoses, turn);
            temporalRansac(*reference->camera, *current->camera,
                           motion.known ? &motion.pose : nullptr, turnKnown ? &turn : nullptr);
            takeTemporalResult();
        } else {
            failResult();
        }
        for (std::size_t m = 0; m < candidates.size(); ++m) {
            if (!mask[m]) currentTracks[candidates[m]].status = Feature::STATUS_OUTLIER;
        }
    }

    void failResult() {
        result.kind = RansacPipelineResult::KIND_NONE;
        result.inlierCount = 0;
        result.statuses.clear();
    }

    void takeTemporalResult() {
        if (result.kind == RansacPipelineResult::KIND_NONE) return;
        for (std::size_t k = 0; k < mask.size(); ++k) {
            if (result.statuses[k] == Feature::STATUS_TRACKED) mask[k] = true;
        }
    }

    // The reference point of candidate i in camera-a coordinates: from the
    // depth image of a depth pair (which has no baseline to triangulate
    // with), otherwise triangulated from the stereo pair.
    bool referencePoint(const Frame &referenceA, const Frame &referenceB,
                        const Eigen::Matrix4d &stereo, std::size_t i, Eigen::Vector3d &point) const {
        if (isDepthPairFrame(&referenceB)) {
            const Eigen::Vector2d pixel = toVector(referencePixelsA[i]);
            Eigen::Vector2d normalized;
            double depth = 0.0;
            if (!depthPairDepth(referenceA, referenceB, pixel, depth) ||
                !referenceA.camera->normalizePixel(pixel, normalized)) {
                return false;
            }
            point = depth * normalized.homogeneous();
            return true;
        }
        return triangulateStereoPixel(*referenceA.camera, *referenceB.camera, stereo,
                                      referencePixelsA[i], referencePixelsB[i], point);
    }

    // The reference pair's 3-D points checked against the current
    // first-camera pixels.
    void stereoPnpRansac(std::size_t a, std::size_t b, const Frame &referenceA,
                         const Frame &referenceB, const Frame &currentA) {
        const Eigen::Matrix4d stereo =
            referenceA.getExtrinsics() * referenceB.getExtrinsics().inverse();
        const Camera &current = *currentA.camera;
        pnpCorrespondences.clear();
        correspondenceCandidates.clear();
        robust::FeatureCorrespondence2D3D correspondence;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!referencePoint(referenceA, referenceB, stereo, i, correspondence.worldPoint) ||
                !current.normalizePixel(toVector(currentPixelsA[i]), correspondence.feature)) {
                continue;
            }
            pnpCorrespondences.push_back(correspondence);
            correspondenceCandidates.push_back(i);
        }
        if (pnpCorrespondences.size() < 3) return;
        if (!absolutePose) {
            absolutePose = robust::ReusableCalibratedAbsolutePoseEstimator::create(
                &pnpRecord, robust::SampleConsensusType::RANSAC);
        }
        robust::CalibratedAbsolutePose pose;
        if (!absolutePose->estimate(pnpCorrespondences, &pose, &summary)) return;
        for (int index : summary.inliers) mask.at(correspondenceCandidates.at(index)) = true;
        result.inlierCount = summary.inliers.size();
        result.kind = RansacPipelineResult::KIND_STEREO_PNP;
        const double inlierRatio = static_cast<double>(summary.inliers.size()) /
                                   static_cast<double>(pnpCorrespondences.size());
        if (summary.inliers.size() >= MIN_PNP_INLIERS_FOR_TEMPORAL &&
            inlierRatio >= parameters.tracker.ransacMinInlierRatio) {
            keepCameraMotion(a, pose.rotation, pose.position);
            if (!isDepthPairFrame(&referenceB)) {
                // The same rigid motion seen from camera b.
                Eigen::Matrix4d aMotion = Eigen::Matrix4d::Identity();
                aMotion.topLeftCorner<3, 3>() = pose.rotation;
                aMotion.topRightCorner<3, 1>() = -pose.rotation * pose.position;
                const Eigen::Matrix4d bMotion = stereo.inverse() * aMotion * stereo;
                const Eigen::Matrix3d bRotation = bMotion.topLeftCorner<3, 3>();
                keepCameraMotion(b, bRotation,
                                 -bRotation.transpose() * bMotion.topRightCorner<3, 1>());
            }
        }
    }

    // The two-view model of a camera's motion (a point X of the reference
    // camera is rotation * (X - position) in the current one), for the
    // temporal check of the camera's other tracks. A motion without
    // translation has no epipolar geometry and is not kept.
    void keepCameraMotion(std::size_t camera, const Eigen::Matrix3d &rotation,
                          const Eigen::Vector3d &position) {
        const double length = position.norm();
        if (!(length > 0.0) || !std::isfinite(length) || !rotation.allFinite()) return;
        CameraMotion &motion = cameraMotions.at(camera);
        motion.pose.rotation = rotation;
        motion.pose.position = position / length;
        const Eigen::Vector3d t = -rotation * motion.pose.position;
        Eigen::Matrix3d cross;
        cross << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
        motion.pose.essentialMatrix = cross * rotation;
        motion.known = true;
    }

    // Rotation-only model first, then the relative pose unless the rotation
    // already explains nearly everything; the result goes to `result`. A
    // known motion (from the stereo PnP of the same frame sets) stands in for
    // the relative pose's own RANSAC; a known rotation (from the IMU) leaves
    // it only the translation's direction to find.
    void temporalRansac(const Camera &referenceCamera, const Camera &currentCamera,
                        const robust::RelativePose *knownMotion = nullptr,
                        const Eigen::Matrix3d *knownRotation = nullptr) {
        const std::size_t n = candidates.size();
        const double count = static_cast<double>(n);
        const double minRatio = parameters.tracker.ransacMinInlierRatio;

        rotation.statuses.assign(n, Feature::STATUS_TRACKED);
        rotation.inlierCount = 0;
        rotation.kind = RansacPipelineResult::KIND_NONE;
        if (n >= 2) {
            rotRansac->estimateRotation(referencePixelsA, currentPixelsA, referenceCamera,
                                        currentCamera, rotation.statuses, rotation.inlierCount,
                                        generator);
            rotation.kind = RansacPipelineResult::KIND_ROTATION;
        }

        bool relativeOk = false;
        if (!(static_cast<double>(rotation.inlierCount) > ROTATION_ONLY_RATIO * count)) {
            relativeOk = relativePoseRansac(referenceCamera, currentCamera, knownMotion,
                                            knownRotation) &&
                         static_cast<double>(relative.inlierCount) / count >= minRatio;
        }
        const bool rotationOk = rotation.kind != RansacPipelineResult::KIND_NONE &&
                                static_cast<double>(rotation.inlierCount) / count >= minRatio;

        const RansacPipelineResult *chosen = nullptr;
        if (rotationOk) {
            const bool preferRelative =
                relativeOk && !(static_cast<double>(rotation.inlierCount) >
                                ROTATION_PREFERENCE_RATIO *
                                    static_cast<double>(relative.inlierCount));
            chosen = preferRelative ? &relative : &rotation;
        } else if (relativeOk) {
            chosen = &relative;
        }
        if (!chosen) {
            failResult();
            return;
        }
        result.kind = chosen->kind;
        result.inlierCount = chosen->inlierCount;
        result.statuses.assign(chosen->statuses.begin(), chosen->statuses.end());
    }

    // False when there were too few usable correspondences to run.
    bool relativePoseRansac(const Camera &referenceCamera, const Camera &currentCamera,
                            const robust::RelativePose *knownMotion,
                            const Eigen::Matrix3d *knownRotation) {
        const std::size_t n = candidates.size();
        relative.statuses.assign(n, Feature::STATUS_TRACKED);
        relative.inlierCount = 0;
        relative.kind = RansacPipelineResult::KIND_NONE;

        correspondenceCandidates.clear();
        relativeCorrespondences.clear();
        robust::FeatureCorrespondence correspondence;
        for (std::size_t i = 0; i < n; ++i) {
            if (!referenceCamera.normalizePixel(toVector(referencePixelsA[i]),
                                                correspondence.point1) ||
                !currentCamera.normalizePixel(toVector(currentPixelsA[i]),
                                              correspondence.point2)) {
                relative.statuses[i] = Feature::STATUS_OUTLIER;
                continue;
            }
            relativeCorrespondences.push_back(correspondence);
            correspondenceCandidates.push_back(i);
        }
        if (relativeCorrespondences.size() < 5) return false;

        bool translationOnly = false;
        if (parameters.tracker.useFivePointRansac && knownMotion) {
            // The five-point stage's threshold, against the given motion.
            const double threshold = relativeRecord.errorThreshold;
            const double tolerance = std::sqrt(threshold);
            for (std::size_t m = 0; m < relativeCorrespondences.size(); ++m) {
                if (!(knownMotionError(relativeCorrespondences[m], *knownMotion, tolerance) <
                      threshold)) {
                    relative.statuses[correspondenceCandidates[m]] = Feature::STATUS_OUTLIER;
                }
            }
        } else if (parameters.tracker.useFivePointRansac) {
            // Only the inliers are used: a failed estimate has none.
            translationOnly = knownRotation && translationRansac(*knownRotation);
            if (!translationOnly) {
                robust::RelativePose pose;
                robust::estimateRelativePose(relativeRecord, robust::SampleConsensusType::RANSAC,
                                             relativeCorrespondences, &pose, &summary);
            }
            inlierFlags.assign(n, false);
            for (int index : summary.inliers) {
                inlierFlags.at(correspondenceCandidates.at(index)) = true;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (!inlierFlags[i]) relative.statuses[i] = Feature::STATUS_OUTLIER;
            }
        } else {
            essentialMatrixRansac();
        }

        for (int status : relative.statuses) {
            if (Feature::isUsable(status)) ++relative.inlierCount;
        }
        relative.kind = translationOnly ? RansacPipelineResult::KIND_TRANSLATION
                                        : RansacPipelineResult::KIND_RELATIVE_POSE;
        return true;
    }

    // The relative pose with the rotation fixed: a two-point RANSAC of the
    // translation's direction. False when its inliers fall short of
    // KNOWN_ROTATION_RATIO of the correspondences.
    bool translationRansac(const Eigen::Matrix3d &knownRotation) {
        robust::RelativePose pose;
        robust::estimateTranslationGivenRotation(relativeRecord,
                                                 robust::SampleConsensusType::RANSAC,
                                                 relativeCorrespondences, knownRotation, &pose,
                                                 &summary);
        return static_cast<double>(summary.inliers.size()) >=
               KNOWN_ROTATION_RATIO * static_cast<double>(relativeCorrespondences.size());
    }

    // The rotation of the camera between the two frames, from the IMU poses
    // (previous, current) and each frame's IMU-to-camera transform.
    static bool cameraRotation(const Frame &reference, const Frame &current,
                               const std::array<Eigen::Matrix4d, 2> &imuPoses,
                               Eigen::Matrix3d &rotation) {
        // Camera-to-world rotations: IMU-to-world times camera-to-IMU.
        const Eigen::Matrix3d previousCamera =
            imuPoses[0].topLeftCorner<3, 3>() *
            reference.getExtrinsics().topLeftCorner<3, 3>().transpose();
        const Eigen::Matrix3d currentCamera =
            imuPoses[1].topLeftCorner<3, 3>() *
            current.getExtrinsics().topLeftCorner<3, 3>().transpose();
        rotation = currentCamera.transpose() * previousCamera;
        return rotation.allFinite();
    }

    void essentialMatrixRansac() {
        const odometry::ParametersTracker &settings = parameters.tracker;
        const int m = static_cast<int>(relativeCorrespondences.size());
        points1.create(m, 1, CV_32FC2);
        points2.create(m, 1, CV_32FC2);
        for (int k = 0; k < m; ++k) {
            const robust::FeatureCorrespondence &c = relativeCorrespondences[k];
            points1.at<cv::Vec2f>(k) = cv::Vec2f(static_cast<float>(c.point1.x()),
                                                 static_cast<float>(c.point1.y()));
            points2.at<cv::Vec2f>(k) = cv::Vec2f(static_cast<float>(c.point2.x()),
                                                 static_cast<float>(c.point2.y()));
        }
        essentialMask.release();
        cv::findEssentialMat(points1, points2, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC,
                             settings.essentialMatrixConfidence,
                             settings.essentialMatrixThreshold,
                             settings.essentialMatrixMaxIterations, essentialMask);
        // No mask (the estimation failed) keeps no candidate.
        const bool haveMask = essentialMask.total() == static_cast<std::size_t>(m);
        for (int k = 0; k < m; ++k) {
            if (!haveMask || essentialMask.at<unsigned char>(k) == 0) {
                relative.statuses[correspondenceCandidates[k]] = Feature::STATUS_OUTLIER;
            }
        }
    }

    const odometry::Parameters &parameters;
    std::mt19937 generator;
    std::unique_ptr<RotRansac> rotRansac;
    std::unique_ptr<StereoUpright2p> upright;
    robust::SampleConsensusParameters relativeRecord;
    robust::SampleConsensusParameters pnpRecord;
    std::unique_ptr<robust::ReusableCalibratedAbsolutePoseEstimator> absolutePose;
    RansacPipelineResult result;

    struct CameraMotion {
        bool known = false;
        robust::RelativePose pose;
    };
    // Per camera, the motion its stereo PnP found in this call, if any.
    std::vector<CameraMotion> cameraMotions;

    // Scratch, emptied and refilled per group.
    std::vector<bool> handled;
    std::vector<std::size_t> candidates;
    Points referencePixelsA;
    Points currentPixelsA;
    Points referencePixelsB;
    Points currentPixelsB;
    std::vector<bool> mask;
    std::vector<bool> inlierFlags;
    std::vector<std::size_t> correspondenceCandidates;
    std::vector<robust::FeatureCorrespondence2D3D> pnpCorrespondences;
    std::vector<robust::FeatureCorrespondence> relativeCorrespondences;
    robust::SampleConsensusSummary summary;
    RansacPipelineResult rotation;
    RansacPipelineResult relative;
    cv::Mat points1;
    cv::Mat points2;
    cv::Mat essentialMask;
};

} // namespace

std::unique_ptr<RansacPipeline> RansacPipeline::create(const odometry::Parameters &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

} // namespace tracker
