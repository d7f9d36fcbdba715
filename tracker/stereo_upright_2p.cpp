/*
 * Checks stereo tracks against a camera motion whose tilt is already known. verifyStereoGroup
 * triangulates each track from the reference pair, turns the point and the current camera-a ray
 * into levelled axes, and runs a RANSAC in which UprightEstimator proposes poses from two
 * correspondences and scores the data against them. Inliers are then mapped back to the caller's
 * track order. Settings, buffers and summary are members kept between calls, so calls on one
 * object must not overlap.
 */
#include "tracker/stereo_upright_2p.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>

#include "config/parameters.hpp"
#include "robust/sample_consensus.hpp"
#include "robust/sample_consensus_estimator.hpp"
#include "robust/upright_two_point.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/ransac_pipeline.hpp"
#include "tracker/triangulate_stereo_pixel.hpp"

namespace tracker {

// Only the first two entries are used, even when more are passed. The solver may find up to two
// poses for them; each is appended without clearing the list, and the result is false when there
// is none.
bool UprightEstimator::estimateModel(const std::vector<UprightCorrespondence> &data,
                                     std::vector<UprightPose> *models) const {
    if (data.size() < 2) return false;
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    const int count = robust::solveUprightTwoPoint(upAxis, data[0].point, data[1].point,
                                                   data[0].bearing, data[1].bearing, rotations,
                                                   translations);
    for (int k = 0; k < count; ++k) {
        UprightPose pose;
        pose.rotation = rotations[k];
        pose.translation = translations[k];
        models->push_back(pose);
    }
    return count > 0;
}

// One minus the cosine of the angle between the predicted and the observed direction: 0 for a
// match, 1 at 90 degrees, 2 for opposite directions, so a point behind the camera scores badly. A
// zero vector is left undivided and gives 1.
double UprightEstimator::error(const UprightCorrespondence &datum,
                               const UprightPose &model) const {
    Eigen::Vector3d u = model.rotation * datum.point + model.translation;
    Eigen::Vector3d v = datum.bearing;
    const double uNorm = u.norm();
    const double vNorm = v.norm();
    if (uNorm > 0.0) u /= uNorm;
    if (vNorm > 0.0) v /= vNorm;
    return 1.0 - u.dot(v);
}

namespace {

Eigen::Vector2d pixelVector(const Feature::Point &p) { return {p.x, p.y}; }

class StereoUpright2pImplementation : public StereoUpright2p {
public:
    explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
        const odometry::ParametersTracker &settings = parameters.tracker;
        record.rng = std::make_shared<robust::RandomNumberGenerator>(
            static_cast<std::uint32_t>(settings.uprightRansacSeed));
        // Put in the same form as UprightEstimator::error, so that no arc cosine is needed: 60
        // degrees, for instance, becomes 0.5.
        record.errorThreshold =
            1.0 - std::cos(settings.uprightRansacAngleDegrees * std::numbers::pi / 180.0);
        record.failureProbability = settings.uprightRansacFailureProbability;
        record.minInlierRatio = settings.ransacMinInlierRatio;
        record.minIterations = settings.uprightRansacMinIterations;
        record.maxIterations = settings.uprightRansacMaxIterations;
        record.useMle = settings.uprightRansacMle;
    }

    bool verifyStereoGroup(const Frame &referenceA, const Frame &referenceB,
                           const Frame &currentA, const Frame & /*currentB*/,
                           const std::vector<Feature::Point> &referencePixelsA,
                           const std::vector<Feature::Point> &currentPixelsA,
                           const std::vector<Feature::Point> &referencePixelsB,
                           const std::vector<Feature::Point> & /*currentPixelsB*/,
                           const std::array<Eigen::Matrix4d, 2> &levelling,
                           RansacPipelineResult &result, std::vector<bool> &mask) override {
        // Camera-b coordinates into camera-a coordinates.
        const Eigen::Matrix4d stereo =
            referenceA.getExtrinsics() * referenceB.getExtrinsics().inverse();
        const Eigen::Matrix3d r1 = levelling[0].topLeftCorner<3, 3>();
        const Eigen::Matrix3d r2 = levelling[1].topLeftCorner<3, 3>();
        const Camera &cameraA = *referenceA.camera;
        const Camera &cameraB = *referenceB.camera;
        const Camera &current = *currentA.camera;

        correspondences.clear();
        candidateOf.clear();
        Eigen::Vector3d point;
        Eigen::Vector3d ray;
        for (std::size_t i = 0; i < referencePixelsA.size(); ++i) {
            // A track that fails either step is left out of the consensus, and its mask entry
            // stays as the caller set it.
            if (!triangulateStereoPixel(cameraA, cameraB, stereo, referencePixelsA[i],
                                        referencePixelsB[i], point) ||
                !current.pixelToRay(pixelVector(currentPixelsA[i]), ray)) {
                continue;
            }
            UprightCorrespondence c;
            // Once both sides are levelled, the frames differ by a turn about the vertical and a
            // shift, which two correspondences are enough to solve for.
            c.point = r1 * point;
            c.bearing = r2 * ray;
            correspondences.push_back(c);
            candidateOf.push_back(i);
        }
        if (correspondences.size() < 2) return false;

        UprightEstimator estimator;
        estimator.upAxis = Eigen::Vector3d::UnitZ();
        // The consensus object is given the addresses of record and the local estimator, both of
        // which outlive it.
        const auto consensus = robust::createSampleConsensusEstimator(
            robust::SampleConsensusType::RANSAC, &record, &estimator);
        UprightPose pose;
        // Failure leaves result and mask untouched.
        if (!consensus->estimate(correspondences, &pose, &summary)) return false;
        result.inlierCount = summary.inliers.size();
        result.kind = RansacPipelineResult::KIND_STEREO_UPRIGHT;
        // Inlier indices count the kept tracks only: if track 1 of tracks 0 to 3 was skipped,
        // candidateOf is {0, 2, 3} and inlier 1 marks mask entry 2. The mask must already have an
        // entry per track, or at() throws.
        for (int index : summary.inliers) mask.at(candidateOf.at(index)) = true;
        return true;
    }

private:
    robust::SampleConsensusParameters record;
    robust::SampleConsensusSummary summary;
    std::vector<UprightCorrespondence> correspondences;
    std::vector<std::size_t> candidateOf;
};

} // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::create(const odometry::Parameters &parameters) {
    return std::make_unique<StereoUpright2pImplementation>(parameters);
}

} // namespace tracker
