/*
 * Builds map points from key points along two routes. The monocular route pairs key points of an
 * older and a new key frame by epipolar search, while the other works inside one key frame from a
 * depth image or from optical flow between two cameras. Both cast rays, place the point in a
 * camera's own frame, and hand it to addKeyPointMapPoint together with the shared id counter
 * before filling in its observation. The lists and sets kept as members are scratch that a call
 * clears or overwrites, so calls on one instance must not overlap.
 */
#include "slam/map_points/triangulator.hpp"

#include <algorithm>
#include <absl/container/flat_hash_set.h>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_points/mono_epipolar_search.hpp"
#include "slam/map_points/new_map_point.hpp"
#include "slam/map_points/weighted_midpoint.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/feature.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/frame/frame_set_config.hpp"
#include "tracker/frame/image_pyramid.hpp"
#include "tracker/optical_flow.hpp"

namespace slam {
namespace {

// Passed as the upper distance bound where a point may lie arbitrarily far away; 1e100 is beyond
// any real scene yet still finite, so ordinary comparisons work.
constexpr double NO_DISTANCE_LIMIT = 1e100;

// Pixel area of one camera's image. The default has zero width and height and therefore contains
// no pixel.
struct Rectangle {
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    // Half-open on both axes: with x0 = 0 and x1 = 640, x = 0 is inside and x = 640 is outside.
    bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
};

// Keeps the image tools and scratch buffers alive between calls so that their memory is reused.
// The parameters and the id counter are borrowed, not owned.
class TriangulatorImpl : public Triangulator {
public:
    // The overlap rectangle is worked out once, from the first frame set, and is not updated
    // later; it therefore assumes that the camera arrangement stays the same.
    TriangulatorImpl(const tracker::FrameSet &first, unsigned *nextMapPointId, const odometry::Parameters &parameters)
        : parameters(parameters), nextMapPointId(nextMapPointId),
          pyramidFactory(tracker::ImagePyramid::Factory::create(parameters.tracker)),
          flow(tracker::OpticalFlow::create(parameters.tracker)),
          epipolarSearch(MonoEpiploarReprojectionErrorSearch::create(parameters)) {
        frameList(first, frames);
        std::vector<tracker::FrameOverlap> overlaps;
        tracker::findFrameOverlaps(first, frames, overlaps);
        for (const tracker::FrameOverlap &overlap : overlaps) {
            // Takes the first entry with i = 1 and j = 0. Without such an entry
            // hasOverlapRectangle stays false, and the overlap filter then rejects every key point
            // instead of letting all pass.
            if (overlap.i == 1 && overlap.j == 0) {
                overlapRectangle = Rectangle{overlap.x0, overlap.y0, overlap.x1, overlap.y1};
                hasOverlapRectangle = true;
                break;
            }
        }
    }

