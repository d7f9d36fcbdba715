/*
 * Aligns one point cloud to another by iterated closest points and measures how much two clouds
 * overlap. Each round of align matches the moved reading against a search tree of the reference,
 * filters the matches by distance and normal angle, solves for one increment and applies it, until
 * the step count or a small change ends the loop. Failures leave as exceptions rather than as a
 * result. The tree, the matches and the distances are members shared by align and overlapRatio and
 * overwritten by both, so one engine must not be used from two threads at once.
 */
#include "slam/icp/icp_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "slam/icp/icp_errors.hpp"
#include "slam/icp/nearest_neighbours.hpp"
#include "slam/icp/rigid_transformation.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

class IcpEngineImpl : public IcpEngine {
public:
    explicit IcpEngineImpl(const Settings &settings) : settings(settings) {}

    void setMinimizer(IcpMinimizer value) override { activeMinimizer = value; }
    IcpMinimizer minimizer() const override { return activeMinimizer; }

    Eigen::Matrix4f align(const util::PointCloud &reference, const util::PointCloud &reading) override {
        const bool pointToPlane = activeMinimizer != IcpMinimizer::POINT_TO_POINT;
        if (pointToPlane && reference.normals.size() != reference.points.size()) {
            throw IcpConvergenceError("point-to-plane error needs reference normals");
        }
        // The reference stays still, so one tree serves all iterations. The reading is copied
        // next, which leaves the caller's cloud untouched.
        tree.build(reference.points);
        moved = reading;
        Eigen::Matrix4f total = Eigen::Matrix4f::Identity();
        // If no match survives in the first round, the covariance stays NaN instead of showing the
        // value of an earlier alignment.
        lastCovariance.setConstant(std::numeric_limits<double>::quiet_NaN());
        for (int iteration = 0;; ++iteration) {
            match(moved, reference, matches);
            const bool anyWeight = std::any_of(matches.begin(), matches.end(),
                                               [](const IcpMatch &m) { return m.weight > 0.0f; });
            if (!anyWeight) throw IcpConvergenceError("no point to minimize");
            const IcpStep step =
                minimizeIcpError(activeMinimizer, moved, reference, matches, settings.sensorStdDev);
            lastCovariance = step.covariance;
            if (!isRigidTransformation(step.increment)) {
                throw IcpTransformationError("RigidTransformation: Error, rotation matrix is not orthogonal.");
            }
            transformCloud(moved, step.increment);
            // The step was estimated on points that `total` had already moved, so it multiplies
            // from the left: after steps A and B the total is B * A.
            total = step.increment * total;
            // The three checkers, in order: iteration count, change, bounds.
            bool done = iteration + 1 >= settings.maxIterations;
            // Both changes must be small, since a step that turns without shifting, or the
            // reverse, has not converged. The count test above comes after the work, so a
            // maxIterations of 1 or less still makes one step.
            if (rotationAngle(step.increment) < settings.minRotationChange &&
                step.increment.topRightCorner<3, 1>().norm() < settings.minTranslationChange) {
                done = true;
            }
            // The bounds apply to the accumulated motion, not the single step, and are tested
            // before returning, so a result outside them throws even in the last iteration.
            if (rotationAngle(total) > settings.maxRotation ||
                total.topRightCorner<3, 1>().norm() > settings.maxTranslation) {
                throw IcpConvergenceError(util::formatMessage(
                    "limit out of bound: rotation %f, translation %f", rotationAngle(total),
                    double(total.topRightCorner<3, 1>().norm())));
            }
            if (done) return total;
        }
    }

    const Eigen::Matrix<double, 6, 6> &covariance() const override { return lastCovariance; }

