/*
 * Finds the yaw and translation that carry the SLAM map into the frame of absolute pose samples,
 * and prepares those samples. Samples reach the aligner through the map's constraint entries:
 * recordAbsolutePoseSample picks a key frame with findKeyFrameForTime and fills a table keyed by
 * key-frame id, while update() reads absolute-pose constraints from the map. The aligner starts in
 * orientation mode, where one sample is enough, and can fall back for good to fitting positions
 * alone. Once a transform is found, later updates leave it unchanged.
 */
#include "aft/backend/absolute_pose_aligner.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "util/rotation.hpp"

namespace aft {
namespace {

util::SE3 poseOf(const Eigen::Vector3d &position, const Eigen::Vector4d &xyzw) {
    Eigen::Quaterniond q;
    // Eigen stores quaternion coefficients as x, y, z, w, so the vector must be in that order,
    // unlike the w-first input of recordAbsolutePoseSample.
    q.coeffs() = xyzw;
    return util::SE3::fromTranslationRotation(position, q);
}

class AbsolutePoseAlignerImpl final : public AbsolutePoseAligner {
public:
    explicit AbsolutePoseAlignerImpl(const odometry::Parameters &parameters) : parameters_(parameters) {}

    int update(const slam::Map &map) override {
        // The result is latched: later samples cannot move a transform that the caller may already
        // have applied.
        if (status_ == 2) return 2;
        if (orientationMode_ && parameters_.slam.absolutePosePriorUseOrientation) return updateWithOrientation(map);
        return updatePositionOnly(map);
    }

    void getTransform(util::SE3 &transform) const override { transform = transform_; }

private:
    // Aligns from the first absolute-pose entry it meets. An entry without orientation ends this
    // mode, and the position fit starts with the next update(), not this one.
    int updateWithOrientation(const slam::Map &map) {
        for (const auto &entry : map.keyFrames()) {
            for (const slam::VioConstraint &c : map.vioConstraints(entry.first)) {
                if (c.kind != slam::VioConstraint::KIND_ABSOLUTE_POSE) continue;
                if (!c.sample.hasOrientation) {
                    // Sources without orientation: align by positions from now on.
                    orientationMode_ = false;
                    return 0;
                }
                // Absolute pose times inverse map pose gives the map-to-absolute transform; its
                // rotation is then reduced to yaw.
                const util::SE3 t = poseOf(c.sample.position, c.sample.orientation) * entry.second.pose.inverse();
                transform_ = util::SE3::fromTranslationRotation(
                    t.translation(), Eigen::Quaterniond(util::yawOnlyRotation(t.rotationMatrix())));
                status_ = 2;
                return 2;
            }
        }
        return 0;
    }

