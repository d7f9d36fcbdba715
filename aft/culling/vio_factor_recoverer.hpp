#ifndef TERVALO_AFT_CULLING_VIO_FACTOR_RECOVERER_HPP
#define TERVALO_AFT_CULLING_VIO_FACTOR_RECOVERER_HPP

// aft::mapCullingHelpers::VioFactorRecoverer: summarises a stretch of a map
// between two key frames P (older) and N as one VIO factor. It copies the
// slice into a private map, optionally re-optimises it with P's position
// held, marginalises everything but the states of N and P into a dense
// prior, and rewrites the prior over the 26 relative coordinates of the VIO
// factor, which do not change when both states are translated together or
// turned together about the vertical.
//
// Owned (std::unique_ptr) by the factor merger and by the SLAM map culling;
// runs on its owner's thread. The private map, prior and slice persist
// between calls and are overwritten by the next recover.

#include <memory>

#include <Eigen/Core>

#include "slam/map/key_frame_link.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}
namespace slam {
struct Map;
struct MapSlice;
class DebugPublisher;
} // namespace slam

namespace aft {

using VioFactorRecord = slam::KeyFrameLink::VioFactor;

namespace mapCullingHelpers {

class VioFactorRecoverer {
public:
    static std::unique_ptr<VioFactorRecoverer> create(const odometry::Parameters &parameters);
    virtual ~VioFactorRecoverer() = default;
    // `slice` must hold both key frames with their velocity-and-bias blocks
    // and whatever links them; `map` is only read. poseOut (may be null)
    // receives N's pose after the optional optimisation. False on a failed
    // optimisation, marginalisation or conversion, `out` then unspecified.
    virtual bool recover(slam::Map &map, const slam::MapSlice &slice, int firstId, int secondId,
                         VioFactorRecord &out, util::SE3 *poseOut, bool optimize) = 0;
    // Publishes the private map of the last recover; nothing before the first.
    virtual void publishDebug(slam::DebugPublisher &publisher) = 0;
};

} // namespace mapCullingHelpers

// The dense prior (H, b in the solver's sign) over [N: position, orientation
// error, velocity-and-biases; P: the same] rewritten as a VIO factor between
// P and N linearised at the given states. False when the prior gives the
// relative coordinates no positive-definite information.
bool recoverVioFactor(const util::SE3 &poseP, const util::SE3 &poseN, const Eigen::Matrix<double, 9, 1> &stateP,
                      const Eigen::Matrix<double, 9, 1> &stateN, const Eigen::Matrix<double, 30, 30> &h,
                      const Eigen::Matrix<double, 30, 1> &b, VioFactorRecord &out);

} // namespace aft

#endif
