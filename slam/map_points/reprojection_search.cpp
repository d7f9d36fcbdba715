/*
 * Finds map points that could be seen at given key points and scores them by descriptor. A search
 * first projects the map points' directions into a grid on the unit square, then takes the query
 * list one key point at a time, looks up nearby directions, checks the exact angle and compares
 * descriptors. Accepted pairs collect in a matcher, which orders them or reduces them to
 * one-to-one at the end. The grid, the parallel lists and the limits are members refilled by a
 * search, so matchRun depends on searchByReprojection having prepared them.
 */
#include "slam/map_points/reprojection_search.hpp"

#include <cmath>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/descriptors/descriptor_properties.hpp"
#include "util/keypoint_grid.hpp"
#include "util/unique_matcher.hpp"

namespace slam {
namespace {

constexpr double PI = 3.141592653589793;

// A wider angle has a smaller cosine, so the angle tests in this code reject values below the
// limit.
double cosineOfDegrees(float degrees) { return std::cos(double(degrees) / 180.0 * PI); }

// Stereographic projection of a unit direction onto the unit square; false
// near the pole behind the camera and outside the square.
bool directionCell(const Eigen::Vector3f &v, float &u, float &w) {
    // The sum is 0 for a direction straight backwards. Straight ahead (0, 0, 1) lands at (0.5,
    // 0.5), and (0.6, 0, 0.8) at u = (0.6 / 1.8 + 1) / 2, about 0.667.
    const float a = v.z() + 1.0f;
    if (a < 1e-6f) return false;
    u = (v.x() / a + 1.0f) / 2.0f;
    w = (v.y() / a + 1.0f) / 2.0f;
    return std::max(u, w) < 1.0f && std::min(u, w) >= 0.0f;
}

class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const odometry::ParametersSlam &parameters)
        : maxAngleCosine(cosineOfDegrees(parameters.reprojectionSearchMaxAngleDegrees)),
          distanceRatio(parameters.maxDescriptorDistance),
          properties(DescriptorProperties::create(parameters)), matcher(util::UniqueMatcher::create()) {}

    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                              const std::vector<int> &mapPointIds,
                              const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
                              const std::function<bool(const MapPoint &)> &filter, bool unique,
                              std::vector<cv::DMatch> &matches) override {
        matcher->clear();
        // World to body by the inverse pose, then body to camera.
        const util::SE3 worldToCamera = camera.pose * keyFrame.pose.inverse();
        // The square root turns the cosine into a sine, so the value is half the sine of the
        // search angle, about 0.087 for 10 degrees. It is computed per search because setMaxAngle
        // may have changed the angle.
        grid.reset(1, 1, float(0.5 * std::sqrt(1.0 - maxAngleCosine * maxAngleCosine)));
        ids.clear();
        directions.clear();
        descriptorsOf.clear();
        for (const int id : mapPointIds) {
            const MapPoint &mapPoint = map.mapPoint(id);
            // Looked up once: every key point near the point reads them.
            const DescriptorObservationRange descriptors = map.mapPointDescriptors(id);
            // Points without descriptors are dropped before the filter is called.
            if (descriptors.size() == 0 || !filter(mapPoint)) continue;
            const Eigen::Vector3f x = (worldToCamera * mapPoint.position).cast<float>();
            // Within a millionth of a unit of the camera centre the direction is meaningless and
            // the division below unstable.
            if (x.squaredNorm() < 1e-12f) continue;
            const Eigen::Vector3f d = x / x.norm();
            float u = 0.0f, w = 0.0f;
            if (!directionCell(d, u, w)) continue;
            // The grid stores the index that the point is about to get in the three lists, so the
            // insertion must come before the push_backs.
            grid.insert(u, w, ids.size());
            ids.push_back(id);
            directions.push_back(d);
            descriptorsOf.push_back(descriptors);
        }
        if (ids.empty()) {
            matches.clear();
            return;
        }
        // All insertions are done here, and the queries in matchRun come after.
        grid.finalize();
        const std::size_t descriptorBytes = map.descriptorSize();
        maxDistance = properties->maxDistance(descriptorBytes, distanceRatio);
        viewAngleCosine = float(cosineOfDegrees(properties->maxViewAngleDegrees()));
        // Scales are stored as logarithms, so a ratio limit becomes a limit on their difference. A
        // ratio of 1.5 gives about 0.405; scales of 0.0144 and 0.01 differ by about 0.365 and
        // pass.
        scaleTolerance = std::log(properties->maxScaleRatio());
        // Descriptors are compared in 8-byte words: 32 bytes make 4.
        words = descriptorBytes / 8;

        // Neighbouring entries with the same key-point index form a run. Indices 0, 0, 1, 2, 2
        // give runs starting at 0, 2 and 3, and these starts become queryIdx. Entries of one key
        // point that are not adjacent would be treated as separate key points.
        for (std::size_t begin = 0; begin < keyPoints.size();) {
            std::size_t end = begin + 1;
            while (end < keyPoints.size() && keyPoints[end].keyPointIndex == keyPoints[begin].keyPointIndex) ++end;
            matchRun(camera, keyPoints, begin, end);
            begin = end;
        }
        const std::vector<cv::DMatch> &result = unique ? matcher->filterOneToOne() : matcher->sortByDistance();
        matches.assign(result.begin(), result.end());
    }

    // Takes effect at the next search, which sizes its grid from this value.
    double setMaxAngle(float degrees) override {
        maxAngleCosine = cosineOfDegrees(degrees);
        return maxAngleCosine;
    }

    bool reservedQuery(int, int, int) override { return false; }