    // Matches are visited from best to worst descriptor distance, triangulated in the new camera's
    // frame, and kept if the point projects into both views with a small enough error. A pair that
    // fails a test is skipped without ending the loop.
    int triangulateMonocular(Map &map, const Camera &camera, float focalLength, int olderKeyFrameId, int keyFrameId,
                             const CameraDescriptors &olderDescriptors, const CameraDescriptors &descriptors,
                             const util::SE3 &olderToNew) override {
        // Squared once here so that the loop can compare squared norms without roots: a limit of
        // 0.01 becomes 0.0001.
        const double e2 = maxError2();
        // Older camera into the new camera.
        const util::SE3 t = camera.pose * olderToNew * camera.pose.inverse();
        // The triangulated point comes out in the new camera's frame; this inverse takes it back
        // to the older camera for the second error check and the older depth.
        const util::SE3 tInverse = t.inverse();
        const Eigen::Matrix3d rotation = t.rotationMatrix();
        KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
        // The limit applies to the squared length, so a baseline shorter than 1e-6 is refused.
        // With no baseline the two rays start at the same place and their crossing says nothing
        // about distance.
        if (t.translation().squaredNorm() < 1e-12) return 0;

        const std::vector<cv::DMatch> &matches = epipolarSearch->computeMatches(
            map, keyFrameId, olderDescriptors, descriptors, camera, focalLength, olderToNew);
        // The matches come back as a const reference, so they are copied before sorting; the
        // member vector keeps its capacity between calls.
        sorted.assign(matches.begin(), matches.end());
        // Stable sorting leaves equal distances in the order of the search, which keeps the greedy
        // choice below repeatable.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        usedOlder.clear();
        usedNew.clear();
        int created = 0;
        for (const cv::DMatch &match : sorted) {
            // Enforces one-to-one pairing. If new point 3 matches older point 7 at distance 20 and
            // older point 9 at distance 35, the second match is dropped because point 3 is taken.
            // Both indices are claimed before the geometric tests, so a pair that fails them still
            // uses up its key points.
            if (usedOlder.contains(match.trainIdx) || usedNew.contains(match.queryIdx)) continue;
            usedOlder.insert(match.trainIdx);
            usedNew.insert(match.queryIdx);

            const CameraDescriptors::KeyPoint &olderPoint = olderDescriptors.getKeyPoint(std::size_t(match.trainIdx));
            const CameraDescriptors::KeyPoint &newPoint = descriptors.getKeyPoint(std::size_t(match.queryIdx));
            Eigen::Vector3d u, v;
            Eigen::Vector2f olderModel, newModel;
            if (!camera.model->pixelToRay(Eigen::Vector2f(olderPoint.x, olderPoint.y), u, &olderModel)) continue;
            if (!camera.model->pixelToRay(Eigen::Vector2f(newPoint.x, newPoint.y), v, &newModel)) continue;
            Eigen::Vector3d x;
            // The new camera's ray goes first because rotation and translation map the second
            // ray's frame, the older camera, into the first. The result x is therefore in the new
            // camera's frame. The bounds 0 and 1e100 leave the distance practically open; the
            // reprojection test does the filtering.
            if (!triangulateWeightedMidpoint(v, u, rotation, t.translation(), 0.0, NO_DISTANCE_LIMIT, x)) continue;
            const Eigen::Vector3d xOlder = tInverse * x;
            Eigen::Vector2f pixel;
            // The projected pixel itself is not used. What counts is that both cameras can image
            // the point, which discards positions outside a camera model's valid range.
            if (!camera.model->rayToPixel(xOlder, pixel) || !camera.model->rayToPixel(x, pixel)) continue;
            // Error is measured on the plane z = 1, not in pixels: a ray (0.2, 0, 1) against a
            // point (0.42, 0, 2) gives 0.2 - 0.21 = -0.01, squared 0.0001. The worse of the two
            // views decides.
            const double error = std::max((u.head<2>() / u.z() - xOlder.head<2>() / xOlder.z()).squaredNorm(),
                                          (v.head<2>() / v.z() - x.head<2>() / x.z()).squaredNorm());
            if (error > e2) continue;

            const NewMapPoint point =
                addKeyPointMapPoint(map, keyFrame, camera.pose, x, descriptors.getObservations(std::size_t(match.queryIdx)),
                                    focalLength, parameters.slam.orbScaleFactor, nextMapPointId);
            // Depth here is the distance from the camera centre, not z: a point at (3, 0, 4)
            // stores 5.
            point.observation->depth = float(x.norm());
            point.observation->hasMeasuredDepth = false;
            point.observation->measurements.push_back({camera.id, newModel.x(), newModel.y()});
            // The older key frame gets its own observation with its own distance and model
            // coordinates, so the new point is constrained from both views. With a negative id the
            // point keeps just the new view.
            if (olderKeyFrameId >= 0) {
                MapPointObservation &older = map.addObservation(olderKeyFrameId, point.id);
                older.mapPointId = point.id;
                older.depth = float(xOlder.norm());
                older.hasMeasuredDepth = false;
                older.measurements.push_back({camera.id, olderModel.x(), olderModel.y()});
            }
            ++created;
        }
        return created;
    }

