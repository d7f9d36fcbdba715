/*
 * Relocalises the newest key frame from a single whole-map match. The matcher fills `result`, and
 * its pose then drives the remaining steps: overwrite the key frame's poses, mark the constraint,
 * re-place points from depth.
 */
#include "slam/loop_closure/localizer.hpp"

#include "slam/map/map.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

class SingleShotLocalizer : public Localizer {
public:
    explicit SingleShotLocalizer(ReRecognition *reRecognition) : reRecognition(reRecognition) {}

    bool localize(Map &map, const Camera &camera, ReRecognition::Result &result) override {
        KeyFrame *keyFrame = map.latestKeyFrame();
        TERVALO_CHECK(keyFrame);
        reRecognition->matchAllMapPoints(map, *keyFrame, camera, result);
        // An empty match list is the only failure signal, tested before anything is written here.
        if (result.matches.empty()) return false;
        keyFrame->pose = result.pose;
        keyFrame->vioPose = result.pose;
        // The lookup keeps an already marked key frame from getting a second constraint.
        if (!map.findVioConstraint(keyFrame->id, VioConstraint::KIND_POSE_PRIOR)) {
            map.addVioConstraint(keyFrame->id).setMark(VioConstraint::KIND_POSE_PRIOR);
        }
        for (MapPointObservation &observation : map.keyFrameObservations(keyFrame->id)) {
            // Points shared with another key frame stay put, as moving them would break that key
            // frame's observations.
            if (map.sortedObservingKeyFrames(observation.mapPointId).size() >= 2) continue;
            Eigen::Vector3d point;
            if (observation.pointFromDepth(keyFrame->pose, map, point)) {
                map.mapPoint(observation.mapPointId).position = point;
            }
        }
        return true;
    }

    cv::Mat debugImage(const cv::Mat &image) override { return reRecognition->debugImage(image); }

private:
    ReRecognition *reRecognition;
};

} // namespace

std::unique_ptr<Localizer> Localizer::create(ReRecognition *reRecognition) {
    return std::make_unique<SingleShotLocalizer>(reRecognition);
}

} // namespace slam
