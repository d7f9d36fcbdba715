#ifndef TERVALO_ODOMETRY_GLOBAL_POSE_FILTER_HPP
#define TERVALO_ODOMETRY_GLOBAL_POSE_FILTER_HPP

// Screening of global pose inputs (GNSS fixes and external poses) before they
// reach a back end: inputs that are too uncertain or not finite are dropped
// and counted, WGS84 inputs are turned into local ENU coordinates (the first
// one fixes the session's origin), and a fixed transform is applied on the
// right. Plain functions over state that the caller owns (the control
// object, on the thread that processes synchronised samples).

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "slam/pose_sample.hpp"
#include "slam/pose_sample_maybe_wgs.hpp"
#include "util/gnss_converter.hpp"
#include "util/optional.hpp"

namespace odometry {

class DebugPublisher;
struct Parameters;

// Dropped inputs of both kinds, and the count at which the next warning is
// written (1, 10, 100, ...). Never reset.
struct GlobalPoseDropCounter {
    std::size_t dropped = 0;
    std::size_t nextWarning = 1;
};

// Replaces `filtered` with the accepted inputs, converted. An input is
// dropped when its horizontal uncertainty exceeds the limit of its kind
// (`maxGnssUncertainty` for kind 0, `maxExternalPoseUncertainty` for any
// other; a limit of 0 or below disables the test), or when its position,
// orientation or covariance is not finite. Kinds other than 0 and 1 are
// external poses. `publisher` may be null.
void filterGlobalPoseInputs(const Parameters &parameters,
                            Optional<util::GnssConverter> &gnssConverter,
                            const std::vector<slam::PoseSampleMaybeWgs> &inputs,
                            std::vector<slam::PoseSample> &filtered, GlobalPoseDropCounter &drops,
                            const Eigen::Matrix4d &globalPoseTransform,
                            DebugPublisher *publisher);

// One input in local coordinates. A WGS84 input without a converter creates
// it, with the input's latitude and longitude as origin at altitude 0. A
// transform that is not exactly the identity is applied on the right of the
// pose [R(q) p; 0 1] of an input with orientation, and rotates its
// covariance (C^T cov C, C the transform's rotation).
slam::PoseSample convertGlobalPoseInput(Optional<util::GnssConverter> &gnssConverter,
                                        const Eigen::Matrix4d &globalPoseTransform,
                                        const slam::PoseSampleMaybeWgs &input,
                                        DebugPublisher *publisher);

} // namespace odometry

#endif