    // Works in two passes. The first selects candidates and, for stereo, may predict where they
    // appear in the second image; flow then fills in the matches, and the second pass computes and
    // stores the points. `camera` and `secondCamera` must correspond to the first and second frame
    // of the set, because the flow runs between those two.
    int triangulateStereoOrDepth(Map &map, const tracker::FrameSet &frameSet, const Camera &camera,
                                 const Camera &secondCamera, float focalLength, const CameraDescriptors &descriptors,
                                 CameraDescriptors &remaining, std::vector<int> &newMapPointIds,
                                 KeyPointMap &keyPointToMapPoint, KeyFrame &keyFrame,
                                 const tracker::DepthFrame *depthImage) override {
        const double e2 = maxError2();
        const util::SE3 firstToSecond = secondCamera.pose * camera.pose.inverse();
        const util::SE3 secondToFirst = firstToSecond.inverse();
        // From here on a null `depth` selects the stereo route, whatever the caller passed, so
        // later tests must use this pointer and not `depthImage`.
        const tracker::DepthFrame *depth = stereoWithoutDepth ? nullptr : depthImage;
        const bool useDepth = depth != nullptr;
        const bool restrict = restrictToDepth || restrictToOverlap;
        const double minDistance = parameters.odometry.minTriangulationDistance;
        const double maxDistance = parameters.odometry.maxTriangulationDistance;

        // Outputs are emptied before any early return, so the caller never sees results of an
        // earlier call.
        remaining.clear();
        newMapPointIds.clear();
        keyPointToMapPoint.clear();
        candidates.clear();
        candidateKeyPoints.clear();
        secondPixels.clear();
        statuses.clear();

        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            const CameraDescriptors::KeyPoint &keyPoint = descriptors.getKeyPoint(i);
            bool stereoStep = !useDepth;
            if (restrict) {
                if (useDepth) {
                    Eigen::Vector3d point;
                    // Written as a negated comparison so that a NaN result also counts as having
                    // no depth.
                    if (!(depth->getPoint(Eigen::Vector2f(keyPoint.x, keyPoint.y), point) > 0.0f) ||
                        point.z() <= 0.0) {
                        remaining.appendKeyPoint(descriptors, i);
                        continue;
                    }
                } else if (!hasOverlapRectangle || !overlapRectangle.contains(keyPoint.x, keyPoint.y)) {
                    remaining.appendKeyPoint(descriptors, i);
                    continue;
                }
            }
            // Guesses the second pixel by placing the key point at an assumed depth along its ray
            // and projecting it into the second camera. A good starting point shortens the search
            // that flow has to do. Key points whose guess cannot be projected go to `remaining`.
            if (stereoStep && parameters.slam.triangulationPredictSecondView) {
                Eigen::Vector3d ray;
                Eigen::Vector2f predicted;
                if (!camera.model->pixelToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray) ||
                    !secondCamera.model->rayToPixel(firstToSecond * (parameters.tracker.assumedFeatureDepth * ray),
                                                    predicted)) {
                    remaining.appendKeyPoint(descriptors, i);
                    continue;
                }
                secondPixels.push_back({predicted.x(), predicted.y()});
            }
            // candidates, candidateKeyPoints and statuses grow together, and secondPixels too when
            // predicting. Any new skip must come before the first of these pushes, or index i
            // would mean different key points in different lists. A candidate that fails later is
            // not moved to `remaining`.
            candidates.push_back({keyPoint.x, keyPoint.y});
            candidateKeyPoints.push_back(int(i));
            // With depth there is no flow to set the status, so 1 is written now to let the
            // candidate through the second pass; for stereo, 0 is a placeholder handed to the
            // flow.
            statuses.push_back(useDepth ? 1 : 0);
        }

        if (useDepth) {
            // No second image is involved here; the copy just gives secondPixels the same length,
            // since the loop below stops at the shorter list.
            secondPixels = candidates;
        } else if (!candidates.empty()) {
            if (!runStereoFlow(frameSet)) return 0;
        }

