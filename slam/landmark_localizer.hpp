#ifndef TERVALO_SLAM_LANDMARK_LOCALIZER_HPP
#define TERVALO_SLAM_LANDMARK_LOCALIZER_HPP

// slam::LandmarkLocalizer: localisation against AprilTag landmarks. Once the
// key frames hold enough detections of known tags, the whole map is moved so
// that the latest key frame sits where its first tag puts it; from then on
// the loop-closure optimiser optimises the map with the landmark constraints
// at every key frame. Consecutive failures ask for a map reset. Holds the
// owner's optimiser (not owned); SLAM thread only.

#include <memory>

namespace odometry {
struct ParametersSlam;
}

namespace slam {

struct Map;
class LoopClosureOptimizer;

class LandmarkLocalizer {
public:
    // landmarkMinObservations: known-tag detections needed for the first
    // localisation; landmarkLocalizationInterval: consecutive failures before
    // a reset (0: never).
    static std::unique_ptr<LandmarkLocalizer> create(const odometry::ParametersSlam &parameters,
                                                     LoopClosureOptimizer *optimizer);

    virtual bool isLocalized() const = 0;
    // True when the map was optimised against the landmarks. The first
    // localisation moves key frames and map points; a failed optimisation
    // moves them back.
    virtual bool localize(Map &map) = 0;
    // True (once per streak) when the caller is to clear the map.
    virtual bool shouldReset(const Map &map) = 0;
    virtual ~LandmarkLocalizer() = default;
};

} // namespace slam

#endif
