/*
 * Reduces map drift by treating stretches of key frames as rigid point clouds and registering them
 * against each other. A run cuts the map into segments, merges their clouds, tries the
 * non-adjacent pairs and collects each accepted alignment as a loop closure record. Only if there
 * is a record does it build a slice and a working map, add the records there and optimise. The
 * caller's map receives results as the last step, so the earlier exits return false without
 * applying any. Segments, records, slice and working map are members that pass data between these
 * steps.
 */
#include "slam/multiway_registration.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include "config/parameters.hpp"
#include "slam/key_frame_icp.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/map_search.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

constexpr int OPTIMIZATION_FAILED = 2;
// Registration records weigh this much more than the odometry link whose
// weights they take.
constexpr float WEIGHT_SCALE = 3.0f;
// The kind of the relocalisation / new-chain marks that become pose priors.
constexpr int POSE_PRIOR_MARK = 3;

// Consecutive key frames handled as one body; the first one's id and pose stand for the whole
// segment. The pointers lead into the map given to run() and are collected anew on each run.
struct Segment {
    std::vector<const KeyFrame *> keyFrames;
    // Stays null when mergeCloud gives up, and tryPair then rejects the segment.
    std::shared_ptr<util::PointCloud> cloud;
};

// Merged segment clouds change as segments grow, but keep their first key
// frame's id: caching them by id would align stale clouds.
odometry::Parameters withoutCloudCache(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    copy.slam.icpCacheKeyFrameClouds = false;
    return copy;
}

class MultiwayRegistrationImpl : public MultiwayRegistration {
public:
    explicit MultiwayRegistrationImpl(const odometry::Parameters &parameters)
        : s(parameters.slam), optimizer(MapOptimizer::create(parameters, MapOptimizer::BACK_END_AUTOMATIC)),
          mapSearch(MapSearch::create()), icpParameters(withoutCloudCache(parameters)),
          icp(ICP::create(icpParameters, mapSearch.get())), workingMap(Map::create()) {
        if (s.multiwaySegmentKeyFrames == 0) {
            util::throwError("Invalid multiwaySegmentKeyFrames: 0, a segment needs at least one key frame");
        }
        update.translationThreshold = 0.0f;
        update.rotationThresholdDegrees = 0.0f;
        update.moveRigidly = true;
    }

    bool run(Map &map) override {
        // A build without ICP support has nothing to register with.
        if (!icp) return false;
        cutIntoSegments(map);
        if (segments.size() < 2) return false;
        registrationLoopClosures.clear();
        for (std::size_t j = 0; j < segments.size(); ++j) {
            // Starts at j + 2 to leave out adjacent segments: four segments give the pairs 0-2,
            // 0-3 and 1-3. Two segments give none, and the run ends at the empty check below.
            for (std::size_t l = j + 2; l < segments.size(); ++l) {
                LoopClosure record;
                if (tryPair(map, segments[j], segments[l], record)) registrationLoopClosures.push_back(record);
            }
        }
        if (registrationLoopClosures.empty()) return false;
        prepareWorkingProblem(map);
        // The optimiser works on the copy, so a failure here ends the run before any result is
        // written to `map`.
        if (optimizer->optimize(*workingMap, &slice) == OPTIMIZATION_FAILED) return false;
        update.source = workingMap.get();
        update.target = &map;
        applySliceResults(slice, update);
        return true;
    }

private:
    void cutIntoSegments(const Map &map) {
        segments.clear();
        const std::size_t n = s.multiwaySegmentKeyFrames;
        const std::size_t count = map.keyFrameCount();
        segments.reserve(std::size_t(std::ceil(float(count) / float(n))));
        std::size_t i = 0;
        for (const auto &entry : map.keyFrames()) {
            // A new segment opens only if at least n key frames are left, counting this one; a
            // shorter rest joins the last segment. With 10 key frames and n = 4, one opens at i =
            // 4, but at i = 8 the sum 12 exceeds 10, so the sizes are 4 and 6.
            if (segments.empty() || (n + i <= count && segments.back().keyFrames.size() >= n)) {
                segments.emplace_back();
            }
            segments.back().keyFrames.push_back(&entry.second);
            ++i;
        }
        for (Segment &segment : segments) mergeCloud(map, segment);
    }

