#ifndef TERVALO_SLAM_LOOP_CLOSURE_LOCALIZER_HPP
#define TERVALO_SLAM_LOOP_CLOSURE_LOCALIZER_HPP

// slam::Localizer: single-shot relocalisation of the map's latest key frame
// against every map point of the map (re-recognition's whole-map search).
// On success the key frame takes the estimated pose, is marked relocalised
// (a pose-prior constraint) and the map points only it observes are placed
// again from their depths. Holds the owner's re-recognition (not owned);
// SLAM thread only.

#include <memory>

#include <opencv2/core/mat.hpp>

#include "slam/loop_closure/re_recognition.hpp"

namespace slam {

struct Map;
struct Camera;

class Localizer {
public:
    static std::unique_ptr<Localizer> create(ReRecognition *reRecognition);

    virtual ~Localizer() = default;

    // True when the latest key frame was relocalised; nothing changes otherwise.
    virtual bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) = 0;
    virtual cv::Mat debugImage(const cv::Mat &image) = 0;
};

} // namespace slam

#endif