    float overlapRatio(const util::PointCloud &reference, const util::PointCloud &reading) override {
        if (reference.points.empty() || reading.points.empty()) return 0.0f;
        // The smaller cloud asks the questions, so a small cloud lying wholly inside a large one
        // can still score high. At equal sizes the reference is the query. No transform is
        // applied: the clouds must already share coordinates.
        const bool readingIsQuery = reading.points.size() < reference.points.size();
        const util::PointCloud &query = readingIsQuery ? reading : reference;
        const util::PointCloud &other = readingIsQuery ? reference : reading;
        tree.build(other.points);
        match(query, other, matches);
        const auto kept = std::count_if(matches.begin(), matches.end(),
                                        [](const IcpMatch &m) { return m.weight > 0.0f; });
        // Matches cut by the trimming count as no overlap. With distinct distances and a trimRatio
        // of 0.75, a query of 100 points scores at most 0.75 even when each has a neighbour.
        return float(kept) / float(query.points.size());
    }

private:
    // Nearest-neighbour matches of every query point in the tree's cloud,
    // weighted by the outlier filters; unmatched points have weight 0.
    void match(const util::PointCloud &query, const util::PointCloud &target, std::vector<IcpMatch> &out) {
        // The tree must already hold the points of `target`. An unmatched entry keeps reference 0,
        // which looks like a real index, so the weight has to be tested before the reference is
        // used.
        out.assign(query.points.size(), IcpMatch{});
        distances.assign(query.points.size(), std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < query.points.size(); ++i) {
            std::size_t index = 0;
            float squared = 0.0f;
            out[i].reading = i;
            if (!tree.nearest(query.points[i], settings.maxMatchDistance, index, squared)) continue;
            out[i].reference = index;
            out[i].weight = 1.0f;
            distances[i] = squared;
        }
        trim(out);
        filterNormalAngles(query, target, out);
    }

    // Keeps the trimRatio share of the nearest matches: with distinct
    // distances exactly floor(ratio * n) of the n points stay. Ties at the
    // limit all stay, so a whole surface at one distance is never cut at
    // random (a plane offset by one grid step would otherwise vanish).
    void trim(std::vector<IcpMatch> &out) {
        if (out.empty()) return;
        sorted = distances;
        // The share is taken of all query points, not only of the matched ones: 10 points at 0.75
        // give 7, and the limit is the seventh smallest distance. If fewer than 7 matched, the
        // limit is infinite and trimming removes nothing.
        const std::size_t keep = std::size_t(std::clamp(settings.trimRatio, 0.0f, 1.0f) * float(out.size()));
        if (keep >= out.size()) return;
        if (keep == 0) {
            for (IcpMatch &m : out) m.weight = 0.0f;
            return;
        }
        // nth_element reorders its input, so it works on the copy; `distances` must stay in step
        // with the matches for the loop below.
        std::nth_element(sorted.begin(), sorted.begin() + (keep - 1), sorted.end());
        const float limit = sorted[keep - 1];
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!(distances[i] <= limit)) out[i].weight = 0.0f;
        }
    }

    void filterNormalAngles(const util::PointCloud &query, const util::PointCloud &target,
                            std::vector<IcpMatch> &out) const {
        // An angle of 0 or less switches the filter off. It is also skipped when either cloud
        // lacks a normal per point, as can happen with point-to-point alignment.
        if (settings.maxCorrespondenceAngle <= 0.0f) return;
        if (query.normals.size() != query.points.size() || target.normals.size() != target.points.size()) return;
        const float minCosine = std::cos(settings.maxCorrespondenceAngle);
        for (IcpMatch &m : out) {
            if (m.weight <= 0.0f) continue;
            const Eigen::Vector3f &a = query.normals[m.reading];
            const Eigen::Vector3f &b = target.normals[m.reference];
            // Normals may face either way; only the angle between the lines counts.
            const float cosine = std::abs(a.dot(b)) / std::max(a.norm() * b.norm(), 1e-12f);
            // At a limit of 0.5 rad the cosine must reach about 0.878. Written in the negative,
            // the test also rejects a NaN cosine. A zero normal gives cosine 0 and is dropped for
            // limits below a right angle.
            if (!(cosine >= minCosine)) m.weight = 0.0f;
        }
    }

    const Settings settings;
    IcpMinimizer activeMinimizer = IcpMinimizer::POINT_TO_PLANE;
    NearestNeighbours tree;
    util::PointCloud moved;
    std::vector<IcpMatch> matches;
    // Squared distances, one per query point in the order of the matches; infinity marks a point
    // without a neighbour in range, which sorts it last in trim.
    std::vector<float> distances;
    std::vector<float> sorted;
    Eigen::Matrix<double, 6, 6> lastCovariance = Eigen::Matrix<double, 6, 6>::Zero();
};

} // namespace

std::unique_ptr<IcpEngine> IcpEngine::create(const Settings &settings) {
    return std::make_unique<IcpEngineImpl>(settings);
}

} // namespace slam