        for (std::size_t i = 0; i < secondPixels.size() && i < candidates.size(); ++i) {
            if (statuses.at(i) != 1) continue;
            Eigen::Vector3d r1;
            Eigen::Vector2f c1, c2;
            const Eigen::Vector2f p1(candidates[i].x, candidates[i].y);
            if (!camera.model->pixelToRay(p1, r1, &c1)) continue;
            Eigen::Vector3d x;
            if (useDepth) {
                Eigen::Vector3d point;
                if (!(depth->getPoint(p1, point) > 0.0f)) continue;
                // The depth image gives z-depth; the point lies on the key point's ray.
                const double z = point.z();
                // The lower bound is exclusive and the upper one inclusive, both applied to z. A
                // ray with z at or below 0 cannot be scaled to a positive z-depth.
                if (z <= minDistance || z > maxDistance || r1.z() <= 0.0) continue;
                // Stretches the ray until its z equals the measured one: ray (0.6, 0, 0.8) with z
                // = 2 is scaled by 2.5 to (1.5, 0, 2), whose distance of 2.5 is what gets stored
                // as depth.
                x = r1 * (z / r1.z());
            } else {
                Eigen::Vector3d r2;
                if (!secondCamera.model->pixelToRay(Eigen::Vector2f(secondPixels[i].x, secondPixels[i].y), r2, &c2)) {
                    continue;
                }
                if (!triangulateWeightedMidpoint(r1, r2, secondToFirst.rotationMatrix(), secondToFirst.translation(),
                                                 minDistance, maxDistance, x)) {
                    continue;
                }
                const Eigen::Vector3d x2 = firstToSecond * x;
                // Compares unit directions, so the error is the chord between them, close to the
                // angle in radians when small. This relies on pixelToRay giving unit rays, and it
                // is checked in both cameras' frames.
                if (std::max((x / x.norm() - r1).squaredNorm(), (x2 / x2.norm() - r2).squaredNorm()) > e2) continue;
            }
            const int keyPointIndex = candidateKeyPoints[i];
            const NewMapPoint point =
                addKeyPointMapPoint(map, keyFrame, camera.pose, x, descriptors.getObservations(std::size_t(keyPointIndex)),
                                    focalLength, parameters.slam.orbScaleFactor, nextMapPointId);
            MapPointObservation &observation = *point.observation;
            observation.depth = float(x.norm());
            observation.measurements.push_back({camera.id, c1.x(), c1.y()});
            // In the default stereo mode the triangulated distance is stored as a measured depth
            // and stands in for the second view. With stereoWithoutDepth set, the second camera's
            // measurement is stored instead and the depth is marked as not measured.
            if (useDepth || !stereoWithoutDepth) {
                observation.hasMeasuredDepth = true;
            } else {
                observation.hasMeasuredDepth = false;
                observation.measurements.push_back({secondCamera.id, c2.x(), c2.y()});
            }
            newMapPointIds.push_back(point.id);
            keyPointToMapPoint[keyPointIndex] = point.id;
        }
        return int(newMapPointIds.size());
    }

private:
    // The parameter is a ray error, so the same limit serves both routes, though one compares on
    // the z = 1 plane and the other between unit rays.
    double maxError2() const {
        return parameters.slam.triangulationMaxRayError * parameters.slam.triangulationMaxRayError;
    }

    static void frameList(const tracker::FrameSet &frameSet, std::vector<const tracker::Frame *> &out) {
        if (frameSet.hasVioCameraFrames()) {
            frameSet.getVioCameraFrames(out);
        } else {
            frameSet.getLegacyFrames(out);
        }
    }

    // Flow of the candidates from the first camera's image into the second's;
    // false when the frame set has no image pair.
    bool runStereoFlow(const tracker::FrameSet &frameSet) {
        // Overwrites the pointer list left by the constructor or an earlier call, so the flow uses
        // the frames of the current set. Both pyramids must be built before calc dereferences
        // them.
        frameList(frameSet, frames);
        if (frames.size() < 2 || !frames[0] || !frames[1] || !frames[0]->bitmap || !frames[1]->bitmap) return false;
        frames[0]->buildPyramid(*pyramidFactory);
        frames[1]->buildPyramid(*pyramidFactory);
        // Predicted pixels are already in secondPixels if prediction is on, and flow starts from
        // them. Otherwise the list is empty and is sized to match the candidates, with the guess
        // flag off.
        const bool guess = !secondPixels.empty();
        if (!guess) secondPixels.resize(candidates.size());
        flow->calc(*frames[0]->pyramid, *frames[1]->pyramid, candidates, secondPixels, statuses, guess, 0);
        return true;
    }

    const odometry::Parameters &parameters;
    // Candidate filters of the first pass and plain-stereo observations (off by default).
    bool restrictToDepth = false;
    bool restrictToOverlap = false;
    bool stereoWithoutDepth = false;
    unsigned *nextMapPointId;
    std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<tracker::OpticalFlow> flow;
    std::unique_ptr<MonoEpiploarReprojectionErrorSearch> epipolarSearch;
    // Non-owning pointers into the frame set last listed; refill through frameList before use.
    std::vector<const tracker::Frame *> frames;
    Rectangle overlapRectangle;
    bool hasOverlapRectangle = false;
    // Key point indices already claimed in the current monocular call, one set per key frame since
    // the same index can occur in both.
    absl::flat_hash_set<int> usedOlder;
    absl::flat_hash_set<int> usedNew;
    std::vector<cv::DMatch> sorted;
    std::vector<tracker::Feature::Point> candidates;
    // Maps a position in the candidate list back to the key point's index in the descriptors,
    // which differ as soon as a key point is skipped.
    std::vector<int> candidateKeyPoints;
    std::vector<tracker::Feature::Point> secondPixels;
    std::vector<int> statuses;
};

} // namespace

// Keeps the implementation class private to this source, so callers depend on the interface alone.
std::unique_ptr<Triangulator> Triangulator::create(const tracker::FrameSet &first, unsigned *nextMapPointId,
                                                   const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(first, nextMapPointId, parameters);
}

} // namespace slam
