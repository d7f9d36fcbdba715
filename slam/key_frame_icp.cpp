/*
 * Registers key-frame point clouds and turns the outcome into a relative pose. The public methods
 * build a reference and a reading cloud in map coordinates, let alignClouds() find the correction
 * between them, and compose it as first pose inverse * correction * second pose. Clouds are
 * converted and cached in key-frame coordinates; merged ones are chained through the links and
 * placed once at the end. The engine carries state between steps: alignClouds() sets its minimiser
 * and runs it, and acceptAlignment() then reads the covariance of that run.
 */
#include "slam/key_frame_icp.hpp"

#if TERVALO_WITH_ICP

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Eigenvalues>

#include "config/parameters.hpp"
#include "slam/icp/cloud_filters.hpp"
#include "slam/icp/icp_engine.hpp"
#include "slam/icp/icp_errors.hpp"
#include "slam/icp/rigid_transformation.hpp"
#include "slam/map/map.hpp"
#include "slam/map_search.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// Smallest voxel size that still subsamples; anything below it, such as 0, turns subsampling off.
constexpr float MIN_CELL_SIZE = 0.001f;

// The negated comparisons make a NaN entry count as not identity, so such a pose goes on to the
// rigidity check in applyTransformation() instead of being skipped. An off-diagonal entry of 1e-9
// already counts as a real transformation.
bool isIdentity(const Eigen::Matrix4d &m) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double a = m(r, c);
            if (r == c) {
                if (!(std::abs(a - 1.0) <= 1e-12 * std::min(1.0, std::abs(a)))) return false;
            } else if (!(std::abs(a) <= 1e-12)) {
                return false;
            }
        }
    }
    return true;
}

// An empty target takes over the part whole, normals included. Points and normals are appended
// separately, so they stay paired only if both clouds have normals or neither has;
// convertPointCloud() ensures that by applying the same options to every cloud.
void append(util::PointCloud &target, util::PointCloud &&part) {
    if (part.points.empty()) return;
    if (target.points.empty()) {
        target = std::move(part);
        return;
    }
    target.points.insert(target.points.end(), part.points.begin(), part.points.end());
    target.normals.insert(target.normals.end(), part.normals.begin(), part.normals.end());
}

class ICPImpl : public ICP {
public:
    ICPImpl(const odometry::Parameters &parameters, MapSearch *mapSearch)
        : s(parameters.slam), mapSearch(mapSearch) {
        if (s.icpSpectralFilter) {
            // The spectral-decomposition filter is not part of this engine.
            util::throwError("ICP: the spectral decomposition filter (icpSpectralFilter) is not supported");
        }
        // These limits are fixed when the engine is created, while the other options are read
        // through `s` at each call.
        IcpEngine::Settings settings;
        settings.maxMatchDistance = s.icpMaxMatchDistance;
        settings.trimRatio = s.icpTrimRatio;
        settings.maxCorrespondenceAngle = s.icpMaxCorrespondenceAngle;
        settings.maxIterations = s.icpMaxIterations;
        settings.minTranslationChange = s.icpMinTranslationChange;
        settings.minRotationChange = s.icpMinRotationChange;
        settings.maxTranslation = s.icpMaxTranslation;
        settings.maxRotation = s.icpMaxRotation;
        engine = IcpEngine::create(settings);
    }

