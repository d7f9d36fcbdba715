#ifndef TERVALO_SLAM_MAP_POINTS_REPROJECTION_SEARCH_HPP
#define TERVALO_SLAM_MAP_POINTS_REPROJECTION_SEARCH_HPP

// slam::ReprojectionSearch: matches the key points of one image against map
// points. A map point is a candidate for a key point when its direction from
// the camera lies within a small angle of the key point's ray (a grid over
// the stereographic projection of directions finds them); a pair scores the
// smallest descriptor distance over descriptor observations that agree in
// scale and viewing direction. Each owner (the map-point creator,
// re-recognition, the epipolar search) keeps its own instance; the lists are
// members, so one thread uses an instance at a time.

#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/descriptors/map_point_descriptors.hpp"

namespace odometry {
struct ParametersSlam;
}

namespace slam {

struct Map;
struct KeyFrame;
struct Camera;
struct MapPoint;
class CameraDescriptors;

// One (key point, descriptor observation) pair of the query image. The
// entries of one key point sit next to each other in a query list.
struct KeyPointWithDescriptorObservation {
    float x = 0.0f;
    float y = 0.0f;
    int keyPointIndex = 0;
    // The descriptor bytes belong to the caller's store.
    DescriptorObservationView observation{DescriptorObservationKey{}, nullptr};
};

// Appends one query entry per descriptor of every key point of `store`, in
// store order, without viewing direction or scale; the entries point into
// `store`. `keyPointOfEntry`, when given, gets each entry's key point.
void appendKeyPointQueries(const CameraDescriptors &store, std::vector<KeyPointWithDescriptorObservation> &queries,
                           std::vector<int> *keyPointOfEntry);

class ReprojectionSearch {
public:
    // Reads maxDescriptorDistance (fraction of the descriptor's bits) and
    // reprojectionSearchMaxAngleDegrees; the settings must outlive the search.
    static std::unique_ptr<ReprojectionSearch> create(const odometry::ParametersSlam &parameters);

    virtual ~ReprojectionSearch() = default;

    // Replaces `matches` with candidate matches: queryIdx = index of the
    // first entry of the key point's run, trainIdx = map-point id, distance =
    // descriptor distance. With `unique` one-to-one, else all candidates;
    // both ordered by ascending distance (ties keep search order). An unknown
    // id throws the map's std::out_of_range; an empty filter
    // std::bad_function_call.
    virtual void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                      const std::vector<int> &mapPointIds,
                                      const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
                                      const std::function<bool(const MapPoint &)> &filter, bool unique,
                                      std::vector<cv::DMatch> &matches) = 0;
    // Returns the new cosine.
    virtual double setMaxAngle(float degrees) = 0;
    virtual bool reservedQuery(int a, int b, int c) = 0;
    // A copy of the image (no drawing).
    virtual cv::Mat debugImage(const cv::Mat &image) { return image.clone(); }
};

} // namespace slam

#endif
