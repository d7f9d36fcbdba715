/*
 * Screens one batch of global pose inputs and converts the accepted ones to local coordinates, in
 * input order. The uncertainty and finiteness tests come first, so a rejected input never reaches
 * convertGlobalPoseInput and cannot fix the origin. The GNSS converter and the drop counter belong
 * to the caller and persist between batches: the first accepted WGS84 input creates a missing
 * converter, and later ones share its origin.
 */
#include "odometry/sensors/global_pose_filter.hpp"

#include <Eigen/Geometry>

#include "config/parameters.hpp"
#include "odometry/sensors/debug_publisher.hpp"
#include "odometry/ekf/quaternion_rotation.hpp"
#include "util/error.hpp"
#include "util/rotation.hpp"

namespace odometry {
namespace {

constexpr int KIND_GNSS = 0;
constexpr int KIND_EXTERNAL = 1;

// Every kind but 0 becomes 1, so a kind of 7 is limited, reported and passed on as external.
// ExternalPoseState indexes two-element lists by kind and throws for other values.
int normalizedKind(int kind) { return kind == KIND_GNSS ? KIND_GNSS : KIND_EXTERNAL; }

bool isFinite(const slam::PoseSampleMaybeWgs &input) {
    // Only the position that will be converted is tested, so a NaN in the unused one does not drop
    // the input.
    const Eigen::Vector3d &position = input.hasWgs ? input.wgs : input.position;
    return position.allFinite() && input.orientation.allFinite() &&
           input.positionCovariance.allFinite();
}

} // namespace

void filterGlobalPoseInputs(const Parameters &parameters,
                            Optional<util::GnssConverter> &gnssConverter,
                            const std::vector<slam::PoseSampleMaybeWgs> &inputs,
                            std::vector<slam::PoseSample> &filtered, GlobalPoseDropCounter &drops,
                            const Eigen::Matrix4d &globalPoseTransform,
                            DebugPublisher *publisher) {
    filtered.clear();
    for (const slam::PoseSampleMaybeWgs &input : inputs) {
        const int kind = normalizedKind(input.kind);
        const double limit = parameters.maxGlobalPoseUncertainty(kind);
        const double u = util::horizontalUncertainty(input.positionCovariance);
        // A NaN uncertainty fails both comparisons; a non-finite covariance
        // is caught by the finiteness test instead.
        const bool tooUncertain = limit > 0.0 && (u > limit || u < 0.0);
        if (tooUncertain || !isFinite(input)) {
            ++drops.dropped;
            // The counter covers both kinds, while the message names the kind and limit of the
            // input that reached the threshold. Drops 2 to 9 stay silent, which keeps a long bad
            // stretch from flooding the log.
            if (drops.dropped >= drops.nextWarning) {
                const bool gnss = kind == KIND_GNSS;
                util::warn("Dropping `%s` global pose inputs (count %zu). Consider increasing "
                           "`%s` (current value %.1f).\n",
                           gnss ? "GNSS" : "EXTERNAL", drops.dropped,
                           gnss ? "maxGnssUncertainty" : "maxExternalPoseUncertainty", limit);
                drops.nextWarning *= 10;
            }
            continue;
        }
        filtered.push_back(convertGlobalPoseInput(gnssConverter, globalPoseTransform, input,
                                                  publisher));
    }
}

slam::PoseSample convertGlobalPoseInput(Optional<util::GnssConverter> &gnssConverter,
                                        const Eigen::Matrix4d &globalPoseTransform,
                                        const slam::PoseSampleMaybeWgs &input,
                                        DebugPublisher *publisher) {
    slam::PoseSample pose;
    pose.time = input.time;
    if (input.hasWgs) {
        if (!gnssConverter) {
            // Created and published just once; a new origin would shift later positions against
            // earlier ones.
            gnssConverter = util::GnssConverter(input.wgs.x(), input.wgs.y());
            if (publisher) publisher->publishGnssConverter(*gnssConverter);
        }
        pose.position = gnssConverter->wgsToEnu(input.wgs);
    } else {
        pose.position = input.position;
    }
    pose.orientation = input.orientation;
    pose.positionCovariance = input.positionCovariance;

    const bool hasOrientation = !(input.orientation.array() == 0.0).all();
    // An all-zero quaternion gives no rotation to compose with, so such an input keeps its
    // position and covariance unchanged.
    if (hasOrientation && globalPoseTransform != Eigen::Matrix4d::Identity()) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = util::quaternionRotationMatrix(pose.orientation);
        m.topRightCorner<3, 1>() = pose.position;
        // On the right, the transform acts in the input's own body frame, so its offset is first
        // turned by the input's orientation. With a yaw of 90 degrees, an offset of (1, 0, 0)
        // moves the position by (0, 1, 0).
        m = m * globalPoseTransform;
        pose.position = m.topRightCorner<3, 1>();
        // Eigen converts with the trace method, the largest diagonal element
        // choosing the branch when the trace is not positive.
        const Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
        pose.orientation = util::quaternionToWxyz(q);
        const Eigen::Matrix3d c = globalPoseTransform.topLeftCorner<3, 3>();
        pose.positionCovariance = c.transpose() * pose.positionCovariance * c;
    }
    pose.orientationVariance = input.orientationVariance;
    pose.kind = normalizedKind(input.kind);
    return pose;
}

} // namespace odometry