    Result compute(const KeyFrame &a, const KeyFrame &b, const Weights &weights, float minOverlap,
                   float minEigenRatio, bool fourDof) override {
        Result result;
        result.weights = weights;
        result.initialRelativePose = (a.pose.inverse() * b.pose).normalized();
        // Each cloud alone, placed by its pose (a failed placement leaves it
        // unplaced, as for merged clouds).
        util::PointCloud reference = keyFrameCloud(a, util::SE3());
        applyTransformation(reference, a.pose);
        util::PointCloud reading = keyFrameCloud(b, util::SE3());
        applyTransformation(reading, b.pose);
        util::SE3 correction;
        result.success = alignClouds(reference, reading, minOverlap, minEigenRatio, fourDof, "compute", correction);
        // The correction acts in map coordinates, so it stands between the two poses. Without
        // rotations, a at x = 1, b at x = 3 and a correction of -0.1 give a relative x of 1.9
        // instead of the initial 2.0.
        if (result.success) result.relativePose = (a.pose.inverse() * correction * b.pose).normalized();
        return result;
    }

    Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) override {
        Result result;
        result.initialRelativePose = (previous.pose.inverse() * current.pose).normalized();
        // The reference merges several key frames but the reading is the current one alone, so the
        // new key frame is fitted to a denser surface.
        const util::PointCloud reference = trailCloud(previous, previous.pose, s.icpVioKeyFrames, map);
        const util::PointCloud reading = keyFrameCloud(current, current.pose);
        const KeyFrameLink *link = map.findLink(previous.id, current.id);
        // Without a link there are no weights to return, so the result is a failure that still
        // carries the initial relative pose.
        if (!link) return result;
        result.weights = link->getInformation();
        util::SE3 correction;
        result.success = alignClouds(reference, reading, s.icpVioMinOverlap, s.icpVioMinEigenRatio,
                                     s.icpVioRefinement4Dof, "refineVioTransform", correction);
        if (result.success) {
            result.relativePose = (previous.pose.inverse() * correction * current.pose).normalized();
        }
        return result;
    }

    Result refineLoopClosureTransform(const Map &map, const KeyFrame &a, const KeyFrame &b,
                                      const util::SE3 &candidate) override {
        Result result;
        result.initialRelativePose = (a.pose.inverse() * b.pose).normalized();
        const util::PointCloud reference = neighbourhoodCloud(a, a.pose, s.icpLoopClosureKeyFrames, map);
        // The reading is placed at the candidate, not at b's map pose, so the correction is
        // relative to the candidate and has to be composed with it below. The initial relative
        // pose still describes the map before the closure.
        const util::PointCloud reading = trailCloud(b, candidate, s.icpLoopClosureKeyFrames, map);
        util::SE3 correction;
        result.success = alignClouds(reference, reading, s.icpLoopClosureMinOverlap, s.icpLoopClosureMinEigenRatio,
                                     false, "refineLoopClosureTransform", correction);
        if (result.success) result.relativePose = (a.pose.inverse() * correction * candidate).normalized();
        return result;
    }

    Result proximityDetection(const Map &map, const KeyFrame *&found, const KeyFrame &current) override {
        Result result;
        // The absolute difference also holds the search back when time runs backwards. The stored
        // time starts at 0, so times within the interval of 0 are skipped too.
        if (double(s.proximityDetectionIntervalSeconds) > std::abs(current.time - lastProximityTime)) {
            return result;
        }
        std::set<int> ids;
        for (const auto &entry : map.keyFrames()) ids.insert(entry.first);
        // Direct predecessors are dropped because they are near by construction and would hide a
        // real revisit. With two excluded and a chain 8, 7, 6 behind the current key frame, 8 and
        // 7 go and 6 remains a candidate.
        const KeyFrame *walk = current.previous;
        for (int excluded = 0; walk && excluded < s.icpProximityExcludedKeyFrames; ++excluded) {
            ids.erase(walk->id);
            walk = walk->previous;
        }
        candidateIds.assign(ids.begin(), ids.end());
        found = mapSearch->nearestKeyFrame(map, candidateIds, current, s.icpProximityRadius);
        if (!found) return result;
        const KeyFrame &nearest = *found;
        result.initialRelativePose = (nearest.pose.inverse() * current.pose).normalized();
        const util::PointCloud reference = neighbourhoodCloud(nearest, nearest.pose, s.icpProximityKeyFrames, map);
        const util::PointCloud reading = trailCloud(current, current.pose, s.icpProximityKeyFrames, map);
        util::SE3 correction;
        result.success = alignClouds(reference, reading, s.icpProximityMinOverlap, s.icpProximityMinEigenRatio,
                                     false, "proximityDetection", correction);
        if (result.success) {
            result.relativePose = (nearest.pose.inverse() * correction * current.pose).normalized();
            // A rejected alignment leaves the time alone, so the next call may search again at
            // once.
            lastProximityTime = current.time;
        }
        return result;
    }