private:
    // Adds at most one candidate per map point for the run [begin, end). The entries share a
    // pixel, so the first one supplies the ray; a pixel without a ray or outside the projected
    // square adds nothing.
    void matchRun(const Camera &camera,
                  const std::vector<KeyPointWithDescriptorObservation> &keyPoints, std::size_t begin,
                  std::size_t end) {
        const KeyPointWithDescriptorObservation &first = keyPoints[begin];
        Eigen::Vector2f model;
        Eigen::Vector3d ray;
        if (!camera.model->pixelToModel(Eigen::Vector2f(first.x, first.y), model)) return;
        if (!camera.model->modelToRay(model, ray)) return;
        const Eigen::Vector3f r = ray.cast<float>();
        float u = 0.0f, w = 0.0f;
        if (!directionCell(r, u, w)) return;
        grid.query(u, w, neighbours);
        for (const std::size_t k : neighbours) {
            // The grid gives neighbours in the projected square, where distances are distorted, so
            // the true angle is tested here.
            if (double(r.dot(directions[k])) < maxAngleCosine) continue;
            // Negative means that no descriptor pair has been compared yet.
            float best = -1.0f;
            for (const DescriptorObservationView &o : descriptorsOf[k]) {
                for (std::size_t j = begin; j < end; ++j) {
                    const DescriptorObservationView &q = keyPoints[j].observation;
                    // A log scale of -1 stands for unknown and switches the scale test off for the
                    // pair.
                    if (o.key.logScale != -1.0f && q.key.logScale != -1.0f &&
                        std::abs(o.key.logScale - q.key.logScale) > scaleTolerance) {
                        continue;
                    }
                    const float dot = o.key.direction[0] * q.key.direction[0] +
                                      o.key.direction[1] * q.key.direction[1] +
                                      o.key.direction[2] * q.key.direction[2];
                    // An entry without a viewing direction (zero vector) gives a dot product of 0
                    // and is not rejected.
                    if (dot > 0.0f && dot < viewAngleCosine) continue;
                    const float distance = properties->distance(o.descriptor(), q.descriptor(), words);
                    if (best < 0.0f || distance < best) best = distance;
                }
            }
            // The limit itself still counts as a match.
            if (best >= 0.0f && best <= maxDistance) matcher->add(cv::DMatch(int(begin), ids[k], -1, best));
        }
    }

    double maxAngleCosine;
    float distanceRatio;
    std::unique_ptr<DescriptorProperties> properties;
    std::unique_ptr<util::UniqueMatcher> matcher;
    // Unit directions in the camera frame; directions, ids and descriptorsOf share one index,
    // which is also the grid's value.
    std::vector<Eigen::Vector3f> directions;
    std::vector<int> ids;
    std::vector<DescriptorObservationRange> descriptorsOf;
    std::vector<std::size_t> neighbours;
    util::KeypointGrid grid;
    float maxDistance = 0.0f;
    float viewAngleCosine = 0.0f;
    float scaleTolerance = 0.0f;
    std::size_t words = 0;
};

} // namespace

void appendKeyPointQueries(const CameraDescriptors &store, std::vector<KeyPointWithDescriptorObservation> &queries,
                           std::vector<int> *keyPointOfEntry) {
    for (std::size_t i = 0; i < store.size(); ++i) {
        const CameraDescriptors::KeyPoint &keyPoint = store.getKeyPoint(i);
        // A key point without descriptors adds no entry but still uses up its index, so entry
        // positions and key-point indices can differ.
        for (const CameraDescriptors::Observation &o : store.getObservations(i)) {
            KeyPointWithDescriptorObservation entry;
            entry.x = keyPoint.x;
            entry.y = keyPoint.y;
            entry.keyPointIndex = int(i);
            entry.observation = DescriptorObservationView(DescriptorObservationKey{}, o.descriptor);
            queries.push_back(entry);
            if (keyPointOfEntry) keyPointOfEntry->push_back(int(i));
        }
    }
}

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(const odometry::ParametersSlam &parameters) {
    return std::make_unique<ReprojectionSearchImpl>(parameters);
}

} // namespace slam