    // The segment's clouds in its first key frame's coordinates; no cloud
    // when a link along the segment is missing.
    static void mergeCloud(const Map &map, Segment &segment) {
        auto cloud = std::make_shared<util::PointCloud>();
        util::SE3 accumulated;
        for (std::size_t index = 0; index < segment.keyFrames.size(); ++index) {
            const KeyFrame &k = *segment.keyFrames[index];
            if (index > 0) {
                const KeyFrameLink *link = k.previous ? map.findLink(k.previous->id, k.id) : nullptr;
                // Returning here leaves segment.cloud null, since it is assigned only at the end.
                if (!link) return;
                // The inverted link maps this key frame's coordinates into its predecessor's, and
                // the running product maps them into the first key frame's. Using links instead of
                // poses keeps the merged shape independent of the current pose estimates.
                const util::SE3 step = link->getRelativePose().inverse();
                accumulated = accumulated * util::SE3f::fromTranslationRotation(
                                                step.translation().cast<float>(), step.rotation().cast<float>());
            }
            // Skipped only after the transform has been advanced, so a key frame without a cloud
            // does not break the chain for those behind it.
            if (!k.frameData) continue;
            const Eigen::Quaternionf rotation = accumulated.rotation().cast<float>();
            for (const Eigen::Vector3f &p : k.frameData->points) {
                cloud->points.push_back((accumulated * p.cast<double>()).cast<float>());
            }
            // Normals are directions, so they take the rotation without the translation.
            for (const Eigen::Vector3f &normal : k.frameData->normals) cloud->normals.push_back(rotation * normal);
        }
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &p : cloud->points) sum += p.cast<double>();
        if (!cloud->points.empty()) cloud->centroid = sum.cast<float>() / float(cloud->points.size());
        segment.cloud = cloud;
    }

    bool tryPair(const Map &map, const Segment &earlier, const Segment &later, LoopClosure &record) {
        if (!earlier.cloud || earlier.cloud->empty() || !later.cloud || later.cloud->empty()) return false;
        const KeyFrame &fj = *earlier.keyFrames.front();
        const KeyFrame &fl = *later.keyFrames.front();
        const Eigen::Vector3d cj = fj.pose * earlier.cloud->centroid.cast<double>();
        const Eigen::Vector3d cl = fl.pose * later.cloud->centroid.cast<double>();
        const double maxDistance = s.multiwayMaxSegmentDistance;
        // A cheap rejection before the costly ICP. The limit itself still passes: with a maximum
        // of 5, centroids offset by (3, 4, 0) give 25 > 25, which is false.
        if ((cj - cl).squaredNorm() > maxDistance * maxDistance) return false;
        // Temporary key frames that pair the first key frame's id and pose with the merged cloud,
        // so that ICP can align whole segments as if they were single key frames.
        KeyFrame a;
        a.id = fj.id;
        a.pose = fj.pose;
        a.frameData = earlier.cloud;
        KeyFrame b;
        b.id = fl.id;
        b.pose = fl.pose;
        b.frameData = later.cloud;
        // ICP needs an information matrix to derive its weights from. The link into the later
        // segment's first key frame is preferred, then the one into the earlier segment's; without
        // either the pair is dropped.
        const KeyFrameLink *link = fl.previous ? map.findLink(fl.previous->id, fl.id) : nullptr;
        if (!link && fj.previous) link = map.findLink(fj.previous->id, fj.id);
        if (!link) return false;
        const ICP::Result result =
            icp->compute(a, b, link->getInformation(), s.multiwayMinOverlap, s.multiwayMinEigenRatio, false);
        if (!result.success) return false;
        record.keyFrameId = fl.id;
        record.otherKeyFrameId = fj.id;
        record.relativePose = result.relativePose;
        for (std::size_t i = 0; i < record.weights.size(); ++i) {
            record.weights[i] = result.weights[i] * WEIGHT_SCALE;
        }
        record.score = 1.0;
        return true;
    }

    void prepareWorkingProblem(Map &map) {
        builder.reset(map).addFixedCameras().addAllKeyFrames(true);
        // Relative constraints alone leave the map free to shift and turn as a whole, so without
        // an absolute prior the first key frame is held in place as the reference.
        if (!s.useAbsolutePosePrior && map.keyFrameCount() > 0) {
            builder.setKeyFrameFixed(map.keyFrames().begin()->first, true);
        }
        builder.build(slice);
        copySliceToMap(slice, map, *workingMap);
        // The marks are removed from the working copy, not from `map`. This has to come after the
        // copy that fills workingMap.
        for (const auto &entry : workingMap->keyFrames()) {
            workingMap->removeVioConstraintsOfKind(entry.first, POSE_PRIOR_MARK);
        }
        for (const LoopClosure &record : registrationLoopClosures) {
            // A closure that already joins the two key frames is overwritten instead of added
            // again. The lookup asks `map` but fetches from workingMap, so it relies on the copy
            // above having carried existing closures over.
            LoopClosure &target = map.hasLoopClosure(record.keyFrameId, record.otherKeyFrameId)
                                      ? workingMap->loopClosure(record.keyFrameId, record.otherKeyFrameId)
                                      : workingMap->addLoopClosure(record.keyFrameId, record.otherKeyFrameId);
            target.relativePose = record.relativePose;
            target.weights = record.weights;
            target.score = 1.0;
        }
    }

    const odometry::ParametersSlam &s;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<MapSearch> mapSearch;
    // Declared before `icp`, as is mapSearch, because members are initialised in declaration order
    // and creating the ICP uses both.
    const odometry::Parameters icpParameters;
    std::unique_ptr<ICP> icp;
    std::unique_ptr<Map> workingMap;
    MapSlice slice;
    SliceUpdate update;
    std::vector<LoopClosure> registrationLoopClosures;
    MapSlice::Builder builder;
    std::vector<Segment> segments;
};

} // namespace

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(const odometry::Parameters &parameters) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

} // namespace slam