private:
    // The plane minimiser and the angle limit between matches both work on normals; with neither
    // in use, convertPointCloud() drops the normals.
    bool needsNormals() const { return s.icpPointToPlane || s.icpMaxCorrespondenceAngle > 0.0f; }

    void subsample(util::PointCloud &cloud) const {
        if (s.icpVoxelSize >= MIN_CELL_SIZE && !cloud.points.empty()) octreeSubsample(cloud, s.icpVoxelSize);
    }

    util::PointCloud convertPointCloud(const util::PointCloud &source) const {
        // Missing normals are an error only if something needs them and they may not be computed
        // here.
        if (!s.icpComputeNormals && source.normals.size() != source.points.size()) {
            if (s.icpPointToPlane) {
                util::throwError("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
            }
            if (s.icpMaxCorrespondenceAngle > 0.0f) {
                util::throwError("Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
            }
        }
        util::PointCloud cloud;
        cloud.points = source.points;
        if (!needsNormals()) {
            subsample(cloud);
        } else if (s.icpComputeNormals && source.normals.empty()) {
            // Thinning comes before estimation, so the neighbour count applies to the subsampled
            // points and normals are not computed for points about to go.
            subsample(cloud);
            // The cloud is in the key frame's coordinates: the sensor sits at the origin.
            estimateNormals(cloud, s.icpNormalNeighbors, s.icpNormalMaxDistance);
            orientNormalsTowardSensor(cloud, Eigen::Vector3f::Zero());
            // A point whose normal could not be estimated must go, since the steps that asked for
            // normals would have nothing to use there.
            removePointsWithoutNormals(cloud);
        } else {
            // Reached with a mismatch only when icpComputeNormals is on and the source has some
            // normals, for example 60 for 100 points: they are neither complete nor absent, so
            // they are not recomputed.
            if (source.normals.size() != source.points.size()) {
                throw std::out_of_range("point cloud normals do not match its points");
            }
            cloud.normals = source.normals;
            subsample(cloud);
        }
        return cloud;
    }

    // Returns an empty cloud when the key frame has no frame data or the placement fails. The
    // cache holds the cloud before placement, so a later change of the key frame's pose does not
    // make the entry stale.
    util::PointCloud keyFrameCloud(const KeyFrame &keyFrame, const util::SE3 &pose) {
        if (!keyFrame.frameData) return {};
        util::PointCloud cloud;
        if (!s.icpCacheKeyFrameClouds) {
            cloud = convertPointCloud(*keyFrame.frameData);
        } else {
            auto hit = cache.find(keyFrame.id);
            if (hit != cache.end()) {
                cloud = hit->second;
            } else {
                cloud = convertPointCloud(*keyFrame.frameData);
                cache.emplace(keyFrame.id, cloud);
                // The map is ordered by id, so this evicts the lowest one: with a limit of 3 and
                // 4, 5, 6 cached, adding 7 drops 4. A limit of 0 means no eviction. `cloud` is a
                // separate copy and survives even if its own entry is the one removed.
                if (s.slamMaxKeyFrames != 0 && cache.size() > s.slamMaxKeyFrames) cache.erase(cache.begin());
            }
        }
        if (isIdentity(pose.matrix())) return cloud;
        if (!applyTransformation(cloud, pose)) return {};
        return cloud;
    }

    // Returns false when the engine rejects the matrix. keyFrameCloud() then drops the cloud and
    // acceptAlignment() counts zero overlap, while the merging methods carry on with the cloud
    // unplaced.
    bool applyTransformation(util::PointCloud &cloud, const util::SE3 &pose) const {
        Eigen::Matrix4f matrix = pose.matrix().cast<float>();
        if (!isRigidTransformation(matrix)) {
            util::warn("ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                       "Projecting onto an orthogonal basis.");
            matrix = correctRigidTransformation(matrix);
        }
        try {
            transformCloud(cloud, matrix);
        } catch (const IcpTransformationError &error) {
            util::warn("ICP::applyTransformation() failed! Invalid transformation: %s", error.what());
            return false;
        }
        return true;
    }

    // Appends the clouds of up to `count` predecessors, carried into k's
    // coordinates through the links; stops at the first gap.
    void appendPredecessors(util::PointCloud &merged, const KeyFrame &k, int count, const Map &map) {
        // Maps the coordinates of the key frame reached so far into k's. A link's relative pose
        // takes the earlier key frame's coordinates into the later one's, so it is multiplied on
        // the right: two links that each shift x by -1 put the second predecessor's cloud at -2.
        util::SE3 accumulated;
        const KeyFrame *after = &k;
        const KeyFrame *p = k.previous;
        for (int taken = 0; taken < count && p; ++taken) {
            const KeyFrameLink *link = map.findLink(p->id, after->id);
            if (!link) break;
            accumulated = accumulated * link->getRelativePose();
            // A predecessor without frame data adds nothing, but its link has been accumulated, so
            // the walk continues correctly past it.
            append(merged, keyFrameCloud(*p, accumulated));
            after = p;
            p = p->previous;
        }
    }

    // `count` includes k itself, so 3 merges k with up to two predecessors. The merge happens in
    // k's coordinates using the links, hence `pose` moves the whole trail rigidly and the
    // predecessors' map poses play no part.
    util::PointCloud trailCloud(const KeyFrame &k, const util::SE3 &pose, int count, const Map &map) {
        util::PointCloud merged = keyFrameCloud(k, util::SE3());
        if (count > 1) {
            appendPredecessors(merged, k, count - 1, map);
            // Overlapping clouds pile up points in the same voxels, so the merged cloud is thinned
            // again.
            subsample(merged);
        }
        applyTransformation(merged, pose);
        return merged;
    }

    util::PointCloud neighbourhoodCloud(const KeyFrame &k, const util::SE3 &pose, int count, const Map &map) {
        util::PointCloud merged = keyFrameCloud(k, util::SE3());
        if (count > 1) {
            // Rounded up and used on both sides: a count of 5 gives 3, hence up to three
            // predecessors, k and three followers.
            const int half = (count + 1) / 2;
            appendPredecessors(merged, k, half, map);
            util::SE3 accumulated;
            // The accumulation is right only if the list begins directly after k and follows the
            // chain in order. The inverse is needed because the walk runs forward, against the
            // direction of the links' relative poses.
            for (const KeyFrame *f : mapSearch->followingKeyFrames(map, k, std::size_t(half))) {
                if (!f->previous) break;
                const KeyFrameLink *link = map.findLink(f->previous->id, f->id);
                if (!link) break;
                accumulated = accumulated * link->getRelativePose().inverse();
                append(merged, keyFrameCloud(*f, accumulated));
            }
        }
        subsample(merged);
        applyTransformation(merged, pose);
        return merged;
    }

    // `correction` is written before the acceptance test, so it may hold a rejected value; callers
    // use it only when this returns true.
    bool alignClouds(const util::PointCloud &reference, const util::PointCloud &reading, float minOverlap,
                     float minEigenRatio, bool fourDof, const char *label, util::SE3 &correction) {
        // The minimiser is set on every call because the engine keeps the previous caller's
        // choice.
        if (fourDof && s.icpPointToPlane) {
            engine->setMinimizer(IcpMinimizer::POINT_TO_PLANE_4DOF);
        } else {
            if (fourDof) util::warn("4 DoF is not available for point to point point ICP, using 6DoF.");
            engine->setMinimizer(s.icpPointToPlane ? IcpMinimizer::POINT_TO_PLANE : IcpMinimizer::POINT_TO_POINT);
        }
        if (reference.points.size() < s.icpMinPoints || reading.points.size() < s.icpMinPoints) return false;
        try {
            const Eigen::Matrix4f matrix = engine->align(reference, reading);
            correction = util::SE3::fromMatrix(matrix.cast<double>());
            return acceptAlignment(reference, reading, correction, minOverlap, minEigenRatio);
        } catch (const IcpConvergenceError &) {
            return false;
        } catch (const IcpTransformationError &error) {
            util::warn("ICP %s failed. PM::ICP invalid transformation: %s", label, error.what());
            return false;
        }
    }

    // Must directly follow a successful align(), whose covariance it reads. Overlap is measured on
    // a copy of the reading moved by the correction, and a value equal to its threshold passes.
    bool acceptAlignment(const util::PointCloud &reference, const util::PointCloud &reading,
                         const util::SE3 &correction, float minOverlap, float minEigenRatio) {
        const Eigen::Matrix<double, 6, 6> covariance = engine->covariance();
        util::PointCloud moved = reading;
        float overlap = 0.0f;
        if (applyTransformation(moved, correction)) overlap = engine->overlapRatio(reference, moved);
        if (minOverlap > overlap) return false;
        const Eigen::Matrix3f block = covariance.bottomRightCorner<3, 3>().cast<float>();
        if (!block.allFinite()) return false;
        const Eigen::Vector3f values = Eigen::EigenSolver<Eigen::Matrix3f>(block, false).eigenvalues().real();
        // Compares the least and the most uncertain direction: eigenvalues 0.01, 0.02 and 0.04
        // give 0.25, while 0.001 against 0.5 gives 0.002, a sign that one direction is poorly
        // constrained. An all-zero block gives 0/0, which the finite check rejects.
        const float ratio = values.minCoeff() / values.maxCoeff();
        // A ratio that is not a finite number means the covariance says
        // nothing: such an alignment is not trusted.
        if (!std::isfinite(ratio)) return false;
        return !(minEigenRatio > ratio);
    }

    const odometry::ParametersSlam &s;
    MapSearch *mapSearch;
    std::unique_ptr<IcpEngine> engine;
    // Keyed by key-frame id; the ordering is what makes begin() the eviction choice.
    std::map<int, util::PointCloud> cache;
    double lastProximityTime = 0.0;
    std::vector<int> candidateIds;
};

} // namespace

std::unique_ptr<ICP> ICP::create(const odometry::Parameters &parameters, MapSearch *mapSearch) {
    return std::make_unique<ICPImpl>(parameters, mapSearch);
}

} // namespace slam

#else

namespace slam {

std::unique_ptr<ICP> ICP::create(const odometry::Parameters &, MapSearch *) { return nullptr; }

} // namespace slam

#endif
