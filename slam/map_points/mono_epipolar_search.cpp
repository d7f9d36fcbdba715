/*
 * Reduces matching between two images to a search of key points against map points. A call empties
 * the working lists, fills a scratch map with guessed points from the older image, copies the new
 * image's descriptors into query entries, and hands both to ReprojectionSearch. The matches come
 * back in terms of map-point ids and query entries, so two lookup lists built along the way
 * translate them to key-point indices before duplicates are dropped.
 */
#include "slam/map_points/mono_epipolar_search.hpp"

#include <set>
#include <stdexcept>
#include <utility>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/new_map_point.hpp"
#include "slam/map_points/reprojection_search.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"

namespace slam {
namespace {

// The spacing formula divides by this number minus one, so it must be at least 2.
constexpr int HYPOTHESES_PER_KEY_POINT = 5;
constexpr float SEARCH_ANGLE_DEGREES = 10.0f;

class MonoEpipolarSearchImpl : public MonoEpiploarReprojectionErrorSearch {
public:
    explicit MonoEpipolarSearchImpl(const odometry::Parameters &parameters)
        : parameters(parameters), privateMap(Map::create()),
          search(ReprojectionSearch::create(parameters.slam)) {
        // Replaces the angle that the search took from the settings.
        search->setMaxAngle(SEARCH_ANGLE_DEGREES);
    }

    const std::vector<cv::DMatch> &computeMatches(const Map &map, int keyFrameId, const CameraDescriptors &older,
                                                  const CameraDescriptors &current, const Camera &camera,
                                                  float focalLength, const util::SE3 &olderToNew) override {
        // Hypothesis ids restart at 1 in each call, so the scratch map must be emptied first.
        // Clearing the result here also makes the early return below give an empty list.
        privateMap->clear();
        hypotheses.clear();
        hypothesisIds.clear();
        queries.clear();
        queryKeyPoints.clear();
        pairs.clear();
        result.clear();

        // Only the key frame's pose and the hypotheses matter to the search;
        // the camera is passed to it directly.
        const KeyFrame &source = map.keyFrame(keyFrameId, true);
        KeyFrame &keyFrame = privateMap->addKeyFrame(keyFrameId);
        keyFrame.pose = source.pose;
        // The id only has to differ from the new key frame's id within the scratch map.
        KeyFrame &olderFrame = privateMap->addKeyFrame(keyFrameId + 1);
        // Poses map body to world, so this chains older body to new body to world.
        olderFrame.pose = source.pose * olderToNew;

        const double minDistance = parameters.odometry.minTriangulationDistance;
        const double maxDistance = parameters.odometry.maxTriangulationDistance;
        unsigned nextId = 1;
        for (std::size_t i = 0; i < older.size(); ++i) {
            const CameraDescriptors::KeyPoint &keyPoint = older.getKeyPoint(i);
            Eigen::Vector3d ray;
            Eigen::Vector2f model;
            // A pixel without a ray adds no hypotheses, so a key point's index cannot be computed
            // from a hypothesis id; the hypotheses list records it.
            if (!camera.model->pixelToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray, &model)) continue;
            for (int j = 0; j < HYPOTHESES_PER_KEY_POINT; ++j) {
                // Steps evenly from 1/min to 1/max. With limits 1 and 100 the inverses are 1,
                // 0.7525, 0.505, 0.2575 and 0.01, which are distances of about 1, 1.33, 1.98, 3.88
                // and 100: dense near the camera, where a change of depth moves the projection
                // most.
                const double inverse = 1.0 / minDistance +
                                       j * (1.0 / maxDistance - 1.0 / minDistance) / (HYPOTHESES_PER_KEY_POINT - 1);
                const Eigen::Vector3d x = ray / inverse;
                const NewMapPoint point =
                    addKeyPointMapPoint(*privateMap, olderFrame, camera.pose, x, older.getObservations(i),
                                        focalLength, parameters.slam.orbScaleFactor, &nextId);
                // The depth is the distance along the ray, not the z coordinate, and is marked as
                // not measured because it is a guess.
                point.observation->depth = float(x.norm());
                point.observation->hasMeasuredDepth = false;
                point.observation->measurements.push_back({camera.id, model.x(), model.y()});
                // Grows in step with nextId, so entry id - 1 belongs to map point id. If key point
                // 0 has no ray, ids 1 to 5 map to key point 1 and ids 6 to 10 to key point 2.
                hypotheses.push_back(int(i));
                hypothesisIds.push_back(point.id);
            }
        }

        // The query entries point into this store, so it must be filled completely before they are
        // built and stay untouched until the search ends.
        queryStore.clear();
        for (std::size_t i = 0; i < current.size(); ++i) {
            queryStore.addKeyPoint(current.getKeyPoint(i));
            for (const CameraDescriptors::Observation &o : current.getObservations(i)) {
                queryStore.addDescriptor(o.descriptor, o.length, o.first, o.second);
            }
        }
        appendKeyPointQueries(queryStore, queries, &queryKeyPoints);
        if (hypothesisIds.empty() || queries.empty()) return result;

        // The search is not one-to-one: several depths of one older key point may match the same
        // new key point, and the loop below merges them.
        search->searchByReprojection(*privateMap, keyFrame, camera, hypothesisIds, queries,
                                     [](const MapPoint &) { return true; }, false, result);

        std::size_t kept = 0;
        // The matches arrive by ascending distance, so the first of a repeated pair is the
        // closest: of distances 30 and 42 for one pair, 30 stays. Writing in place is sound
        // because kept never passes the element being read.
        for (const cv::DMatch &match : result) {
            cv::DMatch mapped = match;
            mapped.trainIdx = hypotheses.at(std::size_t(match.trainIdx - 1));
            mapped.queryIdx = queryKeyPoints.at(std::size_t(match.queryIdx));
            if (pairs.emplace(mapped.trainIdx, mapped.queryIdx).second) result[kept++] = mapped;
        }
        result.resize(kept);
        return result;
    }

private:
    const odometry::Parameters &parameters;
    // Keeps the guesses out of the caller's map.
    std::unique_ptr<Map> privateMap;
    std::unique_ptr<ReprojectionSearch> search;
    // Per hypothesis map point (id - 1): the older key point it came from.
    std::vector<int> hypotheses;
    std::vector<int> hypothesisIds;
    std::vector<KeyPointWithDescriptorObservation> queries;
    // Per query entry: the new image's key point it came from.
    std::vector<int> queryKeyPoints;
    // Holds copies of the query descriptors.
    CameraDescriptors queryStore;
    std::set<std::pair<int, int>> pairs;
    std::vector<cv::DMatch> result;
};

} // namespace

std::unique_ptr<MonoEpiploarReprojectionErrorSearch>
MonoEpiploarReprojectionErrorSearch::create(const odometry::Parameters &parameters) {
    return std::make_unique<MonoEpipolarSearchImpl>(parameters);
}

} // namespace slam
