/*
 * Finds the camera rotation that explains the most pixel pairs and marks the pairs it explains.
 * Pixels first become rays, kept both as vectors for fitting and as columns for fast counting. The
 * sampling loop fits a rotation to two random pairs at a time and remembers the best sample; a
 * final pass refits over that sample's inliers and judges every pair again. The ray buffers are
 * members reused from call to call, so calls on one object must not overlap.
 */
#include "tracker/rot_ransac.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "config/parameters.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/rotation_inliers.hpp"

namespace tracker {
namespace {

class RotRansacImpl : public RotRansac {
public:
    // The angle test becomes a comparison of cosines: a limit of 60 degrees, for instance, gives
    // 0.5, and a pair passes when its dot is at least that. This treats the rays as unit vectors.
    explicit RotRansacImpl(const odometry::Parameters &parameters)
        : cosThreshold(std::cos(static_cast<float>(
              static_cast<double>(parameters.tracker.rotationRansacAngleDegrees) *
              std::numbers::pi / 180.0))),
          iterations(static_cast<std::int64_t>(parameters.tracker.rotationRansacIterations)) {}

    void estimateRotation(const std::vector<Feature::Point> &referencePixels,
                          const std::vector<Feature::Point> &currentPixels,
                          const Camera &referenceCamera, const Camera &currentCamera,
                          std::vector<int> &statuses, std::size_t &inlierCount,
                          std::mt19937 &generator) override {
        const std::size_t n = referencePixels.size();
        referenceRays.clear();
        currentRays.clear();
        referenceColumns.clear();
        currentColumns.clear();
        referenceRays.reserve(n);
        currentRays.reserve(n);
        Eigen::Vector3d ray;
        for (std::size_t i = 0; i < n; ++i) {
            // A failed unprojection still leaves some ray; such a pair simply
            // does not fit the rotation.
            ray.setZero();
            referenceCamera.pixelToRay(toVector(referencePixels[i]), ray);
            referenceRays.push_back(ray.cast<float>());
            referenceColumns.push_back(referenceRays.back());
            // Cleared again so that a failed unprojection cannot inherit the reference ray, which
            // would look like a perfect match for no rotation at all.
            ray.setZero();
            currentCamera.pixelToRay(toVector(currentPixels[i]), ray);
            currentRays.push_back(ray.cast<float>());
            currentColumns.push_back(currentRays.back());
        }

        // The fallback when no sample gains an inlier. It needs at least two pairs, and the modulo
        // below needs a nonzero count.
        bestSample = {0, 1};
        std::size_t bestCount = 0;
        const auto count32 = static_cast<std::uint32_t>(n);
        for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
            const std::uint32_t s0 = static_cast<std::uint32_t>(generator()) % count32;
            const std::uint32_t s1 = static_cast<std::uint32_t>(generator()) % count32;
            // One pair cannot fix a rotation. The repeat still uses up an iteration, so with only
            // two pairs about half of the iterations fit nothing.
            if (s0 == s1) continue;
            sample = {s0, s1};
            const Eigen::Matrix3f rotation = fitRotation(sample);
            const std::size_t count = countInliersAbove(rotation, bestCount);
            if (count > bestCount) {
                bestCount = count;
                bestSample = sample;
            }
            if (count == n) break;
        }

        Eigen::Matrix3f rotation = fitRotation(bestSample);
        countInliers(rotation, &inliers);
        // Refits over all inliers to even out the noise of a two-pair sample. With fewer than two,
        // the sample's rotation stands.
        if (inliers.size() >= 2) rotation = fitRotation(inliers);

        // Every pair is judged against the refitted rotation, so this set can differ from the one
        // the rotation was fitted to.
        statuses.assign(n, Feature::STATUS_OUTLIER);
        inlierCount = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (isInlier(rotation, k)) {
                statuses[k] = Feature::STATUS_TRACKED;
                ++inlierCount;
            }
        }
    }

private:
    static Eigen::Vector2d toVector(const Feature::Point &p) { return {p.x, p.y}; }

    // Least-squares rotation taking the reference rays onto the current ones.
    template <typename Indices> Eigen::Matrix3f fitRotation(const Indices &indices) const {
        // Sums the outer products of reference ray a and current ray b and takes V U^T from the
        // SVD, the matrix that maximises the sum of b.(R a). Two pairs give a rank of two at most,
        // which leaves the sign of the last singular vectors open, hence the determinant test
        // below.
        Eigen::Matrix3f h = Eigen::Matrix3f::Zero();
        for (const auto k : indices) h += referenceRays[k] * currentRays[k].transpose();
        const Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const Eigen::Matrix3f &u = svd.matrixU();
        const Eigen::Matrix3f &v = svd.matrixV();
        Eigen::Matrix3f rotation = v * u.transpose();
        if (rotation.determinant() < 0.0f) {
            // A reflection is no camera motion.
            const Eigen::Vector3f flip(1.0f, 1.0f, -1.0f);
            // Eigen sorts singular values in descending order, so the third axis is the one whose
            // reversal costs the fit least.
            rotation = v * flip.asDiagonal() * u.transpose();
        }
        return rotation;
    }

    bool isInlier(const Eigen::Matrix3f &rotation, std::size_t k) const {
        return (rotation * referenceRays[k]).dot(currentRays[k]) >= cosThreshold;
    }

    std::size_t countInliers(const Eigen::Matrix3f &rotation, std::vector<std::size_t> *out) const {
        if (out) out->clear();
        std::size_t count = 0;
        for (std::size_t k = 0; k < referenceRays.size(); ++k) {
            if (!isInlier(rotation, k)) continue;
            ++count;
            if (out) out->push_back(k);
        }
        return count;
    }

    // The inlier count when it exceeds `best`, otherwise some count not above
    // it, which leaves the choice of the best sample as a full count would.
    std::size_t countInliersAbove(const Eigen::Matrix3f &rotation, std::size_t best) const {
        return countRotationInliersAbove(rotation, referenceColumns, currentColumns, cosThreshold,
                                         best);
    }

    const float cosThreshold;
    const std::int64_t iterations;
    std::vector<Eigen::Vector3f> referenceRays;
    std::vector<Eigen::Vector3f> currentRays;
    // The same rays by coordinate, for the inlier counts of the samples.
    RayColumns referenceColumns;
    RayColumns currentColumns;
    std::array<std::uint32_t, 2> sample{};
    std::array<std::uint32_t, 2> bestSample{};
    std::vector<std::size_t> inliers;
};

} // namespace

std::unique_ptr<RotRansac> RotRansac::create(const odometry::Parameters &parameters) {
    return std::make_unique<RotRansacImpl>(parameters);
}

} // namespace tracker
