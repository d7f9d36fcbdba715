#ifndef TERVALO_TRACKER_RANSAC_PIPELINE_HPP
#define TERVALO_TRACKER_RANSAC_PIPELINE_HPP

// tracker::RansacPipeline: rejects tracks whose motion between a reference
// frame set and the current one does not fit one rigid camera motion. A
// stereo pass verifies tracks seen by both cameras of a stereo pair in both
// frame sets with a 3-D method (stereo PnP, or the upright two-point check);
// a temporal pass then verifies the remaining tracks camera by camera with a
// rotation-only model and a two-view relative pose: the motion the stereo PnP
// found for that camera when it has enough inliers, otherwise a RANSAC of
// the camera's remaining tracks (of the translation alone when the IMU gives
// the rotation and it fits). It only ever lowers a
// status to 4 (outlier); it never adds or moves tracks.
//
// Created by a tracker on first need and owned by it; one thread at a time.
// The sample-consensus draws use the calling thread's generator, which
// creation re-seeds with uprightRansacSeed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/feature.hpp"
#include "tracker/frame/overlap_rect.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Frame;

struct RansacPipelineResult {
    enum Kind : std::uint8_t {
        KIND_NONE = 0,
        KIND_ROTATION = 1,
        KIND_STEREO_PNP = 2,
        KIND_RELATIVE_POSE = 3,
        KIND_STEREO_UPRIGHT = 4,
        // The relative pose with the IMU's rotation: its translation alone.
        KIND_TRANSLATION = 5,
    };
    std::uint8_t kind = KIND_NONE;
    std::size_t inlierCount = 0;
    // One per candidate of the last temporal check: 1 kept, 4 rejected.
    std::vector<int> statuses;
};

class RansacPipeline {
public:
    virtual ~RansacPipeline() = default;

    // referenceToCurrent[k] is the index in currentTracks of the continuation
    // of referenceTracks[k]. The frame lists hold one frame per camera of each
    // frame set; of the stereo pairs only the two camera indices are read.
    // uprightInput (may be null) holds the levelling rotations of the upright
    // check. imuPoses (may be null) holds the IMU-to-world poses of the
    // reference and the current frame set as the IMU measured the turn
    // between them; the temporal check then takes each camera's rotation from
    // them. A pair or an index outside the lists throws std::out_of_range.
    virtual void rejectOutliers(const std::vector<Feature> &referenceTracks,
                                std::vector<Feature> &currentTracks,
                                const std::vector<std::size_t> &referenceToCurrent,
                                const std::vector<const Frame *> &referenceFrames,
                                const std::vector<const Frame *> &currentFrames,
                                const std::vector<OverlapRect> &stereoPairs,
                                const std::array<Eigen::Matrix4d, 2> *uprightInput,
                                const std::array<Eigen::Matrix4d, 2> *imuPoses) = 0;

    // A successful stereo check writes its kind and inlier count; every
    // temporal check writes kind, count and statuses (kind 0 on failure).
    virtual const RansacPipelineResult &lastResult() const = 0;

    static std::unique_ptr<RansacPipeline> create(const odometry::Parameters &parameters);
};

} // namespace tracker

#endif
