/*
 * Links the key points detected in a new key frame to the map points that odometry tracks already
 * feed. For each usable track it finds the closest unclaimed key point of the first camera and
 * claims it. With two cameras it then folds that key point's own map point into the track's; with
 * one it adds the key point's descriptors directly. Tracks are served in list order, so an earlier
 * track can claim a key point that lies closer to a later one.
 */
#include "slam/map_points/vio_map_point_matcher.hpp"

#include <algorithm>
#include <cmath>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/descriptors/camera_descriptors.hpp"
#include "tracker/frame/frame.hpp"
#include "tracker/frame/frame_set.hpp"

namespace slam {
namespace {

class VioMapPointMatcherImpl : public VioMapPointMatcher {
public:
    VioMapPointMatcherImpl(bool twoCameras, const odometry::ParametersSlam &parameters)
        : twoCameras(twoCameras), parameters(parameters) {}

    int matchVioMapPoints(Map &map, const tracker::FrameSet &frameSet, const std::vector<TrackObservation> &tracks,
                          const CameraDescriptors &descriptors, const IdMap &keyPointToMapPoint, KeyFrame &keyFrame,
                          const IdMap &trackToMapPoint) override {
        const float radius = parameters.vioMapPointMatchRadius;
        if (radius < 0.0f) return 0;
        used.assign(descriptors.size(), 0);
        const float r2 = float(double(radius) * double(radius));
        frameSet.getVioFrames(frames);
        if (frames.empty() || !frames[0] || !frames[0]->camera) return 0;
        const double focalLength = frames[0]->camera->getFocalLength();

        int count = 0;
        for (const TrackObservation &track : tracks) {
            // Written as a negation so that a NaN depth is skipped along with zero and negative
            // ones.
            if (!(track.depth > 0.0f) || track.cameraIndex[0] != 0) continue;
            const auto found = trackToMapPoint.find(track.id);
            if (found == trackToMapPoint.end()) continue;
            const int m = found->second;
            if (!map.hasObservation(keyFrame.id, m)) continue;
            MapPointObservation &observation = map.observation(keyFrame.id, m);

            int nearest = -1;
            float nearestDistance = 0.0f;
            for (std::size_t i = 0; i < descriptors.size(); ++i) {
                if (used[i]) continue;
                const CameraDescriptors::ObservationRange range = descriptors.getObservations(i);
                // Only the first observation's level decides here; the one-camera branch still
                // adds the descriptors of the others.
                if (range.empty() || range.at(0).first >= 1) continue;
                const CameraDescriptors::KeyPoint &keyPoint = descriptors.getKeyPoint(i);
                const double dx = double(keyPoint.x) - double(track.pixel[0].x());
                const double dy = double(keyPoint.y) - double(track.pixel[0].y());
                const float d = float(dx * dx + dy * dy);
                if (nearest < 0 || d < nearestDistance) {
                    nearest = int(i);
                    nearestDistance = d;
                }
            }
            // The test is strict and in squared pixels: with radius 3, r2 is 9, so an offset of
            // (2, 2) gives 8 and matches, while (3, 0) gives 9 and does not. A key point that
            // fails stays free for later tracks.
            if (nearest < 0 || !(nearestDistance < r2)) continue;
            used.at(std::size_t(nearest)) = 1;
            ++count;

            if (twoCameras) {
                // Only the duplicate made from this very key point goes.
                const auto duplicate = keyPointToMapPoint.find(nearest);
                // The match is already claimed and counted, so it stands even with nothing to
                // merge. Without the comparison to m, a point could be merged into itself and then
                // removed.
                if (duplicate == keyPointToMapPoint.end() || duplicate->second == m ||
                    !map.hasMapPoint(duplicate->second)) {
                    continue;
                }
                const int n = duplicate->second;
                for (const DescriptorObservationView &o : map.mapPointDescriptors(n)) {
                    map.addMapPointDescriptorObservation(m, o, map.descriptorSize());
                }
                // Has to follow the loop above, which still reads the descriptors of n.
                map.removeMapPoint(n);
            } else {
                const Eigen::Vector3f d =
                    (map.mapPoint(m).position - keyFrame.pose.translation()).cast<float>();
                const float length = d.norm();
                const Eigen::Vector3f v = d / std::max(1e-6f, length);
                observation.depth = length;
                for (const CameraDescriptors::Observation &o : descriptors.getObservations(std::size_t(nearest))) {
                    DescriptorObservationKey key;
                    key.direction = {v.x(), v.y(), v.z()};
                    key.size = 0.0f;
                    // Logarithm of the width that one pixel of this pyramid level covers at the
                    // point's distance. With scale factor 1.2, level 2, length 2 and focal length
                    // 400 it is log(1.44 * 2 / 400) = log(0.0072), about -4.93.
                    key.logScale = float(std::log(std::pow(double(parameters.orbScaleFactor), double(o.first)) *
                                                  double(length) / focalLength));
                    map.addMapPointDescriptor(m, key, o.descriptor, o.length);
                }
            }
        }
        return count;
    }

private:
    bool twoCameras;
    const odometry::ParametersSlam &parameters;
    // One flag per descriptor index, reset on each call, so that no key point serves two tracks.
    std::vector<int> used;
    std::vector<const tracker::Frame *> frames;
};

} // namespace

std::unique_ptr<VioMapPointMatcher> VioMapPointMatcher::create(bool twoCameras,
                                                               const odometry::ParametersSlam &parameters) {
    return std::make_unique<VioMapPointMatcherImpl>(twoCameras, parameters);
}

} // namespace slam