    // Fits yaw and translation to all position pairs, returning 1 while the geometry does not yet
    // fix the heading.
    int updatePositionOnly(const slam::Map &map) {
        // Both lists are rebuilt on each call so that they follow the current key-frame poses;
        // equal indexes must refer to the same sample.
        absolutePositions_.clear();
        keyFramePositions_.clear();
        for (const auto &entry : map.keyFrames()) {
            for (const slam::VioConstraint &c : map.vioConstraints(entry.first)) {
                if (c.kind != slam::VioConstraint::KIND_ABSOLUTE_POSE) continue;
                absolutePositions_.push_back(c.sample.position);
                keyFramePositions_.push_back(entry.second.pose.translation());
            }
        }
        if (absolutePositions_.empty()) return status_;
        status_ = 1;

        // The heading is only observable once the samples spread out.
        const double distance = parameters_.slam.absolutePoseMinDistance;
        const float minSquared = static_cast<float>(distance * distance);
        bool spread = false;
        for (const Eigen::Vector3d &p : absolutePositions_) {
            // Distance is measured from the first sample and must exceed the limit: with a limit
            // of 5, an offset of (3, 4, 0) gives 25 and fails, while (3, 5, 0) gives 34 and
            // passes.
            if ((p - absolutePositions_.front()).squaredNorm() > minSquared) spread = true;
        }
        if (!spread) return status_;

        Eigen::Vector3d absoluteCentroid = Eigen::Vector3d::Zero(), keyFrameCentroid = Eigen::Vector3d::Zero();
        for (std::size_t i = 0; i < absolutePositions_.size(); ++i) {
            absoluteCentroid += absolutePositions_[i];
            keyFrameCentroid += keyFramePositions_[i];
        }
        absoluteCentroid /= static_cast<double>(absolutePositions_.size());
        keyFrameCentroid /= static_cast<double>(keyFramePositions_.size());

        // Circular mean of the bearing differences about the centroids; every
        // sample weighs the same whatever its distance.
        std::complex<double> sum(0.0, 0.0);
        int count = 0;
        for (std::size_t i = 0; i < absolutePositions_.size(); ++i) {
            const Eigen::Vector3d a = absolutePositions_[i] - absoluteCentroid;
            const Eigen::Vector3d k = keyFramePositions_[i] - keyFrameCentroid;
            // Dividing complex numbers subtracts their angles: a = (0, 2) and k = (1, 0) give 2i,
            // a turn of 90 degrees. Only x and y take part, as the rotation is about z.
            const std::complex<double> ratio = std::complex<double>(a.x(), a.y()) / std::complex<double>(k.x(), k.y());
            const std::complex<double> unit = ratio / std::abs(ratio);
            // A point lying horizontally on its centroid has no bearing; the division then yields
            // a non-finite value, which would spoil the whole sum.
            if (!std::isfinite(unit.real()) || !std::isfinite(unit.imag())) continue;
            sum += unit;
            ++count;
        }
        if (count == 0) return status_;
        const double yaw = std::atan2(sum.imag() / count, sum.real() / count);
        const Eigen::Quaterniond rotation(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
        // Chosen so that the key-frame centroid lands on the absolute one. With yaw 90 degrees and
        // centroids (10, 0, 0) absolute and (2, 0, 0) in the map, the translation is (10, -2, 0).
        transform_ = util::SE3::fromTranslationRotation(absoluteCentroid - rotation * keyFrameCentroid, rotation);
        status_ = 2;
        return 2;
    }

    // Held by reference, so the parameters must outlive the aligner.
    const odometry::Parameters &parameters_;
    int status_ = 0;
    util::SE3 transform_;
    // Goes from true to false at most once and is never set back.
    bool orientationMode_ = true;
    std::vector<Eigen::Vector3d> absolutePositions_;
    std::vector<Eigen::Vector3d> keyFramePositions_;
};

} // namespace

std::unique_ptr<AbsolutePoseAligner> createAbsolutePoseAligner(const odometry::Parameters &parameters) {
    return std::make_unique<AbsolutePoseAlignerImpl>(parameters);
}

bool findKeyFrameForTime(const slam::Map &map, double t, double &keyFrameTime, int &keyFrameId,
                         util::SE3 *relativePose) {
    const slam::KeyFrame *newer = nullptr;
    for (const auto &entry : map.keyFramesNewestFirst()) {
        const slam::KeyFrame &older = entry.second;
        // The interval is open at the older end: with key frames at 1, 2 and 3, t = 2 selects key
        // frame 2, while t = 1 and t = 3.5 match nothing and leave the outputs untouched.
        if (newer && older.time < t && t <= newer->time) {
            keyFrameId = newer->id;
            keyFrameTime = newer->time;
            if (relativePose) {
                // The fraction runs from the older to the newer frame: t = 1.25 between 1 and 2
                // gives 0.25, and t equal to the newer time gives 1, making the relative pose the
                // identity.
                const double f = older.time < newer->time ? (t - older.time) / (newer->time - older.time) : 0.0;
                const Eigen::Vector3d position =
                    older.pose.translation() + f * (newer->pose.translation() - older.pose.translation());
                const Eigen::Quaterniond orientation = older.pose.rotation().slerp(f, newer->pose.rotation());
                *relativePose =
                    newer->pose.inverse() * util::SE3::fromTranslationRotation(position, orientation);
            }
            return true;
        }
        newer = &older;
    }
    return false;
}

void recordAbsolutePoseSample(const slam::Map &map, const AbsolutePoseInput &input, AbsolutePoseTable &table,
                              const odometry::Parameters &parameters) {
    if (!input.present || !parameters.slam.useAbsolutePosePrior) return;
    // The zero tolerance means that only an exactly all-zero quaternion counts as no orientation.
    const bool withOrientation = parameters.slam.absolutePosePriorUseOrientation && !input.orientationWxyz.isZero(0.0);
    double keyFrameTime = 0.0;
    int keyFrameId = -1;
    util::SE3 relativePose;
    if (!findKeyFrameForTime(map, input.time, keyFrameTime, keyFrameId, withOrientation ? &relativePose : nullptr)) {
        return;
    }
    slam::AbsolutePoseSample sample;
    sample.time = keyFrameTime;
    const double positionScale = parameters.positionCovarianceScale(input.kind);
    // The scale applies to the standard deviation, hence the square: scale 2 turns a variance of
    // 0.25 into 1.
    sample.positionCovariance = positionScale * positionScale * input.positionCovariance;
    sample.hasOrientation = withOrientation;
    if (withOrientation) {
        const Eigen::Quaterniond q = util::quaternionFromWxyz(input.orientationWxyz);
        // Carried over from the sample's time to the key frame's.
        const util::SE3 pose = util::SE3::fromTranslationRotation(input.position, q) * relativePose.inverse();
        sample.position = pose.translation();
        sample.orientation = pose.rotation().coeffs();
        const double orientationScale = parameters.orientationVarianceScale(input.kind);
        sample.orientationCovariance =
            orientationScale * orientationScale * input.orientationVariance * Eigen::Matrix3d::Identity();
    } else {
        sample.position = input.position;
        sample.orientation = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
        sample.orientationCovariance = Eigen::Matrix3d::Zero();
        // Infinite variance says that the identity orientation above carries no information.
        sample.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
    }
    table[keyFrameId] = sample;
}

} // namespace aft
